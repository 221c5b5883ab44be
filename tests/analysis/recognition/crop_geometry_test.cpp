/*
 * Checks how a line box becomes a recognizer crop. box_crop_width picks the crop width from the
 * box's reading direction, scales it to the crop height and clamps it. quad_homography fills a
 * CropGeometry matrix that maps crop pixels back onto the box's corners. A local helper applies
 * that matrix as a projective map so the tests can check where crop points land.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "analysis/recognition/crop_geometry.hpp"

namespace norva_ocr::recognition {
namespace {

// Upright box of the given size with its top-left corner at (x, y).
Box rect_box(int x, int y, int w, int h) { return Box{{{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}}; }

struct WidthCase {
  const char* name;
  Box box;
  int expected;
};

TEST(BoxCropWidth, FollowsTextDirectionAndLimits) {
  constexpr int32_t kBig = std::numeric_limits<int32_t>::max();
  // At height 48 the width is the reading length over the thickness times 48, rounded up: 200x20
  // gives 10*48 = 480 and 20x25 gives 38.4 -> 39. From a height/width ratio of 1.5 the box reads
  // rotated, so 20x30 gives 30/20*48 = 72. Results stay between 32 and 4000.
  const WidthCase cases[] = {
      {"horizontal 200x20", rect_box(0, 0, 200, 20), 480},
      {"20x25 is not vertical", rect_box(5, 5, 20, 25), 39},
      {"20x30 is vertical at exactly 1.5", rect_box(5, 5, 20, 30), 72},
      {"20x10", rect_box(0, 0, 20, 10), 96},
      {"5x60 tall", rect_box(0, 0, 5, 60), 576},
      {"zero left edge gives 1, then 32", Box{{{0, 0}, {50, 0}, {50, 0}, {0, 0}}}, 32},
      {"ratio 200 capped at 4000", rect_box(0, 0, 2000, 10), 4000},
      {"degenerate huge box stays in range", Box{{{-kBig, 0}, {kBig, 0}, {kBig, 1}, {-kBig, 1}}}, 4000},
      {"all corners equal", rect_box(7, 7, 0, 0), 32},
  };
  for (const auto& c : cases) EXPECT_EQ(box_crop_width(c.box, 48), c.expected) << c.name;
}

TEST(BoxCropWidth, ScalesWithHeight) {
  // At height 80 the 200x20 box gives 10*80 = 800; a height of 0 falls to the floor of 32.
  EXPECT_EQ(box_crop_width(rect_box(0, 0, 200, 20), 80), 800);
  EXPECT_EQ(box_crop_width(rect_box(0, 0, 200, 20), 0), 32);
}

// Maps crop point (x, y) through the 3x3 matrix, dividing by the third row as a projective map
// requires.
void apply(const CropGeometry& g, double x, double y, double& u, double& v) {
  const double w = g.m[6] * x + g.m[7] * y + g.m[8];
  u = (g.m[0] * x + g.m[1] * y + g.m[2]) / w;
  v = (g.m[3] * x + g.m[4] * y + g.m[5]) / w;
}

TEST(QuadHomography, AxisParallelBoxIsTranslation) {
  const float dst[8] = {0, 0, 100, 0, 100, 24, 0, 24};
  const float src[8] = {10, 20, 110, 20, 110, 44, 10, 44};
  CropGeometry g;
  g.width = 77;
  g.vertical = true;
  quad_homography(dst, src, g);
  const float expected[9] = {1, 0, 10, 0, 1, 20, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(g.m[i], expected[i], 1e-5) << "m[" << i << "]";
  EXPECT_EQ(g.width, 77);  // left as the caller set them
  EXPECT_TRUE(g.vertical);
}

TEST(QuadHomography, MapsCropCornersOntoSkewedQuad) {
  // A tall box read rotated: source corners start at p3 (bottom-left).
  const float dst[8] = {0, 0, 180, 0, 180, 48, 0, 48};
  const float src[8] = {13, 171, 17, 22, 58, 25, 51, 168};
  CropGeometry g;
  quad_homography(dst, src, g);
  // The matrix comes out scaled so that its last entry is exactly 1.
  EXPECT_EQ(g.m[8], 1.0f);
  for (int i = 0; i < 4; ++i) {
    double u = 0, v = 0;
    apply(g, dst[2 * i], dst[2 * i + 1], u, v);
    EXPECT_NEAR(u, src[2 * i], 1e-3) << "corner " << i;
    EXPECT_NEAR(v, src[2 * i + 1], 1e-3) << "corner " << i;
  }
  double u = 0, v = 0;  // the crop centre lands inside the quad
  apply(g, 90, 24, u, v);
  EXPECT_GT(u, 15);
  EXPECT_LT(u, 55);
  EXPECT_GT(v, 22);
  EXPECT_LT(v, 171);
}

TEST(QuadHomography, BoxCollapsedToAPointReadsThatPoint) {
  const float dst[8] = {0, 0, 32, 0, 32, 48, 0, 48};
  const float src[8] = {5, 7, 5, 7, 5, 7, 5, 7};
  CropGeometry g;
  quad_homography(dst, src, g);
  for (float v : g.m) EXPECT_TRUE(std::isfinite(v));
  double u = 0, v = 0;
  apply(g, 16, 24, u, v);
  EXPECT_NEAR(u, 5, 1e-4);
  EXPECT_NEAR(v, 7, 1e-4);
}

}  // namespace
}  // namespace norva_ocr::recognition
