#include "analysis/formula/ppformulanet/formula_preprocess.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <opencv2/core.hpp>

namespace norva_ocr::formula {
namespace {

float normalised(int v) { return (static_cast<float>(v) * (1.0f / 255.0f) - 0.7931f) / 0.1738f; }

std::vector<float> preprocess(const cv::Mat& crop) {
  std::vector<float> plane(kFormulaPlaneSize, 0.0f);
  formula_preprocess_one(crop.ptr<uint8_t>(), crop.cols, crop.rows, plane.data());
  return plane;
}

float at(const std::vector<float>& plane, int row, int col) {
  return plane[static_cast<size_t>(row) * kFormulaSide + static_cast<size_t>(col)];
}

// First and last row whose first column is not padding.
std::pair<int, int> content_rows(const std::vector<float>& plane, int col = kFormulaSide / 2) {
  int first = -1, last = -1;
  for (int r = 0; r < kFormulaSide; ++r) {
    if (at(plane, r, col) == kFormulaPadValue) continue;
    if (first < 0) first = r;
    last = r;
  }
  return {first, last};
}

TEST(FormulaPreprocess, TargetSizes) {
  const struct {
    int w, h, out_w, out_h;
  } cases[] = {
      {768, 100, 384, 50},   // r = rint(2,949.12) = 2,949
      {100, 768, 50, 384},
      {100, 100, 384, 384},  // a square counts as tall
      {385, 384, 384, 383},  // r = 385: 147,456 / 385 is just above 383
      {10, 5, 384, 192},     // small crops grow
      {1, 1000, 1, 384},     // the short side never drops below 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::formula_target_size(c.w, c.h), std::make_pair(c.out_w, c.out_h))
        << c.w << " x " << c.h;
  }
}

TEST(FormulaPreprocess, CentresTheResizedCropInPadding) {
  // 768 x 100 light crop: 384 x 50, 167 padding rows above and below.
  const auto wide = preprocess(cv::Mat(100, 768, CV_8UC3, cv::Scalar(255, 255, 255)));
  EXPECT_EQ(content_rows(wide), std::make_pair(167, 216));
  EXPECT_NEAR(at(wide, 190, 0), normalised(255), 1e-5);

  // 385 x 384: no padding row above, one below.
  const auto nearly_square = preprocess(cv::Mat(384, 385, CV_8UC3, cv::Scalar(255, 255, 255)));
  EXPECT_EQ(content_rows(nearly_square), std::make_pair(0, 382));

  // A uniform grey crop is used whole (none of it counts as ink): 100 x 50 -> 384 x 192.
  const auto grey = preprocess(cv::Mat(50, 100, CV_8UC3, cv::Scalar(128, 128, 128)));
  EXPECT_EQ(content_rows(grey), std::make_pair(96, 287));
  EXPECT_NEAR(at(grey, 200, 10), normalised(128), 1e-5);

  // Tall crop: padding left and right.
  const auto tall = preprocess(cv::Mat(100, 25, CV_8UC3, cv::Scalar(255, 255, 255)));
  EXPECT_EQ(at(tall, 192, 143), kFormulaPadValue);
  EXPECT_NE(at(tall, 192, 144), kFormulaPadValue);
  EXPECT_NE(at(tall, 192, 239), kFormulaPadValue);
  EXPECT_EQ(at(tall, 192, 240), kFormulaPadValue);
}

TEST(FormulaPreprocess, CropsToTheInk) {
  // A grey bar of 8 x 2 with a light halo on a white crop: the halo (stretched value 214)
  // is no ink, so the working image is the bar alone: 384 x 96, rows 144 .. 239.
  cv::Mat crop(100, 200, CV_8UC3, cv::Scalar(255, 255, 255));
  crop(cv::Rect(49, 29, 10, 4)).setTo(cv::Scalar(230, 230, 230));
  crop(cv::Rect(50, 30, 8, 2)).setTo(cv::Scalar(100, 100, 100));
  const auto plane = preprocess(crop);
  EXPECT_EQ(content_rows(plane, 0), std::make_pair(144, 239));
  EXPECT_NEAR(at(plane, 192, 0), normalised(100), 1e-5);
  EXPECT_NEAR(at(plane, 192, 383), normalised(100), 1e-5);
}

TEST(FormulaPreprocess, ResizesWithFixedPointBicubic) {
  // Rows 1 .. 100 are ink (a black first column, the rest 100); the white top row is cut
  // away, leaving 768 x 100 -> 384 x 50. Halving x, output column 0 weighs inputs 0 .. 4 by
  // the kernel at 0.25, 0.25, 0.75, 1.25, 1.75, so the black column pulls it to 100 x
  // (1 - 0.8671875 / 1.8671875) = 53.6 -> 54; column 1 weighs the black column by the
  // negative lobe at 1.25 (its window of 7 sums to 2.0234375) and overshoots to
  // 100 x (1 + 0.0703125 / 2.0234375) = 103.47 -> 103.
  cv::Mat crop(101, 768, CV_8UC3, cv::Scalar(100, 100, 100));
  crop.row(0).setTo(cv::Scalar(255, 255, 255));
  crop.col(0).rowRange(1, 101).setTo(cv::Scalar(0, 0, 0));
  const auto plane = preprocess(crop);
  EXPECT_EQ(content_rows(plane), std::make_pair(167, 216));
  for (int row : {167, 190, 216}) {
    EXPECT_NEAR(at(plane, row, 0), normalised(54), 1e-5);
    EXPECT_NEAR(at(plane, row, 1), normalised(103), 1e-5);
    EXPECT_NEAR(at(plane, row, 3), normalised(100), 1e-5);
  }
}

TEST(FormulaPreprocess, MixesChannelsToGrey) {
  // Pure blue, green and red crops keep the grey weights 0.114, 0.587, 0.299 after
  // normalisation: a channel at 0 contributes the normalised black.
  const struct {
    cv::Scalar bgr;
    float expected;
  } cases[] = {
      {cv::Scalar(255, 0, 0), 0.114f * normalised(255) + 0.886f * normalised(0)},
      {cv::Scalar(0, 255, 0), 0.587f * normalised(255) + 0.413f * normalised(0)},
      {cv::Scalar(0, 0, 255), 0.299f * normalised(255) + 0.701f * normalised(0)},
  };
  for (const auto& c : cases) {
    const auto plane = preprocess(cv::Mat(40, 40, CV_8UC3, c.bgr));
    EXPECT_NEAR(at(plane, 192, 192), c.expected, 1e-4);
  }
}

TEST(FormulaPreprocess, EmptyCropIsAllPadding) {
  std::vector<float> plane(kFormulaPlaneSize, 0.0f);
  const uint8_t pixel[3] = {0, 0, 0};
  formula_preprocess_one(pixel, 0, 10, plane.data());
  for (float v : plane) ASSERT_EQ(v, kFormulaPadValue);
  std::fill(plane.begin(), plane.end(), 0.0f);
  formula_preprocess_one(pixel, 10, 0, plane.data());
  for (float v : plane) ASSERT_EQ(v, kFormulaPadValue);
}

}  // namespace
}  // namespace norva_ocr::formula
