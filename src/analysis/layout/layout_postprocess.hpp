#pragma once
// Post-processing of decoded layout regions: overlap suppression, the full-page image filter,
// nearest containers (parents) and the nested-region merge modes.

#include <string>
#include <vector>

#include "norva_ocr/analysis/layout/layout_box.hpp"

namespace norva_ocr::layout {

enum MergeMode : int { kMergeNone = 0, kMergeKeepOuter = 1, kMergeKeepInner = 2 };

// LAYOUT_MERGE_MODE, read once per process: "outer"/"large" 1, "inner"/"small" 2, else 0.
int layout_merge_mode();

namespace detail {

int parse_merge_mode(const std::string& value);

// Walks regions sorted by score (highest first); each kept region removes every later one
// whose inclusive-pixel overlap with it reaches 0.6 (same label) or 0.98 (other labels).
void suppress_overlaps(std::vector<LayoutBox>& sorted);

// Removes image regions (label 14) larger than 0.82 (portrait) or 0.93 (otherwise) of the page.
void drop_full_page_images(std::vector<LayoutBox>& boxes, int page_rows, int page_cols);

// Index of each region's nearest container (smallest larger region covering >= 0.9 of it),
// -1 for none.
std::vector<int> nearest_parents(const std::vector<LayoutBox>& boxes);

// Applies the merge mode and sets each survivor's parent_id to the output index of its
// nearest surviving ancestor.
std::vector<LayoutBox> merge_nested(const std::vector<LayoutBox>& boxes,
                                    const std::vector<int>& parents, int mode);

}  // namespace detail
}  // namespace norva_ocr::layout
