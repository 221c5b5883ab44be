/*
 * Exercises each kernel of HostKernels on the host queue: image decoding, resize-normalise with
 * and without letterboxing, warping of crops, thresholding, DB post-processing, argmax, region
 * preprocessing and the capability report. Each test builds small OpenCV matrices, wraps them as
 * ImageViews, runs one kernel and compares its float planes with norm_value, which recomputes the
 * expected value of a byte in a given plane. Inputs are mostly uniform colours, so a resized pixel
 * equals its source byte whatever the interpolation. Output buffers are prefilled with sentinels
 * such as -99 or -7, so any entry a kernel leaves unwritten shows up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/norm_presets.hpp"
#include "cpu/host_device.hpp"
#include "cpu/host_kernels.hpp"
#include "support/log_lines.hpp"

namespace norva_ocr::cpu {
namespace {

class HostKernelsTest : public testing::Test {
 protected:
  HostKernels k;
  HostDeviceQueue q;
};

// Value a byte takes in plane p under the given normalisation.
float norm_value(const backend::NormParams& n, int p, int byte) {
  // Applies the same affine map the kernels are expected to use, so expectations follow the
  // preset's constants instead of hard-coded floats; with a zero mean and a unit inv_std it
  // reduces to byte * inv_scale.
  return (byte * n.inv_scale - n.mean[p]) * n.inv_std[p];
}

TEST_F(HostKernelsTest, DecodeImageKeepsItsMatrixUntilTheNextDecode) {
  // Bytes that no decoder accepts must yield a null 0 x 0 view rather than an error.
  const std::string junk = "no image here";
  backend::ImageView v =
      k.decode_image(reinterpret_cast<const uint8_t*>(junk.data()), junk.size(), q);
  EXPECT_EQ(v.data, nullptr);
  EXPECT_EQ(v.rows, 0);
  EXPECT_EQ(v.cols, 0);

  std::vector<uint8_t> jpeg;
  // A 30 x 70 three-channel JPEG in uniform grey 90, so only the geometry of the decoded view is
  // checked.
  ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(30, 70, CV_8UC3, cv::Scalar::all(90)), jpeg));
  v = k.decode_image(jpeg.data(), jpeg.size(), q);
  ASSERT_NE(v.data, nullptr);
  EXPECT_EQ(v.kind, backend::kHost);
  EXPECT_EQ(v.rows, 30);
  EXPECT_EQ(v.cols, 70);
  // 210 is 70 columns times 3 bytes, so the decoded matrix is tightly packed with no row padding.
  EXPECT_EQ(v.row_bytes, 210u);
}

TEST_F(HostKernelsTest, ResizeNormalizeWritesPlanesInTheRequestedOrder) {
  cv::Mat img(8, 8, CV_8UC3, cv::Scalar(10, 120, 240));  // B, G, R
  // Order 0 keeps the matrix's B, G, R byte order; order 1 swaps the outer planes, so plane 0
  // reads 240 (red) and plane 2 reads 10. Green stays in plane 1 either way.
  for (int order : {0, 1}) {
    backend::NormParams n = backend::imagenet_norm(order);
    // Three 4 x 4 planes stored one after another: plane p starts at p * 16.
    std::vector<float> dst(3 * 4 * 4, -99.0f);
    k.resize_normalize(image_view_from_mat(img), dst.data(), 4, 4, n, q);
    const int bytes_of_plane[3] = {order == 1 ? 240 : 10, 120, order == 1 ? 10 : 240};
    for (int p = 0; p < 3; ++p)
      for (int i = 0; i < 16; ++i)
        ASSERT_NEAR(dst[p * 16 + i], norm_value(n, p, bytes_of_plane[p]), 1e-4) << order;
  }
}

// A 2:1 page in a square 64 x 64 target: the width scales to 64 and the height to 32, so rows 0 to
// 31 hold content and rows 32 to 63 are padding.
TEST_F(HostKernelsTest, LetterboxPadsBelowWithNormalisedZeroPixels) {
  cv::Mat img(50, 100, CV_8UC3, cv::Scalar::all(255));
  backend::NormParams n = backend::imagenet_norm(0);
  n.letterbox = true;
  std::vector<float> dst(3 * 64 * 64, -99.0f);
  k.resize_normalize(image_view_from_mat(img), dst.data(), 64, 64, n, q);
  for (int p = 0; p < 3; ++p) {
    const float* plane = dst.data() + p * 64 * 64;
    EXPECT_NEAR(plane[31 * 64 + 63], norm_value(n, p, 255), 1e-4);  // content: 64 x 32
    // Padding is the normalised value of byte 0, not a raw 0.0, so it reads as black after
    // normalisation.
    EXPECT_NEAR(plane[32 * 64 + 0], norm_value(n, p, 0), 1e-4);     // padding below
    EXPECT_NEAR(plane[63 * 64 + 63], norm_value(n, p, 0), 1e-4);
  }
}

TEST_F(HostKernelsTest, WarpCropsZeroFillsBeyondEachCropWidth) {
  cv::Mat img(100, 600, CV_8UC3, cv::Scalar::all(200));
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::vector<float> matrices;
  for (int i = 0; i < 3; ++i) matrices.insert(matrices.end(), identity, identity + 9);
  // Three identity warps differ only in crop width: 10 keeps columns 0 to 9, 500 exceeds the 320
  // output columns, and 0 leaves nothing to sample.
  const int widths[3] = {10, 500, 0};
  const int h = 48, w = 320;
  backend::NormParams n;  // byte / 255
  // Crop c starts at c * 3 * h * w and plane p within it at p * h * w, the indexing used below.
  std::vector<float> dst(3 * 3 * h * w, -1.0f);
  k.warp_crops(image_view_from_mat(img), matrices.data(), widths, dst.data(), 3, h, w, n, q);

  // Under the default parameters, grey 200 becomes 200 / 255, about 0.784.
  const float v = 200.0f / 255.0f;
  for (int p = 0; p < 3; ++p) {
    const float* c0 = dst.data() + p * h * w;
    const float* c1 = dst.data() + 3 * h * w + p * h * w;
    EXPECT_NEAR(c0[5 * w + 9], v, 1e-5);
    // Column 10 is the first one past crop 0's width of 10, so it must be zero.
    EXPECT_EQ(c0[5 * w + 10], 0.0f);
    EXPECT_EQ(c0[47 * w + 319], 0.0f);
    EXPECT_NEAR(c1[47 * w + 319], v, 1e-5);  // cut to 320 columns
  }
  const float* c2 = dst.data() + 2 * 3 * h * w;
  for (int i = 0; i < 3 * h * w; ++i) ASSERT_EQ(c2[i], 0.0f);  // width 0: all zero
}

// The warp reads a crop's own region of the page: a page past the remap limit of 32767 pixels
// a side, and a crop that reaches along it, read as any other.
TEST_F(HostKernelsTest, WarpCropsReadPagesPastTheRemapLimit) {
  cv::Mat img(60, 40000, CV_8UC3, cv::Scalar::all(200));
  cv::rectangle(img, cv::Rect(39000, 0, 1000, 60), cv::Scalar::all(50), cv::FILLED);
  // A 100-column crop at x 38950, and one squeezing the whole page into 100 columns.
  const float matrices[18] = {1, 0, 38950, 0, 1, 0, 0, 0, 1, 400, 0, 0, 0, 1, 0, 0, 0, 1};
  const int widths[2] = {100, 100};
  const int h = 48, w = 100;
  backend::NormParams n;  // byte / 255
  std::vector<float> dst(2 * 3 * h * w, -1.0f);
  // The matrices map output coordinates to page coordinates. Crop 0 shifts x by 38950, so column
  // 10 reads page column 38960 (grey 200) and column 90 reads 39040 (the darker band). Crop 1
  // scales x by 400, so column 50 reads 20000 and column 99 reads 39600.
  k.warp_crops(image_view_from_mat(img), matrices, widths, dst.data(), 2, h, w, n, q);
  for (int p = 0; p < 3; ++p) {
    const float* near = dst.data() + p * h * w;
    const float* whole = dst.data() + 3 * h * w + p * h * w;
    EXPECT_NEAR(near[10 * w + 10], 200.0f / 255.0f, 1e-5);
    EXPECT_NEAR(near[10 * w + 90], 50.0f / 255.0f, 1e-5);
    EXPECT_NEAR(whole[10 * w + 50], 200.0f / 255.0f, 1e-5);
    EXPECT_NEAR(whole[10 * w + 99], 50.0f / 255.0f, 1e-5);
  }
}

TEST_F(HostKernelsTest, ThresholdIsStrictlyGreater) {
  // The threshold is 0.3, so the exact 0.3 values must stay 0 and only 0.30001 and 0.9 become 255.
  const float prob[6] = {0.1f, 0.3f, 0.30001f, 0.9f, 0.3f, 0.0f};
  uint8_t mask[6];
  // The three counts multiply to the six values, so the whole array is covered.
  k.threshold(prob, mask, 3, 1, 2, 0.3f, q);
  const uint8_t want[6] = {0, 0, 255, 255, 0, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(mask[i], want[i]) << i;
}

TEST_F(HostKernelsTest, DbPostprocessOrientedAndAxisAligned) {
  const int w = 200, h = 120;
  cv::Mat prob(h, w, CV_32F, cv::Scalar(0));
  // A 120 x 24 rectangle tilted 15 degrees and filled with 0.95, then turned into a 0/255 bitmap
  // above 0.3, gives exactly one component.
  cv::RotatedRect rr(cv::Point2f(100, 60), cv::Size2f(120, 24), 15);
  cv::Point2f pts[4];
  rr.points(pts);
  std::vector<cv::Point> poly(pts, pts + 4);
  cv::fillConvexPoly(prob, poly, cv::Scalar(0.95));
  cv::Mat bitmap;
  cv::compare(prob, 0.3, bitmap, cv::CMP_GT);

  backend::DbPostParams params;
  auto oriented = k.db_postprocess(prob.ptr<float>(), bitmap.data, w, h, params, q);
  ASSERT_EQ(oriented.size(), 1u);
  EXPECT_NE(oriented[0][0][1], oriented[0][1][1]);  // tilted top edge

  // With oriented off, the box must be axis-aligned, with corners in the order top-left,
  // top-right, bottom-right, bottom-left, as the equalities below check.
  params.oriented = false;
  auto upright = k.db_postprocess(prob.ptr<float>(), bitmap.data, w, h, params, q);
  ASSERT_EQ(upright.size(), 1u);
  const Box& b = upright[0];
  EXPECT_EQ(b[0][1], b[1][1]);
  EXPECT_EQ(b[2][1], b[3][1]);
  EXPECT_EQ(b[0][0], b[3][0]);
  EXPECT_EQ(b[1][0], b[2][0]);
  EXPECT_LT(b[0][0], b[1][0]);
  EXPECT_LT(b[0][1], b[3][1]);
  // db_postprocess must not modify the bitmap: its non-zero count still matches a fresh threshold
  // of prob.
  EXPECT_EQ(cv::countNonZero(bitmap), cv::countNonZero(prob > 0.3));  // input untouched
}

TEST_F(HostKernelsTest, DbPostprocessRefusesParametersItCannotHonour) {
  cv::Mat prob(32, 32, CV_32F, cv::Scalar(0.9));
  cv::Mat bitmap(32, 32, CV_8U, cv::Scalar(255));
  struct Case {
    float min_expand, max_expand;
    int32_t max_components;
    const char* named;
  } cases[] = {
      {2.5f, 24.0f, 3000, "DbPostParams::min_expand/max_expand"},
      {3.0f, 24.0f, 3000, "DbPostParams::min_expand/max_expand"},
      {2.0f, 20.0f, 3000, "DbPostParams::min_expand/max_expand"},
      {2.0f, 24.0f, 2000, "DbPostParams::max_components"},
  };
  // Each case moves either min_expand/max_expand or max_components away from the 2.0, 24.0 and
  // 3000 the other cases keep. Each must yield no boxes and exactly one error line naming the
  // operation and the parameter it refused.
  for (const Case& c : cases) {
    backend::DbPostParams p;
    p.min_expand = c.min_expand;
    p.max_expand = c.max_expand;
    p.max_components = c.max_components;
    testing::internal::CaptureStderr();
    auto boxes = k.db_postprocess(prob.ptr<float>(), bitmap.data, 32, 32, p, q);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(boxes.empty());
    const auto lines = norva_ocr::testing_support::parse_log_lines(err);
    ASSERT_EQ(lines.size(), 1u) << err;
    EXPECT_EQ(lines[0].level, "error");
    // rfind with position 0 matches only at the start, so this is a prefix check on the message.
    EXPECT_EQ(lines[0].msg.rfind("kernel REFUSED: this backend cannot honour a parameter", 0), 0u) << err;
    EXPECT_EQ(lines[0].fields.value("operation", ""), "HostKernels::db_postprocess");
    EXPECT_EQ(lines[0].fields.value("parameter", ""), c.named);
  }
}

TEST_F(HostKernelsTest, ArgmaxTakesTheFirstMaximum) {
  const float logits[8] = {0.1f, 0.7f, 0.7f, 0.2f, 0.9f, 0.0f, 0.9f, 0.9f};
  int idx[2];
  float val[2];
  // Two rows of four logits. Row 0 ties 0.7 at indices 1 and 2 and must report 1; row 1 holds 0.9
  // at 0, 2 and 3 and must report 0.
  k.argmax(logits, idx, val, 1, 2, 4, q);
  EXPECT_EQ(idx[0], 1);
  EXPECT_FLOAT_EQ(val[0], 0.7f);
  EXPECT_EQ(idx[1], 0);
  EXPECT_FLOAT_EQ(val[1], 0.9f);

  int idx1[4];
  float val1[4];
  const float single[4] = {3, -1, 5, 2};
  // Four rows of a single class each: every index is 0 and every value is the logit itself.
  k.argmax(single, idx1, val1, 2, 2, 1, q);
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(idx1[r], 0);
    EXPECT_EQ(val1[r], single[r]);
  }
}

TEST_F(HostKernelsTest, PreprocessRegionOutsideTheImageWritesNothing) {
  cv::Mat img(100, 100, CV_8UC3, cv::Scalar::all(128));
  std::vector<float> dst(3 * 800 * 800, -7.0f);
  // The regions start at the right edge, end at the top-left corner, have zero width, or have an x
  // + w beyond the int32 range. None of them overlaps the image, so none may write dst[0].
  const backend::Rect outside[] = {{100, 0, 10, 10}, {-20, -20, 20, 20}, {10, 10, 0, 5},
                                   {2000000000, 5, 2000000000, 5}};
  for (const backend::Rect& r : outside)
    for (auto kind : {backend::kPreprocLayout, backend::kPreprocOrientation,
                      backend::kPreprocTable, backend::kPreprocTableRgb}) {
      k.preprocess_region(image_view_from_mat(img), r, kind, dst.data(), q);
      ASSERT_EQ(dst[0], -7.0f);
    }
  // An unknown PreprocKind value writes nothing either.
  k.preprocess_region(image_view_from_mat(img), {0, 0, 50, 50}, backend::PreprocKind(9),
                      dst.data(), q);
  EXPECT_EQ(dst[0], -7.0f);
}

// Left half black, right half white: a region reaching past the left edge must be cut at
// the edge, not shifted into the white half.
TEST_F(HostKernelsTest, PreprocessRegionIntersectsWithTheImage) {
  cv::Mat img(100, 100, CV_8UC3, cv::Scalar::all(0));
  img(cv::Rect(50, 0, 50, 100)).setTo(cv::Scalar::all(255));
  std::vector<float> dst(3 * 800 * 800, -7.0f);
  // The region clips to the black left 50 x 50, so every value, content and padding alike, must be
  // 0.0; a region shifted instead of clipped would bring in white, which reads as 1.0.
  k.preprocess_region(image_view_from_mat(img), {-50, -10, 100, 60}, backend::kPreprocLayout,
                      dst.data(), q);
  for (size_t i = 0; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0.0f) << i;
}

TEST_F(HostKernelsTest, PreprocessRegionKindsSizeAndNormalise) {
  cv::Mat img(300, 600, CV_8UC3, cv::Scalar(10, 120, 240));
  const backend::ImageView v = image_view_from_mat(img);

  std::vector<float> layout(3 * 800 * 800);
  // The layout input is 800 x 800 per plane (640000 floats), and its last pixel still holds
  // content, so a 2:1 region is stretched, not letterboxed.
  k.preprocess_region(v, {0, 0, 600, 300}, backend::kPreprocLayout, layout.data(), q);
  EXPECT_NEAR(layout[0], 10 / 255.0f, 1e-6);  // plane 0 from B
  EXPECT_NEAR(layout[2 * 640000 + 639999], 240 / 255.0f, 1e-6);

  std::vector<float> orient(3 * 224 * 224);
  // Orientation input is 224 x 224 with the BGR ImageNet preset, and its last pixel is content.
  k.preprocess_region(v, {0, 0, 600, 300}, backend::kPreprocOrientation, orient.data(), q);
  const backend::NormParams bgr = backend::imagenet_norm(0);
  for (int p = 0; p < 3; ++p)
    EXPECT_NEAR(orient[p * 224 * 224 + 224 * 224 - 1], norm_value(bgr, p, p == 0 ? 10 : p == 1 ? 120 : 240),
                1e-4);

  // A 2:1 region fills the top half of the table input; the bottom half is padding.
  for (auto kind : {backend::kPreprocTable, backend::kPreprocTableRgb}) {
    const backend::NormParams n = backend::imagenet_norm(kind == backend::kPreprocTableRgb ? 1 : 0);
    std::vector<float> table(3 * 488 * 488);
    k.preprocess_region(v, {0, 0, 488, 244}, kind, table.data(), q);
    const int first = kind == backend::kPreprocTableRgb ? 240 : 10;
    EXPECT_NEAR(table[0], norm_value(n, 0, first), 1e-4);
    EXPECT_NEAR(table[243 * 488 + 487], norm_value(n, 0, first), 1e-4);
    EXPECT_NEAR(table[244 * 488], norm_value(n, 0, 0), 1e-4);
    EXPECT_NEAR(table[2 * 488 * 488 + 487 * 488 + 487], norm_value(n, 2, 0), 1e-4);
  }
}

TEST_F(HostKernelsTest, CapsDescribeTheHost) {
  backend::KernelCaps c = k.caps();
  EXPECT_EQ(c.kind, backend::kHost);
  // Pins the capability flags position by position, so any change in their order or values fails
  // here.
  for (int i = 0; i < 14; ++i) EXPECT_TRUE(c.flags[i]) << i;
  EXPECT_FALSE(c.flags[14]);
  EXPECT_TRUE(c.flags[15]);
  EXPECT_FALSE(c.flags[16]);
}

}  // namespace
}  // namespace norva_ocr::cpu
