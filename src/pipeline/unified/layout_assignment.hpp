#pragma once
// Ties a page's text items to its layout regions: regions and items are numbered, every item
// goes to the first region containing its centre, and the items outside every region are
// gathered into one supplementary region (label -1) appended to the layout.

#include <vector>

#include "norva_ocr/analysis/layout/layout_box.hpp"
#include "pipeline/unified/ocr_pipeline_result.hpp"

namespace norva_ocr::pipeline {

// In place on `result.items` and `layout`. Does nothing when `layout` is empty or already
// numbered (its first region has id 0; the layout stage emits -1), so a second call changes
// nothing.
void assign_items_to_layout(OcrPipelineResult& result, std::vector<layout::LayoutBox>& layout);

// For a page on which the layout model found no region: all items go to one supplementary
// region, the only one of `layout`. Does nothing unless `layout` is empty and there are items.
void assign_items_without_regions(OcrPipelineResult& result, std::vector<layout::LayoutBox>& layout);

}  // namespace norva_ocr::pipeline
