/*
 * Computes the box that table recognition works on, plus the helpers around it. A region can be
 * grown over aligned header or last rows, shrunk to its text and widened by a margin, with the
 * settings read once per process. The structure model's output is then clipped back to the page.
 * All geometry goes through Extent, the axis-aligned bounds of a Box, with sums and margins done
 * in 64 bits. An item belongs to a region by its box centre, the same test whether shrinking,
 * growing, filtering items or measuring line heights.
 */
#include "pipeline/unified/table_crop.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "analysis/table/slanext_decoder.hpp"
#include "norva_ocr/env.hpp"

namespace norva_ocr::pipeline::detail {

namespace {

struct Extent {
  int32_t min_x, min_y, max_x, max_y;
};

Extent extent_of(const Box& box) {
  const auto [min_x, min_y, max_x, max_y] = box_bounds(box);
  return {min_x, min_y, max_x, max_y};
}

// Margins of boxes near the int32 limits would overflow; such corners saturate instead.
int32_t saturate(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

bool centre_inside(const Box& box, const Extent& e) {
  // Summed in 64 bits: four corners of a huge page overflow int32.
  int64_t sx = 0, sy = 0;
  for (const auto& p : box) {
    sx += p[0];
    sy += p[1];
  }
  const int64_t cx = sx / 4, cy = sy / 4;  // truncates toward zero
  // The edges count as inside, so a centre lying on the boundary belongs to the region.
  return e.min_x <= cx && cx <= e.max_x && e.min_y <= cy && cy <= e.max_y;
}

// The table shrunk to the union of the items centred inside it; unchanged when none is or
// when the union misses the table.
Box shrink_to_text(const Box& box, const std::vector<OCRResultItem>& items) {
  const Extent table = extent_of(box);
  bool any = false;
  Extent u{};
  for (const auto& item : items) {
    if (!centre_inside(item.box, table)) continue;
    const Extent e = extent_of(item.box);
    if (!any) {
      u = e;
      any = true;
      continue;
    }
    u.min_x = std::min(u.min_x, e.min_x);
    u.min_y = std::min(u.min_y, e.min_y);
    u.max_x = std::max(u.max_x, e.max_x);
    u.max_y = std::max(u.max_y, e.max_y);
  }
  if (!any) return box;
  // The union is cut back to the table because an item centred inside may stick out: a table at x
  // 0..100 with items at -5..60 and 40..80 gives 0..80.
  const int32_t left = std::max(u.min_x, table.min_x);
  const int32_t top = std::max(u.min_y, table.min_y);
  const int32_t right = std::min(u.max_x, table.max_x);
  const int32_t bottom = std::min(u.max_y, table.max_y);
  // A zero or negative width or height here means the cut union is empty, so the table is kept as
  // it was.
  if (left >= right || top >= bottom) return box;
  return box_from_bounds(left, top, right, bottom);
}

Box widen(const Box& box, float margin) {
  const Extent e = extent_of(box);
  // float32 on purpose: 1000 x 0.03f rounds to 30, the double product would truncate to 29.
  const auto dx = static_cast<int64_t>(
      static_cast<float>(static_cast<int64_t>(e.max_x) - e.min_x) * margin);
  const auto dy = static_cast<int64_t>(
      static_cast<float>(static_cast<int64_t>(e.max_y) - e.min_y) * margin);
  // Each side moves by the same amount: x 100..1100 with margin 0.03 gives dx 30, so x 70..1130.
  return box_from_bounds(saturate(e.min_x - dx), saturate(e.min_y - dy), saturate(e.max_x + dx),
                         saturate(e.max_y + dy));
}

struct Span {
  int64_t x0, x1;
};

// Columns of the region's text: spans of x covered by its lines, cut at gutters that at most
// one text row in ten crosses (a title or a spanning cell may). A text row counts once per x,
// whatever its number of lines there.
std::vector<Span> text_columns(const std::vector<Extent>& lines) {
  std::vector<Extent> sorted = lines;
  // Sorting by top lets each text row be gathered as a run of consecutive lines.
  std::sort(sorted.begin(), sorted.end(), [](const Extent& a, const Extent& b) { return a.min_y < b.min_y; });
  std::vector<std::pair<int64_t, int32_t>> events;  // (x, +1 where a row's cover starts, -1 where it ends)
  int32_t rows = 0;
  for (size_t first = 0; first < sorted.size();) {
    const Extent f = sorted[first];
    auto same_row = [&](const Extent& e) {
      // A line joins the row when its overlap with the row's first line exceeds half the shorter
      // height: y 0..20 and 8..30 overlap by 12, and 24 > 20.
      const int64_t overlap = int64_t{std::min(f.max_y, e.max_y)} - std::max(f.min_y, e.min_y);
      return 2 * overlap > std::min(int64_t{f.max_y} - f.min_y, int64_t{e.max_y} - e.min_y);
    };
    size_t end = first + 1;
    while (end < sorted.size() && same_row(sorted[end])) ++end;
    std::vector<Span> spans;
    // Zero-width lines add no cover.
    for (size_t k = first; k < end; ++k)
      if (sorted[k].max_x > sorted[k].min_x) spans.push_back({sorted[k].min_x, sorted[k].max_x});
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.x0 < b.x0; });
    // Overlapping or touching spans of one row merge, so a row counts once per x: spans 0..10,
    // 5..20 and 30..40 give events +1 at 0, -1 at 20, +1 at 30 and -1 at 40.
    for (size_t k = 0; k < spans.size();) {
      int64_t x1 = spans[k].x1;
      size_t j = k + 1;
      for (; j < spans.size() && spans[j].x0 <= x1; ++j) x1 = std::max(x1, spans[j].x1);
      events.emplace_back(spans[k].x0, 1);
      events.emplace_back(x1, -1);
      k = j;
    }
    ++rows;
    first = end;
  }
  std::sort(events.begin(), events.end());
  // crossing is the cover a gutter may still carry: 25 rows give 2, so a column needs 3 rows
  // covering it, while under 10 rows any cover counts.
  const int32_t crossing = rows / 10;
  std::vector<Span> columns;
  int32_t cover = 0;
  for (size_t k = 0; k < events.size();) {
    const int64_t x = events[k].first;
    const bool was = cover > crossing;
    // All events at one x are summed before the test, so their order at that x does not matter.
    for (; k < events.size() && events[k].first == x; ++k) cover += events[k].second;
    const bool is = cover > crossing;
    // A column opens where cover rises above crossing and closes where it falls back; cover ends
    // at 0, so every column that opens also closes.
    if (!was && is) columns.push_back({x, x});
    if (was && !is) columns.back().x1 = x;
  }
  return columns;
}

// The one column the line overlaps (it may reach into the gutters beside it, as a header
// wider than its column's values does), or -1 when it overlaps none or bridges two.
int32_t column_holding(const Extent& line, const std::vector<Span>& columns) {
  int32_t found = -1;
  for (size_t k = 0; k < columns.size(); ++k) {
    // A line that only touches a column at its edge does not overlap it.
    if (line.max_x <= columns[k].x0 || line.min_x >= columns[k].x1) continue;
    // A second overlapped column makes the line a bridge.
    if (found >= 0) return -1;
    found = static_cast<int32_t>(k);
  }
  return found;
}

int64_t centre_y(const Extent& e) { return (int64_t{e.min_y} + e.max_y) / 2; }

}  // namespace

