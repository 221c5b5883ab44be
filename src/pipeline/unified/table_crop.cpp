#include "pipeline/unified/table_crop.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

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
  const int32_t left = std::max(u.min_x, table.min_x);
  const int32_t top = std::max(u.min_y, table.min_y);
  const int32_t right = std::min(u.max_x, table.max_x);
  const int32_t bottom = std::min(u.max_y, table.max_y);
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
  return box_from_bounds(saturate(e.min_x - dx), saturate(e.min_y - dy), saturate(e.max_x + dx),
                         saturate(e.max_y + dy));
}

}  // namespace

env::Reading<float> read_table_crop_margin(const char* value) {
  // strtod would also take hexadecimal floats; the setting is decimal.
  if (std::strpbrk(value, "xX") != nullptr) return {kTableCropMarginDefault, false};
  char* end = nullptr;
  const double v = std::strtod(value, &end);
  if (end == value || *end != '\0' || !std::isfinite(v)) return {kTableCropMarginDefault, false};
  const double used = std::clamp(v, 0.0, 1.0);
  return {static_cast<float>(used), used == v};
}

float parse_table_crop_margin(const char* value) {
  if (value == nullptr || value[0] == '\0') return kTableCropMarginDefault;
  return read_table_crop_margin(value).value;
}

const TableCropSettings& table_crop_settings() {
  static const TableCropSettings settings = [] {
    TableCropSettings s;
    s.detunion = env::get_setting<bool>(
        "TABLE_CROP_MODE", false,
        [](const char* v) {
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

}  // namespace norva_ocr::pipeline::detail
