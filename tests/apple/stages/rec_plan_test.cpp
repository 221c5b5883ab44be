#include "apple/stages/rec_plan.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "apple/stages/rec_geometry.hpp"

namespace norva_ocr::apple {
namespace {

constexpr int kH = 48;

// A box whose crop at height 48 is `width` wide (crops are at least 32).
Box line_of(int width) { return box_from_bounds(0, 0, width, kH); }

std::vector<Box> lines_of(const std::vector<int>& widths) {
  std::vector<Box> boxes;
  for (int w : widths) boxes.push_back(line_of(w));
  return boxes;
}

TEST(AppleRecPlan, EveryBoxGoesToTheNarrowestBucketHoldingItsCrop) {
  const std::vector<int32_t> widths = {320, 480, 800};
  // 10 is read as 32 wide; 320 fits 320 exactly; 5000 is wider than every bucket and is
  // squeezed into the last.
  const std::vector<Box> boxes = lines_of({10, 320, 321, 800, 5000, 479});
  std::vector<std::vector<int32_t>> assignment = {{7, 7, 7}, {}, {}, {9}};  // reused, not appended to
  assign_rec_buckets(boxes, kH, widths, assignment);
  EXPECT_EQ(assignment, (std::vector<std::vector<int32_t>>{{0, 1}, {2, 5}, {3, 4}}));
  assign_rec_buckets(boxes, kH, {}, assignment);
  EXPECT_TRUE(assignment.empty());
}

TEST(AppleRecPlan, BatchesAreCutAtTheLargestSizeAndPaddedToTheNextRung) {
  const std::vector<int32_t> widths = {320};
  const std::vector<std::vector<int32_t>> sizes = {{4, 8, 16, 32, 64, 128}};
  std::vector<std::vector<int32_t>> assignment;
  struct Case {
    int boxes;
    std::vector<RecBatch> batches;
  };
  for (const Case& c : {Case{70, {{0, 0, 70, 128}}}, Case{200, {{0, 0, 128, 128}, {0, 128, 72, 128}}},
                        Case{3, {{0, 0, 3, 4}}}, Case{0, {}}}) {
    SCOPED_TRACE(c.boxes);
    const std::vector<Box> boxes(static_cast<size_t>(c.boxes), line_of(300));
    EXPECT_EQ(plan_rec_batches(boxes, kH, widths, sizes, kRecBatchElementBudget, assignment), c.batches);
  }
}

// A bucket without a stored list runs at the ladder its width allows (4000 wide: 4 and 8); a
// Neural Engine bucket's one pinned size cuts its lines at that size.
TEST(AppleRecPlan, MissingBatchListsFallBackToTheLadderOfTheWidth) {
  const std::vector<int32_t> widths = {320, 4000};
  const std::vector<std::vector<int32_t>> sizes = {{4}};
  std::vector<std::vector<int32_t>> assignment;
  const std::vector<Box> boxes = lines_of({100, 100, 100, 100, 100, 100, 3000, 3000, 3000, 3000, 3000, 3000, 3000,
                                           3000, 3000});
  EXPECT_EQ(plan_rec_batches(boxes, kH, widths, sizes, kRecBatchElementBudget, assignment),
            (std::vector<RecBatch>{{0, 0, 4, 4}, {0, 4, 2, 4}, {1, 0, 8, 8}, {1, 8, 1, 4}}));
  EXPECT_EQ(assignment[1].front(), 6);
}

TEST(AppleRecPlan, RoundsTakeOneBatchOfEveryBucketInTurn) {
  const std::vector<int32_t> widths = {320, 480, 800};
  const std::vector<int32_t> ladder = {4, 8, 16, 32, 64, 128};
  const std::vector<std::vector<int32_t>> sizes = {ladder, ladder, ladder};
  std::vector<Box> boxes = lines_of({100, 100, 700});
  boxes.insert(boxes.end(), 150, line_of(400));
  std::vector<std::vector<int32_t>> assignment;
  const std::vector<std::vector<RecBatch>> rounds =
      rec_rounds(plan_rec_batches(boxes, kH, widths, sizes, kRecBatchElementBudget, assignment));
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_EQ(rounds[0], (std::vector<RecBatch>{{0, 0, 2, 4}, {1, 0, 128, 128}, {2, 0, 1, 4}}));
  EXPECT_EQ(rounds[1], (std::vector<RecBatch>{{1, 128, 22, 32}}));
  EXPECT_TRUE(rec_rounds({}).empty());
}

}  // namespace
}  // namespace norva_ocr::apple
