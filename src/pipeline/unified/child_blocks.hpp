#pragma once
// Regions owned by other regions for reading: captions and figure titles of pictures,
// stacked paragraph titles, subtitles of document titles, text printed inside a region.

#include <cstdint>
#include <vector>

#include "norva_ocr/analysis/layout/layout_box.hpp"
#include "pipeline/unified/special_blocks.hpp"

namespace norva_ocr::layout {

struct ChildLinks {
  std::vector<int32_t> children;
};

// One record per region, in layout order. `average_line_height` is the page's mean line
// height of text regions; when it is 0 or below no links are made.
std::vector<ChildLinks> detect_child_blocks(const std::vector<LayoutBox>& layout, int32_t average_line_height);

// Every descendant of `region`, depth first, siblings by min y then min x.
std::vector<int32_t> flatten_descendants(int32_t region, const std::vector<ChildLinks>& links,
                                         const std::vector<LayoutBox>& layout);

// Moves every child region's block behind its owner (depth first); children not reached
// from a kept block are appended in index order.
void splice_child_blocks(std::vector<UnsortedBlock>& blocks, const std::vector<ChildLinks>& links,
                         const std::vector<LayoutBox>& layout);

}  // namespace norva_ocr::layout
