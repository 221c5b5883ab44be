// Each compute function against its host twin on the same inputs.
//
// Tolerances: threshold_u8, argmax and pack_bgr8_to_rgba do the host twin's arithmetic and
// must match exactly. resize_normalize and warp_crops sample the page texture bilinearly in
// float, while the twins interpolate with OpenCV's fixed-point weights and round to a byte
// before normalising; the warp twin also snaps each source position to 1/32 pixel. So:
// - resize: at most 1 byte step per pixel (rounding gives 0.5, the 11-bit weights the rest),
//   i.e. |diff| <= inv_std / 255;
// - warp: positions may differ by 1/64 pixel per axis, which on random pages (neighbours
//   differing by up to 255) moves a value by up to ~8 byte steps (5.4 seen over 30 random
//   quads); so per pixel |diff| <= 10 byte steps (x 2/255 after normalisation) and, averaged
//   over a crop, at most 1.5 (0.9 seen), which any wrong corner, plane order or offset far
//   exceeds (a swapped plane order alone averages ~85).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "analysis/recognition/crop_geometry.hpp"
#include "apple/apple_test_util.hpp"
#include "apple/kernels/metal_kernels.hpp"
#include "apple/queue/metal_device_queue.hpp"
#include "backend/norm_presets.hpp"
#include "cpu/host_device.hpp"
#include "cpu/host_kernels.hpp"

