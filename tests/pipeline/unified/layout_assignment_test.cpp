/*
 * Tests assign_items_to_layout, which numbers the layout regions and the items in list order. It
 * points each item at the first region that holds the item's centre, borders included. Items
 * outside every region are gathered into one appended region that covers them. The tests also
 * check a repeated call, an empty layout and a layout with no items.
 */
#include "pipeline/unified/layout_assignment.hpp"

#include <gtest/gtest.h>

#include "pipeline/unified/pipeline_rig.hpp"

namespace norva_ocr::pipeline {
namespace {

using namespace norva_test;

TEST(AssignItemsToLayout, NumbersAssignsAndGathersOutsideItems) {
  OcrPipelineResult result;
  // Centres: (10, 5) inside both regions -> first; (100, 7.5) exactly on region 1's right
  // border -> inside; (200, 205) and (305, 52) outside every region.
  result.items = {item_at(rect_box(0, 0, 20, 10)), item_at(rect_box(90, 5, 20, 5)),
                  item_at(rect_box(190, 200, 20, 10)), item_at(rect_box(300, 50, 10, 4))};
  std::vector<layout::LayoutBox> layout = {region(22, rect_box(0, 0, 50, 50)),
                                           region(21, rect_box(0, 0, 100, 100))};
  assign_items_to_layout(result, layout);

  ASSERT_EQ(layout.size(), 3u);
  EXPECT_EQ(layout[0].id, 0);
  EXPECT_EQ(layout[1].id, 1);
  const auto& extra = layout[2];
  // The appended region has label -1, score 1 and no parent or order. Its box is the union of the
  // outside items, x 190..310 and y 50..210, so its origin is (190, 50) and its size is 120 x 160.
  EXPECT_EQ(extra.label, -1);
  EXPECT_EQ(extra.id, 2);
  EXPECT_FLOAT_EQ(extra.score, 1.0f);
  EXPECT_EQ(extra.parent_id, -1);
  EXPECT_EQ(extra.order, -1);
  EXPECT_EQ(extra.box, rect_box(190, 50, 120, 160));  // union of the two outside items
  const std::vector<int32_t> want_layout{0, 1, 2, 2};
  for (size_t j = 0; j < result.items.size(); ++j) {
    EXPECT_EQ(result.items[j].id, static_cast<int32_t>(j));
    EXPECT_EQ(result.items[j].layout_id, want_layout[j]) << j;
  }

  // Already numbered: a second call changes nothing.
  const auto before = layout.size();
  assign_items_to_layout(result, layout);
  EXPECT_EQ(layout.size(), before);
  EXPECT_EQ(result.items[3].layout_id, 2);
}

TEST(AssignItemsToLayout, NoSupplementaryRegionWhenEveryItemIsInside) {
  OcrPipelineResult result;
  result.items = {item_at(rect_box(1, 1, 5, 5))};
  std::vector<layout::LayoutBox> layout = {region(22, rect_box(0, 0, 50, 50))};
  assign_items_to_layout(result, layout);
  EXPECT_EQ(layout.size(), 1u);
  EXPECT_EQ(result.items[0].layout_id, 0);
}

TEST(AssignItemsToLayout, EmptyLayoutLeavesItemsUnnumbered) {
  OcrPipelineResult result;
  result.items = {item_at(rect_box(1, 1, 5, 5))};
  std::vector<layout::LayoutBox> layout;
  assign_items_to_layout(result, layout);
  EXPECT_TRUE(layout.empty());
  // With no regions nothing is appended, and the items keep id -1 as well as layout_id -1, so
  // items are numbered only when there is a layout.
  EXPECT_EQ(result.items[0].id, -1);
  EXPECT_EQ(result.items[0].layout_id, -1);
}

TEST(AssignItemsToLayout, RegionsWithoutItemsAreOnlyNumbered) {
  OcrPipelineResult result;
  std::vector<layout::LayoutBox> layout = {region(22, rect_box(0, 0, 5, 5)),
                                           region(14, rect_box(9, 9, 5, 5))};
  assign_items_to_layout(result, layout);
  // With no items, no supplementary region is appended; the existing regions only get their ids.
  ASSERT_EQ(layout.size(), 2u);
  EXPECT_EQ(layout[1].id, 1);
}

}  // namespace
}  // namespace norva_ocr::pipeline
