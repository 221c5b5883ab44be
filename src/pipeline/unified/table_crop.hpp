#pragma once
// The crop handed to table recognition: optionally shrunk to the detected text inside the
// table region, then widened by a relative margin so that edge cell borders are kept.

#include <vector>

#include "norva_ocr/env.hpp"
#include "norva_ocr/types.hpp"

namespace norva_ocr::pipeline::detail {

inline constexpr float kTableCropMarginDefault = 0.03f;

struct TableCropSettings {
  bool detunion = false;  // shrink to the union of the items centred inside the table
  float margin = kTableCropMarginDefault;
};

// TABLE_CROP_MODE and TABLE_CROP_MARGIN, read once per process on first use.
const TableCropSettings& table_crop_settings();

// The margin, read and clamped once.
float table_crop_margin();

// A TABLE_CROP_MARGIN value (nullptr = unset): a complete decimal number clamped to [0, 1];
// anything else, infinities and NaN included, gives the default.
float parse_table_crop_margin(const char* value);
// The same for a set value, usable when it is a complete decimal number within [0, 1].
env::Reading<float> read_table_crop_margin(const char* value);

// With the process-wide settings.
Box adjust_table_region(const Box& box, const std::vector<OCRResultItem>& items);

// With explicit settings. The result is not clamped to the page.
Box adjust_table_region(const Box& box, const std::vector<OCRResultItem>& items,
                        const TableCropSettings& settings);

// The items centred in at least one of the table regions as found (before the crop's margin):
// the margin widens the image the structure model sees, not the set of lines its cells take.
std::vector<OCRResultItem> items_in_regions(const std::vector<Box>& regions,
                                            const std::vector<OCRResultItem>& items);

}  // namespace norva_ocr::pipeline::detail