Box grow_to_aligned_rows(const Box& region, const std::vector<OCRResultItem>& items, const std::vector<Box>& running) {
  Extent r = extent_of(region);
  std::vector<Extent> inside, outside;
  for (const OCRResultItem& item : items) {
    const Extent e = extent_of(item.box);
    if (centre_inside(item.box, r)) {
      inside.push_back(e);
      continue;
    }
    // Lines centred in a running head or foot are never candidates.
    if (std::any_of(running.begin(), running.end(), [&](const Box& b) { return centre_inside(item.box, extent_of(b)); }))
      continue;
    // Beside the region: its centre within the region's columns of x.
    const int64_t cx = (int64_t{e.min_x} + e.max_x) / 2;
    // Zero-height lines are dropped because they cannot overlap any row.
    if (cx >= r.min_x && cx <= r.max_x && e.max_y > e.min_y) outside.push_back(e);
  }
  // Without four lines inside and at least one candidate outside, or without two columns, the
  // region is returned unchanged.
  if (inside.size() < 4 || outside.empty()) return region;
  const std::vector<Span> columns = text_columns(inside);
  if (columns.size() < 2) return region;
  std::vector<int64_t> heights;
  for (const Extent& e : inside) heights.push_back(int64_t{e.max_y} - e.min_y);
  std::nth_element(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2), heights.end());
  // reach is twice the median height, upper median for even counts: heights 10, 12, 14 and 30 give
  // 14, so reach is 28.
  const int64_t reach = 2 * heights[heights.size() / 2];
  if (reach <= 0) return region;
  int64_t text_top = INT64_MAX, text_bottom = INT64_MIN;
  // Distances are measured from the text inside, not from the region's own edges.
  for (const Extent& e : inside) text_top = std::min<int64_t>(text_top, e.min_y), text_bottom = std::max<int64_t>(text_bottom, e.max_y);

  // The text row outside nearest beyond `limit` (centres above it going up, below it going
  // down), when it lies within reach of `from` and lines up: its extent in `row`.
  auto next_row = [&](bool up, int64_t limit, int64_t from, Extent& row) {
    const Extent* nearest = nullptr;
    for (const Extent& e : outside) {
      const int64_t c = centre_y(e);
      // Only centres beyond limit in the direction of travel count, and the nearest of them
      // anchors the row.
      if (up ? c >= limit : c <= limit) continue;
      if (nearest == nullptr || (up ? c > centre_y(*nearest) : c < centre_y(*nearest))) nearest = &e;
    }
    // The gap runs from from to the anchor's near edge: with text top 200, an anchor bottom of 175
    // and a reach of 28, the gap is 25 and the row may join.
    if (nearest == nullptr || (up ? from - nearest->max_y : nearest->min_y - from) > reach) return false;
    const Extent anchor = *nearest;
    row = anchor;
    std::vector<char> used(columns.size(), 0);
    size_t standing = 0;
    for (const Extent& e : outside) {
      const int64_t overlap = int64_t{std::min(anchor.max_y, e.max_y)} - std::max(anchor.min_y, e.min_y);
      // Every outside line on the anchor's row, the anchor included, must sit in exactly one
      // column; a single bridging line, or one that falls in no column, rejects the whole row.
      if (2 * overlap <= std::min(int64_t{anchor.max_y} - anchor.min_y, int64_t{e.max_y} - e.min_y)) continue;
      const int32_t k = column_holding(e, columns);
      if (k < 0) return false;
      standing += used[static_cast<size_t>(k)] ? 0 : 1;
      used[static_cast<size_t>(k)] = 1;
      row.min_x = std::min(row.min_x, e.min_x), row.max_x = std::max(row.max_x, e.max_x);
      row.min_y = std::min(row.min_y, e.min_y), row.max_y = std::max(row.max_y, e.max_y);
    }
    // A row standing in one column only, such as a caption, does not join.
    return standing >= 2;
  };
  for (const bool up : {true, false}) {
    // Candidates are searched from the region's edge, while distance is measured from the text
    // edge.
    int64_t limit = up ? r.min_y : r.max_y;
    int64_t from = up ? text_top : text_bottom;
    for (int n = 0; n < 2; ++n) {
      Extent row{};
      if (!next_row(up, limit, from, row)) break;
      // After a join both move to the joined row's far edge, so a second row is sought beyond the
      // first, and each direction stops at its first failure.
      limit = from = up ? row.min_y : row.max_y;
      // The region only grows: its top moves up and its bottom moves down.
      if (up)
        r.min_y = std::min(r.min_y, row.min_y);
      else
        r.max_y = std::max(r.max_y, row.max_y);
    }
  }
  return box_from_bounds(r.min_x, r.min_y, r.max_x, r.max_y);
}

