#pragma once
// Assigns each of the page's text lines to at most one cell of a table structure by overlap:
// a main pass over a coarse 16 x 16 grid of the lines, then a fallback pass for lines left over.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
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
// hold (by a tenth of a line on average), so a table whose cells sit well stays as it is. A
// shift under which the cells holding most of each line gather more text rows into one cell
// than as found is never taken: it would merge two rows and move every row below.
int32_t row_alignment_shift(const std::vector<std::array<int, 8>>& cells, const std::vector<OcrLine>& lines);

namespace detail {
// Boxes (left, top, right, bottom) by their top edge, to visit those overlapping a horizontal
// band in time that grows with what they hold, not with all the boxes: the boxes of ordinary
// height (up to four times the median) from a window of the sorted tops, the few taller ones
// (spanning cells, NaN or infinite edges) every time. The boxes must outlive the index.
class BandIndex {
 public:
  explicit BandIndex(const std::vector<std::array<float, 4>>& boxes);
  // Calls f(i) for each box i with top < y1 and bottom > y0, in no set order.
  template <typename F>
  void visit(float y0, float y1, F&& f) const {
    const std::vector<std::array<float, 4>>& boxes = *boxes_;
    if (!(y0 < y1)) return;
    auto it = std::lower_bound(by_top_.begin(), by_top_.end(), std::pair<float, uint32_t>(y0 - reach_, 0));
    for (; it != by_top_.end() && it->first < y1; ++it)
      if (boxes[it->second][3] > y0) f(static_cast<size_t>(it->second));
    for (uint32_t i : tall_)
      if (boxes[i][1] < y1 && boxes[i][3] > y0) f(static_cast<size_t>(i));
  }

 private:
  const std::vector<std::array<float, 4>>* boxes_;
  float reach_ = 0.0f;
  std::vector<std::pair<float, uint32_t>> by_top_;
  std::vector<uint32_t> tall_;
};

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
