#include "pipeline/unified/xy_cut.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <numeric>
#include <random>
#include <vector>

namespace norva_ocr::layout {
namespace {

std::vector<int> cut_all(const std::vector<BBox>& boxes, int min_gap = 1) {
  std::vector<int> indices(boxes.size());
  std::iota(indices.begin(), indices.end(), 0);
  std::vector<int> out;
  recursive_xy_cut(boxes, indices, out, min_gap);
  return out;
}

TEST(ProjectionByBboxes, CountsBoxesPerBin) {
  EXPECT_EQ(projection_by_bboxes({{1, 0, 3, 5}, {2, 0, 4, 5}}, 0), (std::vector<int>{0, 1, 2, 1}));
  EXPECT_EQ(projection_by_bboxes({{0, 2, 9, 3}}, 1), (std::vector<int>{0, 0, 1}));
  // Negative minimums count from 0; a box wholly below 0 adds nothing.
  EXPECT_EQ(projection_by_bboxes({{-5, 0, 2, 1}, {-9, 0, -1, 1}}, 0), (std::vector<int>{1, 1}));
  EXPECT_TRUE(projection_by_bboxes({{0, 0, 5, 5}}, 2).empty());
  EXPECT_TRUE(projection_by_bboxes({{-4, -4, 0, 0}}, 0).empty());
}

TEST(ProjectionByBboxes, CoarsensLargeCoordinatesToAtMost4096Bins) {
  const auto profile = projection_by_bboxes({{0, 0, 10000, 1}, {9000, 0, 9001, 1}}, 0);
  ASSERT_EQ(profile.size(), 3334u);  // bin size 3
  EXPECT_EQ(profile[0], 1);
  EXPECT_EQ(profile[3000], 2);  // pixels 9000..9002
  EXPECT_EQ(profile[3001], 1);

  const auto huge = projection_by_bboxes({{0, 0, INT_MAX, 1}}, 0);
  EXPECT_LE(huge.size(), 4096u);
  EXPECT_TRUE(std::all_of(huge.begin(), huge.end(), [](int c) { return c == 1; }));
}

TEST(SplitProjectionProfile, GapsAndThreshold) {
  struct Case {
    std::vector<int> profile;
    int min_value, min_gap;
    std::vector<Interval> expected;
  };
  const Case cases[] = {
      {{0, 1, 1, 0, 1, 0}, 0, 1, {{1, 3}, {4, 5}}},  // one empty bin separates
      {{1, 0, 1}, 0, 2, {{0, 3}}},                   // indices 2 apart are not more than 2 apart
      {{1, 0, 0, 1}, 0, 1, {{0, 1}, {3, 4}}},
      {{2, 1, 2}, 1, 1, {{0, 1}, {2, 3}}},           // counts must exceed min_value
      {{0, 0}, 0, 1, {}},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(split_projection_profile(cases[k].profile, cases[k].min_value, cases[k].min_gap), cases[k].expected);
  }
}

TEST(RecursiveXyCut, OrdersStripsThenBands) {
  struct Case {
    const char* what;
    std::vector<BBox> boxes;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"one empty pixel column makes two strips", {{11, 0, 20, 5}, {0, 10, 10, 15}}, {1, 0}},
      {"touching boxes share a strip, read by min y", {{10, 10, 20, 15}, {0, 0, 10, 5}}, {1, 0}},
      {"equal min y in one strip keeps min x order", {{5, 0, 20, 5}, {0, 0, 10, 5}}, {1, 0}},
      {"two columns of three paragraphs",
       {{0, 0, 90, 40}, {110, 0, 200, 40}, {0, 50, 90, 90}, {110, 50, 200, 90}, {0, 100, 90, 140},
        {110, 100, 200, 140}},
       {0, 2, 4, 1, 3, 5}},
      {"full-width title above two columns",
       {{110, 50, 200, 120}, {0, 50, 90, 90}, {0, 0, 200, 30}, {0, 100, 90, 140}, {110, 125, 200, 140}},
       {2, 1, 3, 0, 4}},
      {"boxes with no positive extent come back by min x", {{-3, 0, 0, 0}, {-9, 5, -1, 0}}, {1, 0}},
      {"zero-width box inside a strip is kept", {{0, 0, 10, 10}, {5, 20, 5, 30}, {0, 40, 10, 50}}, {0, 1, 2}},
      {"zero-width box in a gap is left out", {{0, 0, 10, 10}, {15, 0, 15, 10}, {20, 0, 30, 10}}, {0, 2}},
      {"coarse bins (size 3) merge a one-pixel gap", {{0, 5, 3000, 10}, {3001, 0, 10000, 5}}, {1, 0}},
      {"coarse bins keep a gap of a whole bin", {{0, 5, 3000, 10}, {3004, 0, 10000, 5}}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cut_all(c.boxes), c.expected);
  }
}

// Boxes reaching off the page to the left or top belong to the first strip or band
// instead of falling out of the order.
TEST(RecursiveXyCut, NegativeCoordinatesCountAsZero) {
  // Left strip: box 0 (min x -30) above box 1; right strip: box 2. |min x| = 30 would
  // have put box 0 into the right strip.
  EXPECT_EQ(cut_all({{-30, 0, 10, 10}, {0, 20, 10, 30}, {25, 0, 40, 30}}), (std::vector<int>{0, 1, 2}));
  // Two bands in one strip; box 0 starts above the page and must still be read first.
  EXPECT_EQ(cut_all({{0, -5, 10, 10}, {0, 20, 10, 30}, {20, 40, 30, 50}}), (std::vector<int>{0, 1, 2}));
}

TEST(RecursiveXyCut, HugeCoordinatesDoNotOverflow) {
  EXPECT_EQ(cut_all({{INT_MAX - 100, 0, INT_MAX - 1, 10}, {0, 0, 1000, 10}}), (std::vector<int>{1, 0}));
  EXPECT_EQ(cut_all({{0, INT_MAX - 10, 10, INT_MAX}, {0, 0, 10, 10}, {20, 0, 30, INT_MAX}}),
            (std::vector<int>{1, 0, 2}));
}

TEST(RecursiveXyCut, DepthCapReturnsIndicesInGivenOrder) {
  // With gap 0 every occupied bin is its own band; both boxes start in the first, so each
  // level recurses on the same pair until the depth cap.
  const std::vector<BBox> boxes{{0, 0, 10, 10}, {0, 0, 10, 5}};
  std::vector<int> out;
  recursive_xy_cut(boxes, {1, 0}, out, 0);
  EXPECT_EQ(out, (std::vector<int>{1, 0}));
}

TEST(RecursiveXyCut, SubsetOfIndicesWithoutRepeats) {
  std::mt19937 rng(7);
  for (int page = 0; page < 200; ++page) {
    std::uniform_int_distribution<int> count(0, 120), coord(-50, 3000), size(0, 400);
    std::vector<BBox> boxes(static_cast<size_t>(count(rng)));
    for (auto& b : boxes) {
      b[0] = coord(rng);
      b[1] = coord(rng);
      b[2] = b[0] + size(rng);
      b[3] = b[1] + size(rng) / 4;
    }
    std::vector<int> indices;
    for (int i = 0; i < static_cast<int>(boxes.size()); ++i)
      if (i % 3 != 1) indices.push_back(i);
    std::vector<int> out;
    recursive_xy_cut(boxes, indices, out, 1 + page % 3);
    std::vector<int> sorted_out = out;
    std::sort(sorted_out.begin(), sorted_out.end());
    ASSERT_TRUE(std::adjacent_find(sorted_out.begin(), sorted_out.end()) == sorted_out.end());
    ASSERT_TRUE(std::includes(indices.begin(), indices.end(), sorted_out.begin(), sorted_out.end()));
  }
}

}  // namespace
}  // namespace norva_ocr::layout
