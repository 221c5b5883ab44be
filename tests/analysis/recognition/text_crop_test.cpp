#include "analysis/recognition/text_crop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "analysis/recognition/crop_geometry.hpp"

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

// A page whose blue tells x (in steps of 272 pixels, up to 69632) and green y (in steps of 256):
// smooth enough that bilinear sampling is exact to a level, and a crop read from the wrong
// place shows.
cv::Mat position_page(int rows, int cols) {
  cv::Mat page(rows, cols, CV_8UC3);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) page.at<cv::Vec3b>(y, x) = cv::Vec3b(uint8_t(x / 272), uint8_t(y / 256), 90);
  return page;
}

// The crop of `box` `width` wide sampled pixel by pixel: each crop pixel at the page point the
// box's homography maps it to, bilinear, edges replicated.
cv::Mat reference_crop(const cv::Mat& page, const Box& box, int height, int width) {
  const float left = std::hypot(float(box[3][0] - box[0][0]), float(box[3][1] - box[0][1]));
  const float top = std::hypot(float(box[1][0] - box[0][0]), float(box[1][1] - box[0][1]));
  const std::array<int, 4> order = left >= 1.5f * top ? std::array<int, 4>{3, 0, 1, 2} : std::array<int, 4>{0, 1, 2, 3};
  const float w = float(width), h = float(height);
  const float dst[8] = {0, 0, w, 0, w, h, 0, h};
  float src[8];
  for (int i = 0; i < 4; ++i) {
    src[2 * i] = float(box[size_t(order[size_t(i)])][0]);
    src[2 * i + 1] = float(box[size_t(order[size_t(i)])][1]);
  }
  CropGeometry g;
  quad_homography(dst, src, g);
  const auto at = [&](int x, int y) {
    return page.at<cv::Vec3b>(std::clamp(y, 0, page.rows - 1), std::clamp(x, 0, page.cols - 1));
  };
  cv::Mat crop(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double den = double(g.m[6]) * x + double(g.m[7]) * y + g.m[8];
      const double px = (double(g.m[0]) * x + double(g.m[1]) * y + g.m[2]) / den;
      const double py = (double(g.m[3]) * x + double(g.m[4]) * y + g.m[5]) / den;
      const int x0 = int(std::floor(px)), y0 = int(std::floor(py));
      const double ax = px - x0, ay = py - y0;
      for (int c = 0; c < 3; ++c) {
        const double v = (1 - ay) * ((1 - ax) * at(x0, y0)[c] + ax * at(x0 + 1, y0)[c]) +
                         ay * ((1 - ax) * at(x0, y0 + 1)[c] + ax * at(x0 + 1, y0 + 1)[c]);
        crop.at<cv::Vec3b>(y, x)[c] = cv::saturate_cast<uint8_t>(v);
      }
    }
  return crop;
}

// The remap behind the warp refuses 32767 pixels a side or more. Lines up to and past that,
// straight, slanted, turned and standing, read what a warp without that limit would.
TEST(WarpTextCrop, LinesPastTheRemapLimitReadTheirWholeBox) {
  const cv::Mat wide = position_page(260, 66100);
  const cv::Mat tall = position_page(40100, 40);
  struct Case {
    const char* name;
    const cv::Mat& page;
    Box box;
  };
  const Box longest = box_from_bounds(1000, 20, 66000, 44);
  const Case cases[] = {
      {"32766 long", wide, box_from_bounds(100, 20, 100 + 32766, 44)},
      {"32767 long", wide, box_from_bounds(100, 20, 100 + 32767, 44)},
      {"32768 long", wide, box_from_bounds(100, 20, 100 + 32768, 44)},
      {"65000 long", wide, longest},
      {"65000 long, turned by 180 degrees", wide, rotate_box_180(longest)},
      {"60000 long, rising 200", wide, Box{Point{50, 220}, Point{60050, 20}, Point{60050, 44}, Point{50, 244}}},
      {"40000 tall, standing", tall, box_from_bounds(5, 50, 35, 40050)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat warped;
    const int width = warp_text_crop(c.page, c.box, 48, 4000, warped);
    ASSERT_EQ(warped.size(), cv::Size(width, 48));
    cv::Mat diff;
    cv::absdiff(warped, reference_crop(c.page, c.box, 48, width), diff);
    double worst = 0;
    cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
    EXPECT_LE(worst, 1.0);
    // The crop spans the whole box: its first and last columns read its two ends.
    EXPECT_GT(cv::norm(warped.col(0), warped.col(width - 1), cv::NORM_INF), 100.0);
  }
}

// A box collapsed onto a line 65000 pixels long has no height to read across: its crop is one
// column, and cutting it must not fail on the remap limit either.
TEST(WarpTextCrop, CollapsedBoxPastTheRemapLimitStillCrops) {
  const cv::Mat page(20, 66000, CV_8UC3, cv::Scalar(1, 2, 3));
  for (const Box& box : {Box{Point{0, 10}, Point{65000, 10}, Point{65000, 10}, Point{0, 10}},
                         Box{Point{10, 0}, Point{10, 0}, Point{10, 19}, Point{10, 19}}}) {
    cv::Mat warped;
    ASSERT_EQ(warp_text_crop(page, box, 48, 4000, warped), 1);
    ASSERT_EQ(warped.size(), cv::Size(1, 48));
    EXPECT_TRUE(uniform(warped, {1, 2, 3}));
  }
}

}  // namespace
}  // namespace norva_ocr::recognition
