#include "analysis/recognition/text_crop.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace norva_ocr::recognition {
namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Whether every pixel of `m` is `px`.
bool uniform(const cv::Mat& m, const cv::Vec3b& px) {
  cv::Mat diff;
  cv::absdiff(m, cv::Scalar(px[0], px[1], px[2]), diff);
  return cv::countNonZero(diff.reshape(1)) == 0;
}

// Boxes with corners at or near the int32 limits, on a small page. Each crop keeps the model
// height and a width within its limit; a box wholly outside the page reads only the nearest
// corner's pixel (replicated border).
TEST(WarpTextCrop, CornersAtTheInt32Limits) {
  cv::Mat page(20, 40, CV_8UC3);
  for (int y = 0; y < page.rows; ++y)
    for (int x = 0; x < page.cols; ++x) page.at<cv::Vec3b>(y, x) = cv::Vec3b(uint8_t(x), uint8_t(y), 7);
  struct Case {
    const char* name;
    Box box;
    int width;           // expected crop width, 0 = any within the limit
    bool corner_only;    // every pixel is `corner`
    cv::Vec3b corner;
  };
  const Case cases[] = {
      {"whole int32 plane", box_from_bounds(kMin, kMin, kMax, kMax), 48, false, {}},
      {"one pixel tall, int32 wide", box_from_bounds(0, 0, kMax, 1), 320, false, {}},
      {"past the far corner", box_from_bounds(kMax - 300, kMax - 30, kMax, kMax), 0, true, {39, 19, 7}},
      {"before the near corner", box_from_bounds(kMin, kMin, kMin + 300, kMin + 30), 0, true, {0, 0, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat warped;
    const int width = warp_text_crop(page, c.box, 48, 320, warped);
    ASSERT_GE(width, 1);
    ASSERT_LE(width, 320);
    if (c.width != 0) {
      EXPECT_EQ(width, c.width);
    }
    ASSERT_EQ(warped.size(), cv::Size(width, 48));
    ASSERT_EQ(warped.type(), CV_8UC3);
    if (c.corner_only) {
      EXPECT_TRUE(uniform(warped, c.corner));
    }
  }
}

}  // namespace
}  // namespace norva_ocr::recognition