namespace norva_ocr::apple {
namespace {

using test::as;
using test::device_alloc;
using test::warp_norm;

class AppleKernelTwins : public testing::Test {
 protected:
  MetalKernels metal;
  cpu::HostKernels host;
  MetalDeviceQueue q;
  cpu::HostDeviceQueue hq;
};

TEST_F(AppleKernelTwins, ResizeNormalizeMatchesWithinOneByteStep) {
  struct Case {
    int rows, cols, w, h, order;
  };
  const Case cases[] = {{37, 53, 64, 48, 0}, {101, 7, 32, 96, 1}, {1, 1, 5, 3, 0},
                        {64, 64, 64, 64, 1}, {9, 300, 17, 2, 0},  {48, 31, 200, 150, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " -> " +
                 std::to_string(c.h) + "x" + std::to_string(c.w));
    const cv::Mat page = test::random_page(c.rows, c.cols, c.rows * 31 + c.cols);
    const backend::NormParams n = backend::imagenet_norm(c.order);
    const size_t floats = static_cast<size_t>(c.w) * c.h * 3;
    std::vector<float> want(floats);
    host.resize_normalize(cpu::image_view_from_mat(page), want.data(), c.w, c.h, n, hq);

    test::DevicePage dpage = test::upload(page, q, 3);
    backend::DeviceBuffer dst = device_alloc(floats * sizeof(float));
    metal.resize_normalize(dpage.view, as<float>(dst), c.w, c.h, n, q);
    ASSERT_TRUE(q.sync_ok(0));
    const float* got = as<float>(dst);
    for (size_t i = 0; i < floats; ++i) {
      const int plane = static_cast<int>(i / (static_cast<size_t>(c.w) * c.h));
      ASSERT_NEAR(got[i], want[i], n.inv_std[plane] / 255.0f + 1e-5f) << i;
    }
  }
}

TEST_F(AppleKernelTwins, ResizeIntoContentFillsTheRestWithTheNormalisedZeroPixel) {
  const cv::Mat page = test::random_page(40, 70, 11);
  const backend::NormParams n = backend::imagenet_norm(0);
  const int w = 64, h = 48, cw = 50, ch = 20;
  std::vector<float> want(static_cast<size_t>(cw) * ch * 3);
  host.resize_normalize(cpu::image_view_from_mat(page), want.data(), cw, ch, n, hq);

  test::DevicePage dpage = test::upload(page, q);
  backend::DeviceBuffer dst = device_alloc(static_cast<size_t>(w) * h * 3 * sizeof(float));
  metal.resize_normalize_content(dpage.view, as<float>(dst), w, h, cw, ch, n, q);
  q.synchronize();
  const float* got = as<float>(dst);
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const float v = got[(p * h + y) * w + x];
        if (x < cw && y < ch)
          ASSERT_NEAR(v, want[(p * ch + y) * cw + x], n.inv_std[p] / 255.0f + 1e-5f);
        else
          ASSERT_FLOAT_EQ(v, -n.mean[p] * n.inv_std[p]) << x << "," << y;
      }
}

TEST_F(AppleKernelTwins, WarpCropsMatchesWithinTheSamplingTolerance) {
  const cv::Mat page = test::random_page(61, 97, 21);
  const int h = 16, w = 40;
  // Quadrilaterals on the page (tl, tr, br, bl), crop widths and what they exercise.
  const std::vector<std::array<float, 8>> quads = {
      {5, 5, 45, 5, 45, 21, 5, 21},        // axis-aligned
      {10, 30, 80, 20, 84, 40, 14, 50},    // rotated and skewed
      {-8, -4, 30, -4, 30, 12, -8, 12},    // reaches past the top-left edge
      {60, 40, 120, 45, 118, 70, 58, 66},  // past the bottom-right edge
      {0, 0, 96, 0, 96, 60, 0, 60},        // the whole page
  };
  const std::vector<int> widths = {40, 25, 0, 60, 3};
  const int n = static_cast<int>(quads.size());
  std::vector<float> matrices;
  for (int i = 0; i < n; ++i) {
    const float cw = static_cast<float>(std::max(1, std::min(widths[i], w)));
    const float rect[8] = {0, 0, cw, 0, cw, float(h), 0, float(h)};
    recognition::CropGeometry g;
    recognition::quad_homography(rect, quads[i].data(), g);
    matrices.insert(matrices.end(), g.m, g.m + 9);
  }
  const size_t crop = static_cast<size_t>(h) * w * 3;
  std::vector<float> want(crop * n);
  host.warp_crops(cpu::image_view_from_mat(page), matrices.data(), widths.data(), want.data(), n,
                  h, w, warp_norm(), hq);

  test::DevicePage dpage = test::upload(page, q);
  backend::DeviceBuffer dmats = device_alloc(matrices.size() * sizeof(float));
  backend::DeviceBuffer dwidths = device_alloc(widths.size() * sizeof(int));
  backend::DeviceBuffer dst = device_alloc(crop * n * sizeof(float));
  std::memcpy(dmats.data, matrices.data(), matrices.size() * sizeof(float));
  std::memcpy(dwidths.data, widths.data(), widths.size() * sizeof(int));
  std::fill_n(as<float>(dst), crop * n, 9.0f);
  metal.warp_crops(dpage.view, as<float>(dmats), as<int>(dwidths), as<float>(dst), n, h, w,
                   warp_norm(), q);
  ASSERT_TRUE(q.sync_ok(0));
  const float step = 2.0f / 255.0f;
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE("crop " + std::to_string(i));
    const float* got = as<float>(dst) + crop * i;
    const float* ref = want.data() + crop * i;
    double sum = 0;
    for (size_t k = 0; k < crop; ++k) {
      const int x = static_cast<int>(k % w);
      if (x >= widths[i]) {
        ASSERT_EQ(got[k], 0.0f) << k;  // beyond the crop's width
        continue;
      }
      ASSERT_NEAR(got[k], ref[k], 10 * step) << k;
      sum += std::fabs(got[k] - ref[k]);
    }
    EXPECT_LE(sum / crop, 1.5 * step);
  }
}

TEST_F(AppleKernelTwins, ThresholdMatchesExactly) {
  const int w = 13, h = 7, maps = 2;
  const size_t count = static_cast<size_t>(w) * h * maps;
  std::vector<float> prob(count);
  std::mt19937 rng(5);
  for (size_t i = 0; i < count; ++i) prob[i] = static_cast<float>(rng() % 11) / 10.0f;
  prob[3] = std::numeric_limits<float>::quiet_NaN();
  std::vector<uint8_t> want(count);
  host.threshold(prob.data(), want.data(), w, h, maps, 0.3f, hq);

  backend::DeviceBuffer dprob = device_alloc(count * sizeof(float));
  backend::DeviceBuffer dmask = device_alloc(count);
  std::memcpy(dprob.data, prob.data(), count * sizeof(float));
  metal.threshold(as<float>(dprob), as<uint8_t>(dmask), w, h, maps, 0.3f, q);
  q.synchronize();
  EXPECT_EQ(std::memcmp(dmask.data, want.data(), count), 0);
}

