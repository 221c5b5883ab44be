#pragma once
// The crop handed to table recognition: optionally shrunk to the detected text inside the
// table region, then widened by a relative margin so that edge cell borders are kept.

#include <vector>

#include "norva_ocr/backend/records.hpp"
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

// The region grown over the text rows just above and below it that line up with its columns:
// a header row or a last row the region's edge cut through (their lines' centres outside it,
// so no cell would take them). The columns are the spans of x the region's lines cover, apart
// from the gutters that nearly none of its text rows cross. A text row outside joins when it
// lies within two line heights of the region's text, none of its lines bridges two columns, and
// its lines stand in at least two columns (each overlapping one column only); up to two rows each way, the nearest first. A
// paragraph's lines cross the gutters, a caption stands in one column, so neither joins; nor
// do lines centred in `running`, the page's running heads and feet (a chapter title on the left
// and a section on the right line up with a table's two columns just below them).
Box grow_to_aligned_rows(const Box& region, const std::vector<OCRResultItem>& items,
                         const std::vector<Box>& running = {});

// A box with every corner moved onto a rows x cols page (x in 0..cols-1, y in 0..rows-1): a
// region's crop keeps its margin past the page's edge, and the structure model's cells may
// reach past the crop, yet what the caller gets stays on the page.
Box clip_box_to_page(const Box& box, int32_t rows, int32_t cols);
void clip_table_to_page(backend::TableResult& table, int32_t rows, int32_t cols);

// Text lines of a region seen by the structure model shorter than this (its input pixels)
// are not told apart: the rows of the table run together.
inline constexpr float kStructureLineFloor = 2.0f;

// The scale at which the structure model sees `region` (its longer side to the model's input side;
// 1 for a region no larger), and whether the median height of the items centred in it, seen
// at that scale, is under kStructureLineFloor. False without items.
float structure_scale(const Box& region);
bool structure_shrinks_rows(const Box& region, const std::vector<OCRResultItem>& items);

}  // namespace norva_ocr::pipeline::detail
