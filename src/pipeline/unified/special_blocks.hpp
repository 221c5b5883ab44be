#pragma once
// Insertion of titles, captions, pictures, notes and loose pieces into a cut block order.

#include <cstdint>
#include <vector>

#include "norva_ocr/analysis/layout/layout_box.hpp"
#include "pipeline/unified/layout_geometry.hpp"

namespace norva_ocr::layout {

// One block of a zone's order: a layout region (`id` = its index) or an item outside
// every real region (`id` = -(item index) - 2).
struct UnsortedBlock {
  int32_t id = -1;
  BBox bbox{};
  int32_t order_label = 0;
  int32_t label = -1;
};

// How a block is placed; 0 = ordinary block ordered by XY-cut.
enum OrderLabel : int32_t {
  kOrdinaryBlock = 0,
  kDocTitleBlock = 1,
  kParagraphTitleBlock = 2,
  kFigureTitleBlock = 3,
  kPictureBlock = 4,
  kNoteBlock = 5,
  kLoosePieceBlock = 6,
};

int32_t order_label_for(int32_t label);

// Inserts every block of `unsorted` into `sorted` (document titles first, then the others
// in their given order) and empties `unsorted`. `average_line_width` is the page's mean
// line width of text regions; `layout` gives the line metrics of region blocks.
void match_unsorted_blocks(std::vector<UnsortedBlock>& sorted, std::vector<UnsortedBlock>& unsorted,
                           int32_t average_line_width, Direction direction,
                           const std::vector<LayoutBox>& layout);

void match_unsorted_block(const UnsortedBlock& block, std::vector<UnsortedBlock>& sorted,
                          int32_t average_line_width, Direction direction,
                          const std::vector<LayoutBox>& layout);

}  // namespace norva_ocr::layout