env::Reading<float> read_table_crop_margin(const char* value) {
  // strtod would also take hexadecimal floats; the setting is decimal.
  if (std::strpbrk(value, "xX") != nullptr) return {kTableCropMarginDefault, false};
  char* end = nullptr;
  const double v = std::strtod(value, &end);
  // Rejects text with no number, trailing text such as "0.03 ", and inf or nan.
  if (end == value || *end != '\0' || !std::isfinite(v)) return {kTableCropMarginDefault, false};
  const double used = std::clamp(v, 0.0, 1.0);
  // An out-of-range value is clamped but marked unusable: "1.5" gives 1.0 with false.
  return {static_cast<float>(used), used == v};
}

float parse_table_crop_margin(const char* value) {
  if (value == nullptr || value[0] == '\0') return kTableCropMarginDefault;
  // The flag is ignored here, so "2" gives 1.0 while "abc" gives the default.
  return read_table_crop_margin(value).value;
}

const TableCropSettings& table_crop_settings() {
  // The settings are built once by a function-local static on first call.
  static const TableCropSettings settings = [] {
    TableCropSettings s;
    s.detunion = env::get_setting<bool>(
        "TABLE_CROP_MODE", false,
        [](const char* v) {
          // Only the exact text "detunion" turns shrinking on, and any other value reads false
          // with its flag false.
          const bool detunion = std::string_view(v) == "detunion";
          return env::Reading<bool>{detunion, detunion};
        },
        "detunion (shrink the crop to the detected text); unset for the layout region as it is");
    s.margin = env::get_setting<float>("TABLE_CROP_MARGIN", kTableCropMarginDefault, read_table_crop_margin,
                                       "a decimal fraction 0..1 of the region's size");
    return s;
  }();
  return settings;
}

