/*
 * Inserts blocks that have no position into an already ordered block list, one at a time, with the
 * rule chosen by the block's order class. Loose pieces follow the block with the nearest top-left
 * corner, and notes follow the lowest, rightmost block above them. Titles and pictures go where a
 * weighted gap-and-position score is lowest, and other blocks go by their centre's distance from
 * the origin. Each insertion changes the list the next block is matched against.
 */
#include "pipeline/unified/special_blocks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pipeline/unified/text_lines.hpp"

namespace norva_ocr::layout {
namespace {

using Blocks = std::vector<UnsortedBlock>;

void insert_at(Blocks& sorted, size_t pos, const UnsortedBlock& block) {
  sorted.insert(sorted.begin() + static_cast<std::ptrdiff_t>(std::min(pos, sorted.size())), block);
}

// Squared distance of the centre from the origin, in double so int32 corners cannot overflow.
// Example: (0, 0, 20, 40) gives centre (10, 20) and 500.
double centre_distance(const BBox& b) {
  const double cx = (static_cast<double>(b[0]) + b[2]) / 2.0;
  const double cy = (static_cast<double>(b[1]) + b[3]) / 2.0;
  return cx * cx + cy * cy;
}

// After the placed block whose top-left corner is nearest (city-block, first on ties).
void place_loose_piece(const UnsortedBlock& block, Blocks& sorted) {
  size_t best = 0;
  int64_t best_distance = std::numeric_limits<int64_t>::max();
  for (size_t i = 0; i < sorted.size(); ++i) {
    const int64_t d = abs_diff(sorted[i].bbox[0], block.bbox[0]) + abs_diff(sorted[i].bbox[1], block.bbox[1]);
    if (d < best_distance) {
      best_distance = d;
      best = i;
    }
  }
  // Strict < keeps the first of equally near blocks.
  insert_at(sorted, best + 1, block);
}

// After the lowest, rightmost block entirely above the note; after the first block when
// none is above.
void place_note(const UnsortedBlock& block, Blocks& sorted) {
  size_t pos = 1;
  float best = std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < sorted.size(); ++i) {
    const BBox& q = sorted[i].bbox;
    if (q[3] > block.bbox[1]) continue;
    // Only blocks ending at or above the note's top compete, and the lowest score wins, so the
    // right edge weighs ten times the bottom. Example: a block ending at x 100, y 50 scores -1050
    // and loses to one ending at x 90, y 200, which scores -1100.
    const float score = -10.0f * static_cast<float>(q[2]) - static_cast<float>(q[3]);
    if (score < best) {
      best = score;
      pos = i + 1;
    }
  }
  insert_at(sorted, pos, block);
}

// Goes before the first block whose centre lies farther out. Ties keep existing blocks first, and
// if no block is farther the new one is appended.
void place_by_centre_distance(const UnsortedBlock& block, Blocks& sorted) {
  const double d = centre_distance(block.bbox);
  auto it = std::find_if(sorted.begin(), sorted.end(),
                         [&](const UnsortedBlock& q) { return centre_distance(q.bbox) > d; });
  sorted.insert(it, block);
}

struct Weights {
  float x = 1.0f;
  float y = 1.0f;
};

// A smaller weight makes a gap on that axis cheaper. In horizontal text every block discounts the
// vertical gap to a block below it, and doc titles also discount horizontal gaps except toward
// blocks on their right. In vertical text doc titles weigh horizontal gaps 0.2 toward the right
// and 0.1 otherwise.
Weights weights_for(int32_t order_label, Direction direction, const BBox& b, const BBox& q) {
  const bool left = b[2] < q[0];
  const bool above = b[3] < q[1];
  if (order_label != kDocTitleBlock) return {1.0f, above ? 0.1f : 1.0f};
  if (direction == kVertical) return {left ? 0.2f : 0.1f, 1.0f};
  return {left ? 1.0f : 0.1f, above ? 0.1f : 1.0f};
}

// Overlap over union of two extents, 0 unless both are at least 1.
float overlap_ratio(int a_lo, int a_hi, int b_lo, int b_hi) {
  // Example: [0, 10] and [5, 20] overlap by 5 over a union of 20, giving 0.25; touching extents
  // give 0.
  const int64_t overlap = std::min(a_hi, b_hi) - static_cast<int64_t>(std::max(a_lo, b_lo));
  const int64_t uni = std::max(a_hi, b_hi) - static_cast<int64_t>(std::min(a_lo, b_lo));
  if (overlap < 1 || uni < 1) return 0.0f;
  return static_cast<float>(overlap) / static_cast<float>(uni);
}

float edge_distance(const BBox& b, const BBox& q, int axis) {
  return static_cast<float>(std::min(abs_diff(b[axis + 2], q[axis]), abs_diff(b[axis], q[axis + 2])));
}

// Whether the block goes after (true) or before Q, once Q scored best so far.
bool goes_after(const BBox& b, const BBox& q, Direction direction) {
  // Tops are halved with integer division, so tops 10 and 11 count as level but 11 and 12 do not.
  if (b[1] / 2 != q[1] / 2) return q[1] < b[1];
  if (direction == kHorizontal && b[0] / 2 != q[0] / 2) return q[0] < b[0];
  if (direction == kVertical && b[2] != q[2]) return q[2] > b[2];
  // Compared as whole numbers, but not through int64: corners at the int32 minimum give 2^63.
  return std::trunc(centre_distance(q)) < std::trunc(centre_distance(b));
}

// A picture or figure title never splits a paragraph that flows from `first` into `second`.
bool continues_paragraph(const UnsortedBlock& second, const UnsortedBlock& first, Direction direction,
                         const std::vector<LayoutBox>& layout) {
  // Ids that are not layout indices count as not continuing; otherwise get_seg_flag decides
  // whether `second` starts a paragraph.
  if (!is_region_index(second.id, layout.size()) || !is_region_index(first.id, layout.size())) return false;
  const int32_t flags = get_seg_flag(layout[static_cast<size_t>(second.id)],
                                     layout[static_cast<size_t>(first.id)], direction);
  return (flags & kSegStartsParagraph) == 0;
}

void place_by_score(const UnsortedBlock& block, Blocks& sorted, int32_t average_line_width,
                    Direction direction, const std::vector<LayoutBox>& layout) {
  const BBox& b = block.bbox;
  const bool keeps_paragraphs = block.order_label == kFigureTitleBlock || block.order_label == kPictureBlock;
  // Doc titles snap level keys within the average line width when it exceeds 2; other blocks snap
  // within 2.
  const float snap = block.order_label == kDocTitleBlock && average_line_width > 2
                         ? static_cast<float>(average_line_width)
                         : 2.0f;
  float running_min = std::numeric_limits<float>::infinity();
  float best = std::numeric_limits<float>::infinity();
  size_t pos = 0;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const BBox& q = sorted[i].bbox;
    const float rx = overlap_ratio(b[0], b[2], q[0], q[2]);
    const float ry = overlap_ratio(b[1], b[3], q[1], q[3]);
    float m = 0.0f;
    if (!(rx > 0.0f && ry > 0.0f)) {
      const Weights w = weights_for(block.order_label, direction, b, q);
      if (rx == 0.0f) m += w.x * edge_distance(b, q, 0);
      if (ry == 0.0f) m += w.y * edge_distance(b, q, 1);
    }
    // The primary key o is Q's top in horizontal text and minus Q's right edge in vertical text.
    // It is negated when Q lies wholly above, or wholly right of, the block. n is the secondary
    // key.
    float o, n;
    if (direction == kVertical) {
      const bool right_of_block = b[2] < q[0];
      o = -static_cast<float>(q[2]);
      n = static_cast<float>(q[1]);
      if (right_of_block) o = -o, n = -n;
    } else {
      const bool above_block = q[3] < b[1];
      o = static_cast<float>(q[1]);
      n = static_cast<float>(q[0]);
      if (above_block) o = -o, n = -n;
    }
    // Blocks on nearly the same line share the key of the first one seen.
    if (std::fabs(running_min - o) <= snap) o = running_min;
    running_min = std::min(running_min, o);
    // Weighted gaps m dominate the score, then o, with n only separating near ties.
    const float score = std::fmaf(n, 0.0001f, std::fmaf(m, 10000.0f, o));
    if (!(score < best)) continue;
    best = score;
    // The position follows the best Q. A title or picture that would land between two parts of a
    // flowing paragraph moves one block past it, or one block before it.
    if (goes_after(b, q, direction)) {
      pos = i + 1;
      if (keeps_paragraphs && i + 1 < sorted.size() && continues_paragraph(sorted[i + 1], sorted[i], direction, layout))
        pos = i + 2;
    } else {
      pos = i;
      if (keeps_paragraphs && i > 0 && continues_paragraph(sorted[i], sorted[i - 1], direction, layout)) pos = i - 1;
    }
  }
  insert_at(sorted, pos, block);
}

}  // namespace

