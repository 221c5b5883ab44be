#pragma once
// Reading order of a page: headers, then the body by columns and blocks with titles,
// captions and owned blocks kept beside their blocks, then footers and notes.

#include <cstdint>
#include <vector>

#include "norva_ocr/analysis/layout/layout_box.hpp"
#include "norva_ocr/types.hpp"

namespace norva_ocr::layout {

// Item indices in reading order; every index occurs exactly once. Items must already be
// assigned to regions (`layout_id`, with the supplementary region appended). Writes the
// line metrics of every region unless it falls back to plain position order.
std::vector<int32_t> assign_reading_order_for_results(const std::vector<OCRResultItem>& items,
                                                      std::vector<LayoutBox>& layout, int32_t min_gap);

// Region indices in reading order, for callers without text items.
std::vector<int32_t> assign_reading_order(const std::vector<LayoutBox>& layout, int32_t min_gap);

// Item indices by the sum of corner y, then the sum of corner x (stable).
std::vector<int32_t> order_items_by_position(const std::vector<OCRResultItem>& items);

// 0 top (headers), 1 body, 2 bottom (footers and notes).
int32_t zone_of(int32_t label);

}  // namespace norva_ocr::layout
