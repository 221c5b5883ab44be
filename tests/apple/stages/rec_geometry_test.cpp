/*
 * Tests the Apple recognizer's crop geometry helpers. One picks the batch sizes a crop width and
 * height allow under an element budget. Another cuts a count of lines into batches padded up to
 * those sizes. A third builds the 3×3 perspective matrix that maps a crop's pixels onto a text
 * box. The last fills per-slot matrix and width arrays, zeroing the slots past the real crops.
 */
#include "apple/stages/rec_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace norva_ocr::apple {
namespace {

using recognition::kRecBatchLadder;

TEST(AppleRecGeometry, BatchLadderKeepsTheSizesWithinTheBudget) {
  struct Case {
    int width, height;
    std::vector<int32_t> sizes;
  };
  // Wider crops lose the large rungs: 4000 keeps only 4 and 8. The smallest rung stays even at
  // width 100000, and width 0 keeps every rung up to 256.
  for (const Case& c : {Case{320, 48, {4, 8, 16, 32, 64, 128}}, Case{4000, 48, {4, 8}},
                        Case{160, 80, {4, 8, 16, 32, 64, 128}}, Case{100000, 48, {4}},
                        Case{0, 48, {4, 8, 16, 32, 64, 128, 256}}}) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(rec_batch_ladder(c.width, c.height, kRecBatchElementBudget, kRecBatchLadder), c.sizes);
  }
}

TEST(AppleRecGeometry, LadderBatchesCutAtTheLargestSizeAndPadToTheNextRung) {
  const std::vector<int32_t> sizes = {4, 8, 16, 32, 64, 128};
  struct Case {
    int32_t items;
    std::vector<std::array<int32_t, 3>> batches;  // start, count, padded
  };
  // 130 items give a full 128 and then 2 padded to 4. 70 items need only one batch, padded to 128,
  // and 5 items pad to 8. Zero items or an empty size list give no batches.
  for (const Case& c : {Case{130, {{0, 128, 128}, {128, 2, 4}}}, Case{70, {{0, 70, 128}}},
                        Case{200, {{0, 128, 128}, {128, 72, 128}}}, Case{4, {{0, 4, 4}}}, Case{5, {{0, 5, 8}}},
                        Case{0, {}}}) {
    SCOPED_TRACE(c.items);
    std::vector<std::array<int32_t, 3>> got;
    for (const LadderBatch& b : ladder_batches(c.items, sizes)) got.push_back({b.start, b.count, b.padded});
    EXPECT_EQ(got, c.batches);
  }
  EXPECT_TRUE(ladder_batches(10, {}).empty());
}

// Where the matrix sends crop pixel (x, y) on the page.
std::array<float, 2> apply(const recognition::CropGeometry& g, float x, float y) {
  // The matrix is row-major with a projective third row, so both page coordinates are divided by
  // its result.
  const float d = g.m[6] * x + g.m[7] * y + g.m[8];
  return {(g.m[0] * x + g.m[1] * y + g.m[2]) / d, (g.m[3] * x + g.m[4] * y + g.m[5]) / d};
}

TEST(AppleRecGeometry, CropGeometryFollowsTheTextDirectionAndStaysWithinTheModelWidth) {
  struct Case {
    const char* name;
    Box box;
    int width;     // model width
    int expected;  // crop width
    bool vertical;
  };
  // Crop width is box width scaled to height 48, rounded up and capped at the model width. 200×20
  // gives 480 (kept at 800, capped to 320), and 20×25 gives 38.4, so 39. A 20×30 box is tall
  // enough to count as vertical, giving 30·48/20 = 72, while 20×25 is not.
  const std::vector<Case> cases = {
      {"200 x 20 line capped at 320", box_from_bounds(10, 20, 210, 40), 320, 320, false},
      {"200 x 20 line in a wide model", box_from_bounds(10, 20, 210, 40), 800, 480, false},
      {"20 x 25 not vertical", box_from_bounds(0, 0, 20, 25), 320, 39, false},
      {"20 x 30 vertical", box_from_bounds(0, 0, 20, 30), 320, 72, true},
      {"no left edge", Box{Point{5, 5}, Point{50, 5}, Point{50, 5}, Point{5, 5}}, 320, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const recognition::CropGeometry g = rec_crop_geometry(c.box, 48, c.width);
    EXPECT_EQ(g.width, c.expected);
    EXPECT_EQ(g.vertical, c.vertical);
    if (c.expected == 1) continue;  // a degenerate quad has no meaningful matrix
    // The crop's corners land on the box's corners, starting at bottom-left when vertical.
    const float w = static_cast<float>(g.width), h = 48.0f;
    const float corners[4][2] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    for (int i = 0; i < 4; ++i) {
      // When vertical, crop corner i maps to box corner (i + 3) % 4, so crop corner 0 lands on box
      // corner 3 and crop corner 1 on box corner 0.
      const Point& want = c.box[c.vertical ? (i + 3) % 4 : i];
      const auto got = apply(g, corners[i][0], corners[i][1]);
      EXPECT_NEAR(got[0], want[0], 1e-3) << i;
      EXPECT_NEAR(got[1], want[1], 1e-3) << i;
    }
  }
}

TEST(AppleRecGeometry, SlotsPastTheRealCropsAreZero) {
  const std::vector<Box> boxes = {box_from_bounds(0, 0, 100, 10), box_from_bounds(0, 0, 40, 20),
                                  box_from_bounds(5, 5, 300, 25)};
  // Both arrays start filled with 7, so every 0 checked below must have been written by the call.
  std::vector<float> matrices(4 * 9, 7.0f);
  std::vector<int32_t> widths(4, 7);
  // Boxes 1 and 2 go into slots 0 and 1 of 4. The 40×20 box gives 96, and the 295×20 box would
  // give 708, so it is capped to 160.
  fill_crop_slots(boxes, 1, 2, 4, 48, 160, matrices.data(), widths.data());
  EXPECT_EQ(widths, (std::vector<int32_t>{96, 160, 0, 0}));
  EXPECT_EQ(matrices[8], 1.0f);
  EXPECT_EQ(matrices[2], 0.0f);   // box 1 starts at x 0
  EXPECT_EQ(matrices[11], 5.0f);  // box 2 starts at x 5
  // Slots 2 and 3 are matrix entries 18 to 35, nine per slot.
  for (int i = 18; i < 36; ++i) EXPECT_EQ(matrices[i], 0.0f) << i;
}

}  // namespace
}  // namespace norva_ocr::apple