int32_t order_label_for(int32_t label) {
  switch (label) {
    case kLabelDocTitle: return kDocTitleBlock;
    case kLabelParagraphTitle: return kParagraphTitleBlock;
    case kLabelFigureTitle: return kFigureTitleBlock;
    case kLabelChart:
    case kLabelImage:
    case kLabelTable: return kPictureBlock;
    case kLabelFootnote:
    case kLabelReference:
    case kLabelReferenceContent:
    case kLabelVisionFootnote: return kNoteBlock;
    case kLabelAsideText:
    case kLabelFormulaNumber:
    case kLabelNumber:
    case kLabelSeal: return kLoosePieceBlock;
    default: return kOrdinaryBlock;
  }
}

void match_unsorted_block(const UnsortedBlock& block, std::vector<UnsortedBlock>& sorted,
                          int32_t average_line_width, Direction direction,
                          const std::vector<LayoutBox>& layout) {
  // The first block is appended whatever its label, so every placement routine sees a non-empty
  // list.
  if (sorted.empty()) {
    sorted.push_back(block);
    return;
  }
  switch (block.order_label) {
    case kLoosePieceBlock: return place_loose_piece(block, sorted);
    case kNoteBlock: return place_note(block, sorted);
    case kDocTitleBlock:
    case kParagraphTitleBlock:
    case kFigureTitleBlock:
    case kPictureBlock: return place_by_score(block, sorted, average_line_width, direction, layout);
    default: return place_by_centre_distance(block, sorted);
  }
}

void match_unsorted_blocks(std::vector<UnsortedBlock>& sorted, std::vector<UnsortedBlock>& unsorted,
                           int32_t average_line_width, Direction direction,
                           const std::vector<LayoutBox>& layout) {
  // Doc titles are placed first, in their original relative order. Each placed block becomes a
  // candidate anchor for the blocks after it.
  std::stable_partition(unsorted.begin(), unsorted.end(),
                        [](const UnsortedBlock& b) { return b.order_label == kDocTitleBlock; });
  for (const auto& block : unsorted) match_unsorted_block(block, sorted, average_line_width, direction, layout);
  unsorted.clear();
}

}  // namespace norva_ocr::layout
