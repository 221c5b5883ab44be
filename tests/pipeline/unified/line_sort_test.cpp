#include "pipeline/unified/line_sort.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "pipeline/unified/fakes.hpp"

namespace norva_ocr::pipeline {
namespace {

using norva_test::rect_box;

TEST(SortBoxesIntoLines, AnchorIsTheLineFirstBoxNotThePreviousOne) {
  // y 100, 105, 110 join the line anchored at 100; 112 is 12 below it and starts a new line,
  // even though it is only 2 below its predecessor. Within a line, boxes go left to right.
  std::vector<Box> boxes = {rect_box(50, 112, 10, 5), rect_box(300, 100, 10, 5),
                            rect_box(10, 110, 10, 5), rect_box(200, 105, 10, 5)};
  sort_boxes_into_lines(boxes);
  ASSERT_EQ(boxes.size(), 4u);
  EXPECT_EQ(boxes[0], rect_box(10, 110, 10, 5));
  EXPECT_EQ(boxes[1], rect_box(200, 105, 10, 5));
  EXPECT_EQ(boxes[2], rect_box(300, 100, 10, 5));
  EXPECT_EQ(boxes[3], rect_box(50, 112, 10, 5));
}

// Tops at the two int32 ends are 2^32 - 1 apart: two lines, the upper one first.
TEST(SortBoxesIntoLines, TopsAtTheInt32Ends) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();
  const Box low = box_from_bounds(0, kMax - 5, 10, kMax);
  const Box high = box_from_bounds(50, kMin, 60, kMin + 5);
  std::vector<Box> boxes = {low, high};
  sort_boxes_into_lines(boxes);
  EXPECT_EQ(boxes, (std::vector<Box>{high, low}));
}

TEST(SortBoxesIntoLines, ElevenPixelsStartsANewLineTenDoesNot) {
  std::vector<Box> ten = {rect_box(90, 10, 5, 5), rect_box(0, 20, 5, 5)};
  sort_boxes_into_lines(ten);
  EXPECT_EQ(ten[0][0][0], 0);  // same line: x decides

  std::vector<Box> eleven = {rect_box(90, 10, 5, 5), rect_box(0, 21, 5, 5)};
  sort_boxes_into_lines(eleven);
  EXPECT_EQ(eleven[0][0][0], 90);  // new line below
}

TEST(SortBoxesIntoLines, DriftingRunSplitsAndEqualKeysKeepTheirOrder) {
  // Each box is 4 below the previous: the line breaks once the drift from the anchor reaches 11.
  std::vector<Box> drift = {rect_box(40, 0, 5, 5), rect_box(30, 4, 5, 5), rect_box(20, 8, 5, 5),
                            rect_box(10, 12, 5, 5)};
  sort_boxes_into_lines(drift);
  EXPECT_EQ(drift[0][0][0], 20);
  EXPECT_EQ(drift[1][0][0], 30);
  EXPECT_EQ(drift[2][0][0], 40);
  EXPECT_EQ(drift[3][0][0], 10);

  // Same top-left corner, different shapes: the sort is stable.
  std::vector<Box> same = {rect_box(5, 5, 10, 3), rect_box(5, 5, 20, 4)};
  sort_boxes_into_lines(same);
  EXPECT_EQ(same[0], rect_box(5, 5, 10, 3));
}

}  // namespace
}  // namespace norva_ocr::pipeline
