#pragma once
// Tables the layout model does not mark: ruled tables from the page's drawn rules, unruled ones
// from the columns that the page's text lines keep. Pure functions of the page and its lines.

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "norva_ocr/analysis/layout/layout_box.hpp"

namespace norva_ocr::layout {

// One detected text line: its axis-aligned box in page pixels and its text.
struct FinderLine {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::string text;
};

enum class FoundKind : uint8_t { kGrid = 0, kRuled = 1, kUnruled = 2 };

struct FoundTable {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // inclusive page pixels
  FoundKind kind = FoundKind::kUnruled;
  float score = 0.0f;
};

// Grids of at least 2 x 2 cells from horizontal and vertical rules, and tables between a top
// (or header) rule and a bottom rule whose lines keep at least two columns. `page` is BGR or
// grey, 8 bits.
std::vector<FoundTable> find_ruled_tables(const cv::Mat& page, const std::vector<FinderLine>& lines);

// Runs of at least 3 rows whose lines fall into at least 2 columns with clear gutters; prose in
// two columns, lists, code, indexes and tables of contents are turned down.
std::vector<FoundTable> find_unruled_tables(const std::vector<FinderLine>& lines, int page_cols);

// Both, an unruled find that overlaps a ruled one giving way to it. An empty page finds only
// unruled tables.
std::vector<FoundTable> find_tables(const cv::Mat& page, const std::vector<FinderLine>& lines);

// Whether the lines of a table region plainly read as something else set in columns: code or
// a grammar, an index or contents, an options or definition list, prose. In doubt, false.
bool lines_read_as_other(const std::vector<FinderLine>& lines, int page_cols);

// Turns each `table` region of the layout model whose lines (those centred inside it) read as
// something else into a `text` region with the finder as its source, unless a ruled table in
// `found` overlaps it: drawn rules always keep a table. Returns the number turned.
int unmake_model_tables(std::vector<LayoutBox>& layout, const std::vector<FinderLine>& lines,
                        const std::vector<FoundTable>& found, int page_cols);

// Adds each found table as a `table` region unless a table region of the model already covers
// it, or it lies mostly in a code region (or, found by rules alone, in a picture or chart);
// text-like, picture and formula regions mostly inside an added table are removed (their
// children move to their parent). Added regions come first so that the items inside them are
// theirs. Returns the number added.
int merge_found_tables(std::vector<LayoutBox>& layout, const std::vector<FoundTable>& found);

}  // namespace norva_ocr::layout