TEST_F(AppleKernelTwins, ArgmaxMatchesExactlyIncludingTiesNansAndDegenerateClassCounts) {
  const int a = 3, b = 5;
  for (int classes : {7, 2, 1, 0, -4}) {
    SCOPED_TRACE("classes " + std::to_string(classes));
    const size_t rows = static_cast<size_t>(a) * b;
    const size_t values_in = rows * std::max(classes, 0);
    std::vector<float> logits(values_in);
    std::mt19937 rng(classes + 10);
    for (float& v : logits) v = static_cast<float>(rng() % 4);  // many ties
    if (values_in > 4) logits[0] = std::numeric_limits<float>::quiet_NaN();
    std::vector<int> want_idx(rows, -1);
    std::vector<float> want_val(rows, -1.0f);
    float unread = 0.0f;  // the host twin wants a pointer even when it reads nothing
    host.argmax(logits.empty() ? &unread : logits.data(), want_idx.data(), want_val.data(), a, b,
                classes, hq);

    backend::DeviceBuffer dlogits = device_alloc(values_in * sizeof(float));
    backend::DeviceBuffer didx = device_alloc(rows * sizeof(int));
    backend::DeviceBuffer dval = device_alloc(rows * sizeof(float));
    if (values_in > 0) std::memcpy(dlogits.data, logits.data(), values_in * sizeof(float));
    std::fill_n(as<int>(didx), rows, -1);
    // With no classes nothing may be read, so no logits are passed at all.
    metal.argmax(values_in > 0 ? as<float>(dlogits) : nullptr, as<int>(didx), as<float>(dval), a,
                 b, classes, q);
    ASSERT_TRUE(q.sync_ok(0));
    EXPECT_EQ(std::memcmp(didx.data, want_idx.data(), rows * sizeof(int)), 0);
    EXPECT_EQ(std::memcmp(dval.data, want_val.data(), rows * sizeof(float)), 0);
  }
}

TEST_F(AppleKernelTwins, DbPostprocessFindsTheHostTwinsOrientedBoxes) {
  const int w = 120, h = 80;
  cv::Mat prob(h, w, CV_32F, cv::Scalar(0.0f));
  cv::rectangle(prob, cv::Rect(10, 10, 50, 12), cv::Scalar(0.9f), cv::FILLED);
  const cv::Point tilted[4] = {{70, 40}, {110, 50}, {106, 64}, {66, 54}};
  cv::fillConvexPoly(prob, tilted, 4, cv::Scalar(0.8f));
  cv::Mat bitmap;
  cv::threshold(prob, bitmap, 0.3, 255, cv::THRESH_BINARY);
  bitmap.convertTo(bitmap, CV_8U);
  backend::DbPostParams params;
  const std::vector<Box> want =
      host.db_postprocess(prob.ptr<float>(), bitmap.data, w, h, params, hq);
  ASSERT_EQ(want.size(), 2u);

  backend::DeviceBuffer dprob = device_alloc(prob.total() * sizeof(float));
  backend::DeviceBuffer dbits = device_alloc(bitmap.total());
  std::memcpy(dprob.data, prob.data, prob.total() * sizeof(float));
  std::memcpy(dbits.data, bitmap.data, bitmap.total());
  EXPECT_EQ(metal.db_postprocess(as<float>(dprob), as<uint8_t>(dbits), w, h, params, q), want);
  EXPECT_EQ(std::memcmp(dbits.data, bitmap.data, bitmap.total()), 0);  // read in place only
}

}  // namespace
}  // namespace norva_ocr::apple
