/*
 * Derives per-region line metrics from the item boxes assigned to each layout region, then uses
 * them to judge page direction and whether paragraphs flow across regions. cluster_text_lines
 * buckets item bounds by layout_id. write_metrics decides the region's orientation by majority,
 * sorts the boxes along the cross axis, and merges overlapping boxes into lines. It then stores
 * the line count, the average line height and width, and the first and last line edges.
 * infer_page_direction and get_seg_flag read only those stored fields, so cluster_text_lines must
 * run first.
 */
#include "pipeline/unified/text_lines.hpp"

#include <algorithm>
#include <utility>

#include "pipeline/unified/layout_geometry.hpp"

namespace norva_ocr::layout {
namespace {

// An item counts as horizontal unless it is more than 1.5 times taller than wide.
bool is_horizontal_item(const BBox& b) {
  // Example: a box 10 wide and 15 tall is horizontal (15 >= 15), while one 16 tall is vertical.
  return static_cast<float>(width_of(b)) * 1.5f >= static_cast<float>(height_of(b));
}

// Running sums for the average line size, plus the first and last closed lines in sorted order.
struct LineTotals {
  int64_t height_sum = 0;
  int64_t width_sum = 0;
  int32_t count = 0;
  BBox first{};
  BBox last{};
};

void close_line(const BBox& line, LineTotals& totals) {
  // Negative extents count as 0, so a degenerate box cannot lower the sums.
  totals.height_sum += std::max<int64_t>(height_of(line), 0);
  totals.width_sum += std::max<int64_t>(width_of(line), 0);
  if (totals.count == 0) totals.first = line;
  totals.last = line;
  ++totals.count;
}

// A box joins the current line when it overlaps it on the cross axis by at least 60 %
// of the smaller of the two cross extents.
bool joins_line(const BBox& box, const BBox& line, bool vertical) {
  // Horizontal regions compare BBox indices 1 and 3, the y range; vertical regions compare indices
  // 0 and 2, the x range.
  const int lo = vertical ? 0 : 1, hi = lo + 2;
  const int64_t overlap = std::min(box[hi], line[hi]) - static_cast<int64_t>(std::max(box[lo], line[lo]));
  // Boxes that only touch or are disjoint never join.
  if (overlap < 1) return false;
  const int64_t w = std::min(std::max<int64_t>(span64(box[lo], box[hi]), 0),
                             std::max<int64_t>(span64(line[lo], line[hi]), 0));
  // Example: box y 0..10 and line y 4..30 give an overlap of 6 and w = min(10, 26) = 10, and 0.6
  // >= 0.6 joins. The w check avoids a division by zero.
  return w != 0 && static_cast<float>(overlap) / static_cast<float>(w) >= 0.6f;
}

void write_metrics(std::vector<BBox>& boxes, LayoutBox& region) {
  const int32_t n = static_cast<int32_t>(boxes.size());
  const int32_t horizontal =
      static_cast<int32_t>(std::count_if(boxes.begin(), boxes.end(), is_horizontal_item));
  // Example: with 5 boxes the threshold is 3, so 2 or fewer horizontal boxes make the region
  // vertical. With 4 boxes, 2 horizontal boxes keep it horizontal.
  const bool vertical = horizontal < (n + 1) / 2;
  // Vertical columns are read right to left.
  if (vertical)
    std::stable_sort(boxes.begin(), boxes.end(), [](const BBox& a, const BBox& b) { return a[0] > b[0]; });
  else
    std::stable_sort(boxes.begin(), boxes.end(), [](const BBox& a, const BBox& b) { return a[1] < b[1]; });

  LineTotals totals;
  // The caller passes only non-empty vectors. The sort above reorders the caller's vector in
  // place.
  BBox line = boxes.front();
  for (size_t k = 1; k < boxes.size(); ++k) {
    const BBox& b = boxes[k];
    // Each box is tested against the merged line so far, not the previous box, so the line's
    // extent grows as boxes join.
    if (joins_line(b, line, vertical)) {
      line = {std::min(line[0], b[0]), std::min(line[1], b[1]), std::max(line[2], b[2]),
              std::max(line[3], b[3])};
    } else {
      close_line(line, totals);
      line = b;
    }
  }
  // At least one line is always closed, so the divisions below never divide by zero.
  close_line(line, totals);

  region.is_vertical = vertical ? 1 : 0;
  region.line_count = totals.count;
  // Integer division, so the averages are truncated.
  region.line_height = static_cast<int32_t>(totals.height_sum / totals.count);
  region.line_width = static_cast<int32_t>(totals.width_sum / totals.count);
  // Uses the left x for horizontal text, or the top y of the rightmost column for vertical text.
  region.first_line_start = vertical ? totals.first[1] : totals.first[0];
  region.last_line_end = vertical ? totals.last[3] : totals.last[2];
}

// A region with no items ends with zero lines, which get_seg_flag treats as a paragraph break.
void clear_metrics(LayoutBox& region) {
  region.is_vertical = 0;
  region.line_count = 0;
  region.line_height = 0;
  region.line_width = 0;
  region.first_line_start = 0;
  region.last_line_end = 0;
}

// Smallest and largest corner coordinate along the reading axis.
std::pair<int, int> reading_extent(const Box& box, Direction direction) {
  // Axis 1 (y) is used for vertical pages and axis 0 (x) otherwise, taken over all four corners.
  const int axis = direction == kVertical ? 1 : 0;
  int lo = box[0][axis], hi = box[0][axis];
  for (const auto& p : box) {
    lo = std::min(lo, p[axis]);
    hi = std::max(hi, p[axis]);
  }
  return {lo, hi};
}

}  // namespace

void cluster_text_lines(const std::vector<OCRResultItem>& items, std::vector<LayoutBox>& layout) {
  // Items whose layout_id is not a valid index into `layout` are left out of every region.
  std::vector<std::vector<BBox>> per_region(layout.size());
  for (const auto& item : items)
    if (is_region_index(item.layout_id, layout.size()))
      per_region[static_cast<size_t>(item.layout_id)].push_back(bounds_of(item.box));
  for (size_t r = 0; r < layout.size(); ++r) {
    if (per_region[r].empty())
      clear_metrics(layout[r]);
    else
      write_metrics(per_region[r], layout[r]);
  }
}

Direction infer_page_direction(const std::vector<LayoutBox>& layout) {
  int32_t text_regions = 0, horizontal = 0;
  for (const auto& r : layout) {
    // Only regions labeled text vote. With no text regions, the page is horizontal.
    if (r.label != kLabelText) continue;
    ++text_regions;
    if (r.is_vertical == 0) ++horizontal;
  }
  return text_regions > 0 && horizontal < (text_regions + 1) / 2 ? kVertical : kHorizontal;
}

int32_t get_seg_flag(const LayoutBox& current, const LayoutBox& previous, Direction direction) {
  const int32_t vertical = direction == kVertical ? 1 : 0;
  // Without at least two previous lines, a usable line height, or matching orientations, the flow
  // cannot be judged, so the region is marked as both starting and ending a paragraph.
  if (previous.line_count < 2 || current.line_count == 0 || previous.line_height < 1 ||
      previous.is_vertical != vertical || current.is_vertical != vertical)
    return kSegStartsParagraph | kSegEndsParagraph;

  const int prev_far = reading_extent(previous.box, direction).second;
  const auto [cur_near, cur_far] = reading_extent(current.box, direction);
  int32_t flags = 0;
  // The paragraph flows on only when the previous region's last line runs to its far
  // edge and the current region's first line is not indented.
  if (abs_diff(previous.last_line_end, prev_far) > 9 || abs_diff(current.first_line_start, cur_near) > 9)
    flags |= kSegStartsParagraph;
  // Example: a current region with last_line_end 480 and a far edge of 500 differs by 20 > 9, so
  // it ends its paragraph.
  if (current.line_count < 2 || abs_diff(current.last_line_end, cur_far) > 9) flags |= kSegEndsParagraph;
  return flags;
}

}  // namespace norva_ocr::layout
