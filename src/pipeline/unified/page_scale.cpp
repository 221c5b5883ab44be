/*
 * Fits a page within a detector's largest side and maps everything found on the scaled page back
 * onto the original. fit_page keeps both sides when there is no limit or the page already fits;
 * otherwise it scales both by max_side over the longer side. map_result_to_page maps items, words,
 * regions with their line metrics, tables and cells, formulas and pending crops from scaled to
 * page coordinates, axis by axis. It does nothing for an unscaled page.
 */
#include "pipeline/unified/page_scale.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace norva_ocr::pipeline {

namespace {

int32_t scaled_side(int32_t side, double factor, int32_t max_side) {
  const double s = std::round(static_cast<double>(side) * factor);
  return static_cast<int32_t>(std::clamp(s, 1.0, static_cast<double>(max_side)));
}

// From the scaled page to the page along one axis.
int32_t to_page(int32_t value, int32_t page_side, int32_t scaled_side) {
  // Each axis uses its own page-to-scaled ratio, so rounding in scaled_side is undone at the far
  // edge: x 1229 on a 3000-wide page maps to 3000. The clamp keeps the lround result inside int32.
  const double v = static_cast<double>(value) * page_side / scaled_side;
  return static_cast<int32_t>(std::lround(std::clamp(v, double{INT32_MIN}, double{INT32_MAX})));
}

int32_t x_to_page(int32_t x, const PageScale& s) { return to_page(x, s.cols, s.scaled_cols); }
int32_t y_to_page(int32_t y, const PageScale& s) { return to_page(y, s.rows, s.scaled_rows); }

void map_line_metrics(layout::LayoutBox& region, const PageScale& s) {
  region.line_height = y_to_page(region.line_height, s);
  region.line_width = x_to_page(region.line_width, s);
  // Measured along the reading axis: y in a vertical region, x otherwise.
  const auto along = [&](int32_t v) { return region.is_vertical != 0 ? y_to_page(v, s) : x_to_page(v, s); };
  region.first_line_start = along(region.first_line_start);
  region.last_line_end = along(region.last_line_end);
}

void map_cell(backend::TableCell& cell, const PageScale& s) {
  // The quad holds four corners as x, y pairs.
  for (int i = 0; i < 8; i += 2) {
    cell.quad[i] = x_to_page(cell.quad[i], s);
    cell.quad[i + 1] = y_to_page(cell.quad[i + 1], s);
  }
}

}  // namespace

PageScale fit_page(int32_t rows, int32_t cols, int32_t max_side) {
  PageScale scale{rows, cols, rows, cols};
  const int32_t longer = std::max(rows, cols);
  // A limit of 0 or below means no limit.
  if (max_side <= 0 || longer <= max_side) return scale;
  const double factor = static_cast<double>(max_side) / longer;
  scale.scaled_rows = scaled_side(rows, factor, max_side);
  scale.scaled_cols = scaled_side(cols, factor, max_side);
  return scale;
}

Box map_box_to_page(const Box& box, const PageScale& scale) {
  Box out{};
  for (size_t i = 0; i < box.size(); ++i)
    out[i] = Point{x_to_page(box[i][0], scale), y_to_page(box[i][1], scale)};
  return out;
}

void map_result_to_page(OcrPipelineResult& result, const PageScale& scale) {
  if (!scale.scaled()) return;
  for (auto& item : result.items) {
    item.box = map_box_to_page(item.box, scale);
    for (auto& word : item.words) word.box = map_box_to_page(word.box, scale);
  }
  for (auto& region : result.layout) {
    region.box = map_box_to_page(region.box, scale);
    map_line_metrics(region, scale);
  }
  for (auto& table : result.tables) {
    table.box = map_box_to_page(table.box, scale);
    for (auto& cell : table.cells) map_cell(cell, scale);
  }
  for (auto& formula : result.formulas) formula.box = map_box_to_page(formula.box, scale);
  for (auto& pending : result.pending_tables) pending.box = map_box_to_page(pending.box, scale);
  for (auto& pending : result.pending_formulas) pending.box = map_box_to_page(pending.box, scale);
}

}  // namespace norva_ocr::pipeline
