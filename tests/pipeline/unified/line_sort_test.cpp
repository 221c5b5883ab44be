#include "pipeline/unified/line_sort.hpp"

#include <gtest/gtest.h>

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
