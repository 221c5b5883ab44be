#pragma once
// Assigns each of the page's text lines to at most one cell of a table structure by overlap:
// a main pass over a coarse 16 x 16 grid of the lines, then a fallback pass for lines left over.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "norva_ocr/env.hpp"

namespace norva_ocr::table {

// One text line as matcher input; `text` is not read (callers keep texts in a parallel list).
struct OcrLine {
  std::array<float, 4> box{};  // left, top, right, bottom, page pixels
  std::string text;
};

struct MatchedCell {
  std::array<float, 4> box{};  // the cell's bounding box
  std::vector<size_t> lines;   // indices into the line list and the parallel text list
};

// Area of a intersected with b over the area of b; 0 when b has no positive area.
float compute_inter(const std::array<float, 4>& a, const std::array<float, 4>& b);

std::array<float, 4> quad_to_bbox(const std::array<int, 8>& quad);

// Main pass: a line goes to one cell holding strictly more than this share of it: the only
// one, else the one in the structure row of its text row's other lines when the rows are
// known, else the one holding the largest share (ties: the cell whose centre is nearest).
// TABLE_MATCH_INTER, read once; 0.5 unless it is a finite float, clamped to 0..1, above 0.
float match_inter_threshold();
// Fallback pass: a leftover line goes to its best cell when that share is strictly above this.
// TABLE_MATCH_FALLBACK, read once; 0.15 unless it parses as a float that is not NaN.
float match_fallback_threshold();

std::vector<MatchedCell> match_cells_to_ocr(const std::vector<std::array<int, 8>>& cells,
                                            const std::vector<OcrLine>& lines);
// Same with explicit thresholds.
std::vector<MatchedCell> match_cells_to_ocr(const std::vector<std::array<int, 8>>& cells,
                                            const std::vector<OcrLine>& lines,
                                            float inter_threshold, float fallback_threshold);
// Same, knowing each cell's structure row (-1: unknown): a line that several cells hold goes to
// the row holding the other lines of its text row, and a line sharing a cell with another text
// row moves to an empty cell of its text row's structure row that holds more than the
// fallback share of it.
std::vector<MatchedCell> match_cells_to_ocr(const std::vector<std::array<int, 8>>& cells,
                                            const std::vector<OcrLine>& lines, float inter_threshold,
                                            float fallback_threshold, const std::vector<int32_t>& cell_rows);

// The vertical shift (page pixels) that puts the structure's cells over the lines, or 0. Shown
// blank page above a table, the structure model places every row up to half a row off, so
// each line straddles two rows and no overlap rule can tell which of them holds it. The
// shift, within half a median cell height either way, is the one under which the cells hold
// the most of the lines; it is kept only when that is clearly more than the cells as found
// hold (by a tenth of a line on average), so a table whose cells sit well stays as it is.
int32_t row_alignment_shift(const std::vector<std::array<int, 8>>& cells, const std::vector<OcrLine>& lines);

namespace detail {
// Whether two lines share a text row: their vertical overlap is more than half the lower one.
bool same_text_row(const std::array<float, 4>& a, const std::array<float, 4>& b);
// The parse rules of the two thresholds; a null value means "not set".
float parse_match_inter(const char* value);
float parse_match_fallback(const char* value);
// The same for a set value, with whether it is one the threshold takes as given.
env::Reading<float> read_match_inter(const char* value);
env::Reading<float> read_match_fallback(const char* value);
}  // namespace detail

}  // namespace norva_ocr::table
