/*
 * Tests the document-orientation classifier: how its class scores become an angle, how a page
 * becomes the 3×224×224 normalised planes the model reads, and what detect answers with and
 * without a usable model. The input tests rebuild the expected window themselves with OpenCV
 * resizing and compare every plane value. The model tests use small test models and check the
 * angle each gives.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "analysis/classification/ort_doc_orientation.hpp"
#include "support/paths.hpp"

namespace norva_ocr::classification {
namespace {

using norva_test::test_model;

// Index i of the best score stands for i×90 degrees, but only when it leads the runner-up by
// enough; a runner-up below 0 counts as 0, so in the fourth case the margin is -0.5 and the answer
// is 0.
TEST(OrientationScores, BestMustBeatTheRestByAQuarter) {
  struct Case {
    std::vector<float> scores;
    int angle;
  } cases[] = {
      {{0.1f, 0.2f, 0.9f, 0.3f}, 180},
      {{0.5f, 0.6f, 0.1f, 0.1f}, 0},    // margin 0.1
      {{0.0f, 0.4f, 0.4f, 0.0f}, 0},    // the tie keeps index 1, margin 0
      {{-1.0f, -0.5f, -2.0f, -3.0f}, 0},  // the runner-up is at least 0
      {{0.0f, 0.0f, 0.0f, 0.9f}, 270},
      {{0.0f, 0.9f, 0.0f}, 0},          // fewer than four scores
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::orientation_from_scores(c.scores.data(), c.scores.size()), c.angle);
}

TEST(OrientationInput, CentreWindowOfThePageScaledToShortSide256) {
  // 1000 rows x 500 columns: scaled to 512 x 256, window at column 16, row 144.
  cv::Mat noise(1000, 500, CV_8UC3);
  cv::randu(noise, 0, 256);
  cv::Mat page;
  // Blurring keeps neighbouring pixels close, so sampling only the window can stay within the
  // tolerance checked below.
  cv::GaussianBlur(noise, page, cv::Size(7, 7), 2.0);
  cv::Mat resized;
  cv::resize(page, resized, cv::Size(256, 512), 0, 0, cv::INTER_LINEAR);
  const cv::Mat want = resized(cv::Rect(16, 144, 224, 224));

  std::vector<float> planes;
  cv::Mat scratch;
  detail::orientation_input(page, planes, scratch);
  ASSERT_EQ(planes.size(), 3u * 224 * 224);
  const float mean[3] = {0.485f, 0.456f, 0.406f};
  const float stdv[3] = {0.229f, 0.224f, 0.225f};
  float worst = 0.0f;
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < 224; ++y)
      for (int x = 0; x < 224; ++x) {
        const float byte = want.at<cv::Vec3b>(y, x)[2 - p];  // plane 0 is R
        const float expect = (byte / 255.0f - mean[p]) / stdv[p];
        // Planes are stored channel-major: plane p, then row y, then column x.
        worst = std::max(worst, std::fabs(planes[(static_cast<size_t>(p) * 224 + y) * 224 + x] - expect));
      }
  // 0.224 is the smallest standard deviation, so this bound is a grey level and a half on the most
  // stretched plane.
  EXPECT_LT(worst, 1.5f / 255.0f / 0.224f);  // within one grey level of resizing the whole page
}

TEST(OrientationInput, ExtremeAspectRatioSamplesOnlyTheWindow) {
  // 2 x 100000 would be 256 x 12,800,000 pixels resized whole.
  cv::Mat page(2, 100000, CV_8UC3, cv::Scalar(10, 20, 30));
  std::vector<float> planes;
  cv::Mat scratch;
  detail::orientation_input(page, planes, scratch);
  // The scratch image holds only the 224×224 window, never the whole resized page.
  EXPECT_EQ(scratch.total(), 224u * 224u);
  // The page is BGR (10,20,30), so the first value, from plane R, comes from 30 and the last, from
  // plane B, from 10.
  EXPECT_NEAR(planes[0], (30 / 255.0f - 0.485f) / 0.229f, 1e-5f);
  EXPECT_NEAR(planes.back(), (10 / 255.0f - 0.406f) / 0.225f, 1e-5f);
}

TEST(OrtDocOrientation, AnswersFromTheModelOrZero) {
  const cv::Mat page(300, 200, CV_8UC3, cv::Scalar(255, 255, 255));
  OrtDocOrientation none;
  // With no model loaded, detect answers 0.
  EXPECT_EQ(none.detect(page), 0);

  OrtDocOrientation upside;
  ASSERT_TRUE(upside.load_model(test_model("ori_180.onnx")));
  EXPECT_EQ(upside.detect(page), 180);
  EXPECT_EQ(upside.detect(cv::Mat(2, 100000, CV_8UC3, cv::Scalar(1, 2, 3))), 180);
  // An empty page and a single-channel page are both answered with 0.
  EXPECT_EQ(upside.detect(cv::Mat()), 0);
  EXPECT_EQ(upside.detect(cv::Mat(300, 200, CV_8UC1, cv::Scalar(255))), 0);

  OrtDocOrientation quarter;
  ASSERT_TRUE(quarter.load_model(test_model("ori_90.onnx")));
  EXPECT_EQ(quarter.detect(page), 90);

  // Refused at load (three scores are not the four classes): nothing left to answer but 0.
  OrtDocOrientation short_output;
  // The refusal's log output is captured only to keep the test output quiet.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(short_output.load_model(test_model("ori_three_scores.onnx")));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(short_output.detect(page), 0);
}

}  // namespace
}  // namespace norva_ocr::classification