float table_crop_margin() { return table_crop_settings().margin; }

Box adjust_table_region(const Box& box, const std::vector<OCRResultItem>& items,
                        const TableCropSettings& settings) {
  Box out = box;
  // Shrinking comes before widening, so the margin is taken from the shrunk size.
  if (settings.detunion && !items.empty()) out = shrink_to_text(out, items);
  if (settings.margin > 0.0f) out = widen(out, settings.margin);
  return out;
}

Box adjust_table_region(const Box& box, const std::vector<OCRResultItem>& items) {
  return adjust_table_region(box, items, table_crop_settings());
}

std::vector<OCRResultItem> items_in_regions(const std::vector<Box>& regions,
                                            const std::vector<OCRResultItem>& items) {
  std::vector<Extent> extents;
  extents.reserve(regions.size());
  for (const Box& r : regions) extents.push_back(extent_of(r));
  std::vector<OCRResultItem> kept;
  for (const OCRResultItem& item : items)
    if (std::any_of(extents.begin(), extents.end(), [&](const Extent& e) { return centre_inside(item.box, e); }))
      kept.push_back(item);
  return kept;
}

Box clip_box_to_page(const Box& box, int32_t rows, int32_t cols) {
  Box out = box;
  for (Point& p : out) {
    // std::max keeps the range valid on an empty page: with cols 0 it is 0..0, since std::clamp
    // requires lo <= hi.
    p[0] = std::clamp(p[0], 0, std::max(cols - 1, 0));
    p[1] = std::clamp(p[1], 0, std::max(rows - 1, 0));
  }
  return out;
}

void clip_table_to_page(backend::TableResult& table, int32_t rows, int32_t cols) {
  table.box = clip_box_to_page(table.box, rows, cols);
  for (backend::TableCell& cell : table.cells) {
    // The quad holds four x,y pairs, with x at the even indices and y at the odd ones.
    for (size_t i = 0; i < 8; i += 2) {
      cell.quad[i] = std::clamp(cell.quad[i], 0, std::max(cols - 1, 0));
      cell.quad[i + 1] = std::clamp(cell.quad[i + 1], 0, std::max(rows - 1, 0));
    }
  }
}

float structure_scale(const Box& region) {
  const Extent e = extent_of(region);
  const int64_t longer = std::max(int64_t{e.max_x} - e.min_x, int64_t{e.max_y} - e.min_y);
  // A region whose longer side is twice the model's input side gets a scale of 0.5.
  return longer > table::kSlanextInputSide ? static_cast<float>(table::kSlanextInputSide) / static_cast<float>(longer) : 1.0f;
}

bool structure_shrinks_rows(const Box& region, const std::vector<OCRResultItem>& items) {
  const Extent e = extent_of(region);
  std::vector<int64_t> heights;
  for (const OCRResultItem& item : items) {
    if (!centre_inside(item.box, e)) continue;
    const Extent b = extent_of(item.box);
    heights.push_back(int64_t{b.max_y} - b.min_y);
  }
  if (heights.empty()) return false;
  std::nth_element(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2), heights.end());
  // A median height of 3 at scale 0.5 gives 1.5, under the floor of 2, so the answer is true.
  return static_cast<float>(heights[heights.size() / 2]) * structure_scale(region) < kStructureLineFloor;
}

}  // namespace norva_ocr::pipeline::detail
