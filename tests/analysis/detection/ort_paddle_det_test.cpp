/*
 * Tests the ONNX text detector and its input normalisation on synthetic BGR pages: a model from
 * `test_model` is loaded with resize and DB parameters, `run` turns a page into corner boxes, and
 * `page_dropped` then tells a failed page from a blank one. The checks cover box bounds against
 * the unclip margin, map geometry taken from the engine's output shape, `batch_key` identity,
 * refusal of non-BGR input, a failed load, and environment overrides read at load time. Tests
 * whose effects last for the whole process, the one-time geometry warning and `setenv`, run inside
 * a child under `EXPECT_EXIT`.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <opencv2/imgproc.hpp>

#include "analysis/detection/ort_paddle_det.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"
#include "support/paths.hpp"

namespace norva_ocr::detection {
namespace {

using norva_test::test_model;

// Inclusive axis-aligned bounds of a box, so they compare directly with pixel ranges such as
// 40..199.
struct Span {
  int x0, y0, x1, y1;
};

Span span_of(const Box& b) {
  // Seeded from the first corner, so min and max start from a real point; the box must have at
  // least one corner.
  Span s{b[0][0], b[0][1], b[0][0], b[0][1]};
  for (const Point& p : b) {
    s.x0 = std::min(s.x0, p[0]);
    s.y0 = std::min(s.y0, p[1]);
    s.x1 = std::max(s.x1, p[0]);
    s.y1 = std::max(s.y1, p[1]);
  }
  return s;
}

// Three bars on white paper: black at y 50..70, yellow (no blue) at 100..120, blue at 150..170.
cv::Mat bars_page() {
  // 200 rows by 320 columns, in BGR order: Scalar(0, 255, 255) has blue 0, and Rect(40, 50, 160,
  // 21) fills columns 40..199 and rows 50..70.
  cv::Mat page(200, 320, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::rectangle(page, cv::Rect(40, 50, 160, 21), cv::Scalar(0, 0, 0), cv::FILLED);
  cv::rectangle(page, cv::Rect(40, 100, 200, 21), cv::Scalar(0, 255, 255), cv::FILLED);
  cv::rectangle(page, cv::Rect(40, 150, 200, 21), cv::Scalar(255, 0, 0), cv::FILLED);
  return page;
}

OrtPaddleDet loaded(const std::string& model) {
  OrtPaddleDet det;
  // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with a
  // value; a failed load still hands back a detector.
  EXPECT_TRUE(det.load_model(test_model(model), kDetResizeDefault, DbParams{}));
  return det;
}

// Both the fused and the unfused routes must write planar floats, one plane per channel in the
// image's own order, equal to (byte / 255 - mean) / std.
TEST(DetNormalize, BothRoutesGiveTheFormula) {
  cv::Mat page(37, 45, CV_8UC3);
  cv::randu(page, 0, 256);
  const float mean[3] = {0.485f, 0.456f, 0.406f};
  const float stdv[3] = {0.229f, 0.224f, 0.225f};
  for (bool fused : {false, true}) {
    // Prefilled with -99 so that any entry a route fails to write shows up as a mismatch.
    std::vector<float> planes(3 * page.total(), -99.0f);
    std::vector<cv::Mat> channels;
    detail::normalize_det_planes(page, planes.data(), fused, channels);
    for (int p = 0; p < 3; ++p)
      for (int y = 0; y < page.rows; ++y)
        for (int x = 0; x < page.cols; ++x) {
          const float byte = page.at<cv::Vec3b>(y, x)[p];  // plane p from channel p (B first)
          const float want = (byte / 255.0f - mean[p]) / stdv[p];
          // Planar index, plane-major: p = 1, y = 0, x = 0 gives 1 x 37 x 45 = 1665.
          ASSERT_NEAR(planes[(static_cast<size_t>(p) * page.rows + y) * page.cols + x], want, 1e-5f)
              << "fused=" << fused;
        }
  }
}

TEST(OrtPaddleDet, FindsInkInTheBlueChannelOnly) {
  OrtPaddleDet det = loaded("det_ink.onnx");
  const auto boxes = det.run(bars_page());
  // The black and yellow bars both have blue 0 and are found; the blue bar matches white paper in
  // blue and is not, which gives 2 boxes.
  ASSERT_EQ(boxes.size(), 2u);
  std::vector<Span> spans{span_of(boxes[0]), span_of(boxes[1])};
  // Sorted by top edge, so the checks do not depend on the order in which boxes come back.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.y0 < b.y0; });
  // Each box covers its bar and stays within the unclip margin of it: for a solid bar the
  // offset is ratio x area / perimeter, plus a pixel of rounding.
  const Span bars[2] = {{40, 50, 199, 70}, {40, 100, 239, 120}};
  for (int i = 0; i < 2; ++i) {
    const float w = static_cast<float>(bars[i].x1 - bars[i].x0 + 1);
    const float h = static_cast<float>(bars[i].y1 - bars[i].y0 + 1);
    // Bar 0 is 160 x 21: 3360 / 362 = 9.28, times the unclip ratio; bar 1 is 200 x 21: 4200 / 442
    // = 9.50. The + 2 absorbs truncation and rounding.
    const int margin = static_cast<int>(DbParams{}.unclip_ratio * w * h / (2.0f * (w + h))) + 2;
    EXPECT_LE(spans[i].x0, bars[i].x0);
    EXPECT_LE(spans[i].y0, bars[i].y0);
    EXPECT_GE(spans[i].x1, bars[i].x1);
    EXPECT_GE(spans[i].y1, bars[i].y1);
    EXPECT_GE(spans[i].x0, bars[i].x0 - margin);
    EXPECT_LE(spans[i].y1, bars[i].y1 + margin);
  }
  // Corners run top-left, top-right, bottom-right, bottom-left.
  EXPECT_LT(boxes[0][0][0], boxes[0][1][0]);
  EXPECT_LT(boxes[0][1][1], boxes[0][2][1]);
}

TEST(OrtPaddleDet, MapGeometryFromTheOutputShape) {
  // A 1-D output of h x w floats is read as the requested map.
  OrtPaddleDet flat = loaded("det_flat.onnx");
  // Two boxes here show that the flat output was reshaped to the requested map and not rejected.
  EXPECT_EQ(flat.run(bars_page()).size(), 2u);

  // A half-size map is used as it is, and said once per process.
  EXPECT_EXIT(norva_test::in_child([] {
                OrtPaddleDet half = loaded("det_half.onnx");
                std::vector<Box> boxes;
                const std::string first = norva_test::capture_stderr([&] { boxes = half.run(bars_page()); });
                const std::string again = norva_test::capture_stderr([&] { half.run(bars_page()); });
                const std::vector<std::string> want = {
                    "warn: detection: the engine's output geometry differs from the requested input; using the "
                    "ENGINE's (this provider is not honouring the dynamic input shape) output=96x160 requested=192x320"};
                if (norva_ocr::testing_support::log_rows(first, {"output", "requested"}) != want)
                  return "no geometry line: " + first;
                if (again.find("output geometry") != std::string::npos) return std::string("geometry line repeated");
                if (boxes.size() != 2) return "found " + std::to_string(boxes.size()) + " boxes";
                for (const Box& b : boxes) {
                  const Span s = span_of(b);
                  // Even with a 96x160 map, the boxes are scaled back to page pixels and must
                  // cover columns 40..199, the extent of the shorter bar.
                  if (s.x0 > 40 || s.x1 < 199) return std::string("box does not cover its bar");
                }
                return std::string();
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST(OrtPaddleDet, UnusableOutputDropsThePage) {
  OrtPaddleDet det = loaded("det_empty.onnx");
  // Prefilled with one box, so an empty result proves that `run` replaced it.
  std::vector<Box> boxes{Box{}};
  const std::string err = norva_test::capture_stderr([&] { boxes = det.run(bars_page()); });
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(det.page_dropped());  // the empty list is not a blank page
  EXPECT_EQ(norva_ocr::testing_support::log_rows(err, {"map_h", "map_w"}),
            std::vector<std::string>{"error: detection: the engine returned an unusable output shape; dropping this "
                                     "page rather than decoding garbage map_h=0 map_w=0"});

  OrtPaddleDet ink = loaded("det_ink.onnx");
  // An all-white page has no ink, so the result is empty without the page counting as dropped.
  EXPECT_TRUE(ink.run(cv::Mat(200, 320, CV_8UC3, cv::Scalar::all(255))).empty());
  EXPECT_FALSE(ink.page_dropped());  // a blank page is read and has no text
}

TEST(OrtPaddleDet, RefusesPagesThatAreNotBgrAndSurvivesFailedLoad) {
  OrtPaddleDet det = loaded("det_ink.onnx");
  try {
    // A one-channel page fails the type check inside `run` with a `cv::Exception` whose text names
    // the check.
    det.run(cv::Mat(10, 10, CV_8UC1));
    FAIL() << "a one-channel page was accepted";
  } catch (const cv::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("img.type() == CV_8UC3"), std::string::npos);
  }
  EXPECT_THROW(det.run(cv::Mat()), cv::Exception);
  EXPECT_THROW(det.run(cv::Mat(0, 0, CV_8UC3)), cv::Exception);

  OrtPaddleDet broken;
  // A failed load still stores the resize and DB parameters; the third DB value is the unclip
  // ratio, as the check two lines down shows.
  EXPECT_FALSE(broken.load_model(test_model("garbage.onnx"), {"max", 960, 1280}, DbParams{0.3f, 0.5f, 2.0f}));
  EXPECT_EQ(broken.resize_params().limit_type, "max");  // parameters apply even so
  EXPECT_FLOAT_EQ(broken.db_params().unclip_ratio, 2.0f);
  // With no usable model, `run` yields no boxes and marks the page dropped instead of reporting a
  // blank page.
  EXPECT_TRUE(broken.run(bars_page()).empty());
  EXPECT_TRUE(broken.page_dropped());
}

// Detectors share a batch key only when they find the same boxes: same model, same
// effective parameters, same execution-provider request; a failed load has none.
TEST(OrtPaddleDet, BatchKeyNamesModelParametersAndProvider) {
  const OrtPaddleDet a = loaded("det_ink.onnx");
  const OrtPaddleDet b = loaded("det_ink.onnx");
  EXPECT_FALSE(a.batch_key().empty());
  EXPECT_EQ(a.batch_key(), b.batch_key());

  OrtPaddleDet other_thresh;
  ASSERT_TRUE(other_thresh.load_model(test_model("det_ink.onnx"), kDetResizeDefault,
                                      DbParams{0.3f, 0.45f, 2.5f}));
  OrtPaddleDet other_side;
  ASSERT_TRUE(other_side.load_model(test_model("det_ink.onnx"), {"max", 960, 1280}, DbParams{}));
  OrtPaddleDet other_model = loaded("det_half.onnx");
  OrtPaddleDet with_ep;
  // Requesting the CPU provider explicitly still changes the key: the key records the provider
  // request itself.
  with_ep.use_ep = true;
  with_ep.ep.provider = "cpu";
  ASSERT_TRUE(with_ep.load_model(test_model("det_ink.onnx"), kDetResizeDefault, DbParams{}));
  for (const OrtPaddleDet* d : {&other_thresh, &other_side, &other_model, &with_ep})
    EXPECT_NE(d->batch_key(), a.batch_key());

  OrtPaddleDet broken;
  EXPECT_FALSE(broken.load_model(test_model("garbage.onnx"), kDetResizeDefault, DbParams{}));
  EXPECT_TRUE(broken.batch_key().empty());
}

TEST(OrtPaddleDet, LoadAppliesEnvironmentOverrides) {
  // Run in a child so the `setenv` calls cannot leak into other tests in this process.
  EXPECT_EXIT(norva_test::in_child([] {
                setenv("DET_LIMIT_TYPE", "max", 1);
                setenv("DET_LIMIT_SIDE_LEN", "96", 1);
                setenv("DET_UNCLIP", "3", 1);
                OrtPaddleDet det;
                if (!det.load_model(test_model("det_ink.onnx"), kDetResizeDefault, DbParams{}))
                  return std::string("load failed");
                if (det.resize_params().limit_type != "max" || det.resize_params().limit_side_len != 96)
                  return std::string("resize overrides not applied");
                if (det.db_params().unclip_ratio != 3.0f) return std::string("unclip not applied");
                // 320 columns scale to 96: the bars are still found, mapped back to page pixels.
                const auto boxes = det.run(bars_page());
                if (boxes.size() != 2) return "found " + std::to_string(boxes.size()) + " boxes";
                return std::string();
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::detection
