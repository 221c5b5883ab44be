/*
 * Tests how special layout blocks are placed into a list of blocks already in reading order.
 * order_label_for maps layout labels to order classes. match_unsorted_block inserts one block into
 * the sorted vector in place, and match_unsorted_blocks empties a list of unplaced blocks into it.
 * Helpers build blocks with a chosen order label and reduce a list to its ids, so each case
 * compares only the resulting order. The cases cover titles, notes, loose pieces, captions held
 * back by a flowing paragraph, the snap threshold on sort keys and coordinates at the int32
 * minimum.
 */
#include "pipeline/unified/special_blocks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "layout_fixtures.hpp"

namespace norva_ocr::layout {
namespace {

using testing::lined_region;

// Builds a block with the given id, box and order label (kOrdinaryBlock by default); the fourth
// field is -1 for every test block.
UnsortedBlock block(int32_t id, BBox box, int32_t order_label = kOrdinaryBlock) {
  return UnsortedBlock{id, box, order_label, -1};
}

// Keeps only the ids, in order, so expectations compare the resulting sequence and nothing else.
std::vector<int32_t> ids_of(const std::vector<UnsortedBlock>& blocks) {
  std::vector<int32_t> ids;
  for (const auto& b : blocks) ids.push_back(b.id);
  return ids;
}

// Takes the sorted list by value, so each call works on its own copy. It inserts b in horizontal
// mode and returns the new id order; layout defaults to empty and line width to 0.
std::vector<int32_t> insert_one(std::vector<UnsortedBlock> sorted, const UnsortedBlock& b,
                                const std::vector<LayoutBox>& layout = {}, int32_t line_width = 0) {
  match_unsorted_block(b, sorted, line_width, kHorizontal, layout);
  return ids_of(sorted);
}

// Each pair is (layout label, expected order class): the mapped labels fall into classes 1 to 6,
// and every other input, including -1 and 25, comes back 0.
TEST(OrderLabelFor, MapsLayoutLabels) {
  const std::pair<int32_t, int32_t> cases[] = {
      {kLabelDocTitle, 1},   {kLabelParagraphTitle, 2}, {kLabelFigureTitle, 3}, {kLabelChart, 4},
      {kLabelImage, 4},      {kLabelTable, 4},          {kLabelFootnote, 5},    {kLabelReference, 5},
      {kLabelReferenceContent, 5}, {kLabelVisionFootnote, 5}, {kLabelAsideText, 6}, {kLabelFormulaNumber, 6},
      {kLabelNumber, 6},     {kLabelSeal, 6},           {kLabelText, 0},        {kLabelHeader, 0},
      {-1, 0},               {25, 0},                   {1, 0},
  };
  // Streams the label so a failing case names the input that mapped wrongly.
  for (const auto& [label, expected] : cases) EXPECT_EQ(order_label_for(label), expected) << label;
}

// With nothing placed yet, a block of any order label from 0 to 6 becomes the only entry.
TEST(MatchUnsortedBlock, EmptyPlacedListAppendsWhateverTheLabel) {
  for (int32_t ol = 0; ol <= 6; ++ol) EXPECT_EQ(insert_one({}, block(9, {0, 0, 5, 5}, ol)), std::vector<int32_t>{9}) << ol;
}

// Each case starts from a sorted list, inserts block 9 with a given label and states the full id
// order expected.
TEST(MatchUnsortedBlock, PlacesEachKindBesideItsBlock) {
  // Two stacked full-width paragraphs with a 20 px vertical gap (200 to 220), the base of most
  // cases.
  const BBox top{0, 100, 500, 200}, next{0, 220, 500, 320};
  struct Case {
    const char* what;
    std::vector<UnsortedBlock> sorted;
    UnsortedBlock b;
    std::vector<int32_t> expected;
  };
  // Worked example for the second note case: block 9 spans y 300 to 350, and blocks 0 (bottom 100)
  // and 1 (x 200 to 300, bottom 150) both lie above it. Block 1 is lower and further right, so 9
  // goes after 1 and before 2.
  const Case cases[] = {
      {"document title above two paragraphs goes first", {block(0, top), block(1, next)},
       block(9, {0, 20, 500, 60}, kDocTitleBlock), {9, 0, 1}},
      {"paragraph title between two paragraphs", {block(0, top), block(1, {0, 260, 500, 320})},
       block(9, {0, 215, 300, 240}, kParagraphTitleBlock), {0, 9, 1}},
      {"note with nothing above goes after the first block", {block(0, top), block(1, next)},
       block(9, {0, 50, 100, 80}, kNoteBlock), {0, 9, 1}},
      {"note goes after the lowest rightmost block above it",
       {block(0, {0, 0, 100, 100}), block(1, {200, 0, 300, 150}), block(2, {0, 500, 300, 600})},
       block(9, {0, 300, 300, 350}, kNoteBlock), {0, 1, 9, 2}},
      {"seal equidistant from two blocks goes after the first",
       {block(0, {0, 0, 100, 100}), block(1, {200, 0, 300, 100})}, block(9, {100, 0, 110, 10}, kLoosePieceBlock),
       {0, 9, 1}},
      {"ordinary block before the first farther centre", {block(0, {0, 0, 10, 10}), block(1, {0, 200, 10, 210})},
       block(9, {0, 100, 10, 110}), {0, 9, 1}},
      // Q1's min y 101 snaps to Q0's 100, so the smaller N of Q1 wins; unsnapped Q0 would.
      {"keys within the snap threshold share the first key",
       {block(0, {300, 100, 400, 200}), block(1, {0, 101, 100, 200})},
       block(9, {0, 90, 400, 150}, kParagraphTitleBlock), {0, 9, 1}},
  };
  // SCOPED_TRACE tags any failure with the case's description.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(insert_one(c.sorted, c.b), c.expected);
  }
}

// A caption or picture level with the first paragraph may only go between P0 and P1 when P1 does
// not continue P0.
TEST(MatchUnsortedBlock, FigureTitleDoesNotSplitAFlowingParagraph) {
  // P0 ends with a full line; P1 starts unindented (flows on) or indented by 30 px.
  auto layout_with_indent = [](int32_t indent) {
    // Only the middle region's indent varies; the first and third regions start at 0, so the flow
    // question arises only between P0 and P1.
    return std::vector<LayoutBox>{lined_region(kLabelText, 0, 0, 200, 100, 3, 20, 0, 200),
                                  lined_region(kLabelText, 0, 110, 200, 200, 3, 20, indent, 200),
                                  lined_region(kLabelText, 0, 300, 200, 400, 3, 20, 0, 200)};
  };
  // The sorted blocks reuse the three regions' boxes, so placement can match each block to its
  // lined region.
  const std::vector<UnsortedBlock> sorted{block(0, {0, 0, 200, 100}), block(1, {0, 110, 200, 200}),
                                          block(2, {0, 300, 200, 400})};
  // The caption sits at x 300 to 500, right of every paragraph, and vertically within P0 (y 40 to
  // 60).
  for (int32_t ol : {kFigureTitleBlock, kPictureBlock}) {
    const UnsortedBlock caption = block(9, {300, 40, 500, 60}, ol);
    // With P1 flowing on, the caption is pushed past P1 to follow the whole paragraph, giving 0,
    // 1, 9, 2.
    EXPECT_EQ(insert_one(sorted, caption, layout_with_indent(0)), (std::vector<int32_t>{0, 1, 9, 2})) << ol;
    // With P1 indented, a new paragraph starts there, so the caption goes straight after P0.
    EXPECT_EQ(insert_one(sorted, caption, layout_with_indent(30)), (std::vector<int32_t>{0, 9, 1, 2})) << ol;
  }
  // A paragraph title is not held back by paragraph flow.
  EXPECT_EQ(insert_one(sorted, block(9, {300, 40, 500, 60}, kParagraphTitleBlock), layout_with_indent(0)),
            (std::vector<int32_t>{0, 9, 1, 2}));
}

// Two blocks whose centre is (INT32_MIN, INT32_MIN): its squared distance from the origin is
// 2^63, past the int64 range; the tie still resolves as for any equal pair, before.
TEST(MatchUnsortedBlock, CentresAtTheInt32MinimumCompare) {
  // All four coordinates at the minimum give two zero-size boxes with one shared centre, so only
  // the tie rule decides; the expected {1, 0} puts the new picture first.
  constexpr int kMin = std::numeric_limits<int32_t>::min();
  const BBox corner{kMin, kMin, kMin, kMin};
  EXPECT_EQ(insert_one({block(0, corner)}, block(1, corner, kPictureBlock)), (std::vector<int32_t>{1, 0}));
}

// The seal is listed before the title, yet the expected order 9, 8, 0 shows the title was placed
// first and the seal then followed it.
TEST(MatchUnsortedBlocks, DocumentTitlesAreInsertedFirst) {
  // Placed before the seal, the title becomes the block nearest the seal's corner.
  std::vector<UnsortedBlock> sorted{block(0, {0, 200, 500, 400})};
  std::vector<UnsortedBlock> unsorted{block(8, {0, 0, 10, 10}, kLoosePieceBlock),
                                      block(9, {0, 100, 500, 150}, kDocTitleBlock)};
  // Every block moves from unsorted into sorted, which is why unsorted must end empty.
  match_unsorted_blocks(sorted, unsorted, 0, kHorizontal, {});
  EXPECT_EQ(ids_of(sorted), (std::vector<int32_t>{9, 8, 0}));
  EXPECT_TRUE(unsorted.empty());
}

}  // namespace
}  // namespace norva_ocr::layout
