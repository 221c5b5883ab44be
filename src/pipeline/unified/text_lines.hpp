#pragma once
// Text lines of layout regions: the six line metrics, page direction and paragraph flow.

#include <cstdint>
#include <vector>

#include "norva_ocr/analysis/layout/layout_box.hpp"
#include "norva_ocr/types.hpp"

namespace norva_ocr::layout {

// Bits of the value returned by get_seg_flag.
inline constexpr int32_t kSegStartsParagraph = 1 << 0;
inline constexpr int32_t kSegEndsParagraph = 1 << 8;

// Groups each region's items (by `layout_id`) into lines and writes is_vertical,
// line_count, line_height, line_width, first_line_start and last_line_end of every region.
void cluster_text_lines(const std::vector<OCRResultItem>& items, std::vector<LayoutBox>& layout);

// Vertical when fewer than half of the `text` regions (rounded up) are horizontal.
Direction infer_page_direction(const std::vector<LayoutBox>& layout);

// Whether `current` starts a new paragraph after `previous` and whether it ends its own.
int32_t get_seg_flag(const LayoutBox& current, const LayoutBox& previous, Direction direction);

}  // namespace norva_ocr::layout
