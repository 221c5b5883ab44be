// The real PP-OCRv6 small recognizer exported as a Neural Engine package (width 320, batches
// 1 and 8, float16 scores) and run through the service: on the rendered page's text lines it
// gives ONNX Runtime's best class at every time step, its scores to half precision, and the
// same text.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <opencv2/imgcodecs.hpp>

#include "analysis/recognition/ctc_decode.hpp"
#include "analysis/recognition/text_crop.hpp"
#include "apple/coreml/ane_rec_engine.hpp"
#include "apple/coreml/coreml_test_util.hpp"
#include "engine/ort_engine.hpp"
#include "support/page_truth.hpp"

namespace norva_ocr::apple {
namespace {

using norva_test::real_model;
using norva_test::test_model;

constexpr int kH = 48, kW = 320;

std::vector<float> line_crops(int& rows) {
  const cv::Mat page = cv::imread(test_model("page_lines.png"), cv::IMREAD_COLOR);
  std::vector<float> input;
  rows = 0;
  for (const Box& b : norva_test::page_truth_boxes(test_model("page_lines.txt"))) {
    ++rows;
    cv::Mat warped;
    recognition::warp_text_crop(page, b, kH, kW, warped);
    input.resize(input.size() + 3 * kH * kW, 0.0f);
    recognition::crop_to_planes(warped, kW, input.data() + input.size() - 3 * kH * kW);
  }
  return input;
}

TEST(CoremlRealModels, RecognizerPackageAgreesWithOnnxRuntimeOnRealLines) {
  std::vector<std::string> labels = {"blank"};
  ASSERT_TRUE(recognition::load_label_dict(real_model(norva_test::kRealDict), labels));
  int rows = 0;
  const std::vector<float> input = line_crops(rows);
  ASSERT_EQ(rows, 8);

  // One line per request, queued at once behind each other (the pinned batch is 1: the least
  // host work, which matters in sanitizer builds, where a slow prediction must not time out).
  norva_test::ScopedEnv workers("NORVA_APPLE_ANE_WORKERS", "1");
  norva_test::ScopedEnv timeout("NORVA_APPLE_ANE_TIMEOUT_MS", "3600000");
  AneRecEngine engine;
  ASSERT_TRUE(engine.load(test_model("coreml/ppocrv6/rec_ane_320.mlpackage"), kH, kW));
  EXPECT_EQ(engine.batch_sizes(), std::vector<int>{1});
  const int steps = engine.time_steps();
  std::vector<int> idx(static_cast<size_t>(rows) * steps);
  std::vector<float> scores(idx.size());
  std::vector<std::shared_ptr<AneTicket>> tickets;
  for (int r = 0; r < rows; ++r)
    tickets.push_back(engine.begin_run(input.data() + r * 3 * kH * kW, 1, idx.data() + r * steps,
                                       scores.data() + r * steps));
  for (const auto& ticket : tickets) ASSERT_TRUE(engine.finish_run(ticket));

  backend::EpConfig ep;
  ep.provider = "cpu";
  engine::OrtEngine ort(real_model(norva_test::kRealRec), ep);
  ASSERT_TRUE(ort.load());
  const engine::OrtOutput ref = ort.infer(input.data(), {rows, 3, kH, kW});
  ASSERT_EQ(ref.shape.size(), 3u);
  ASSERT_EQ(ref.shape[0], rows);
  ASSERT_EQ(ref.shape[1], steps);
  const int64_t classes = ref.shape[2];
  ASSERT_EQ(classes, static_cast<int64_t>(labels.size()));
  std::vector<std::string> texts;
  for (int r = 0; r < rows; ++r) {
    SCOPED_TRACE(r);
    std::vector<int> want_idx;
    std::vector<float> want_score;
    for (int t = 0; t < steps; ++t) {
      const float* p = ref.data.data() + (static_cast<int64_t>(r) * steps + t) * classes;
      const float* best = std::max_element(p, p + classes);
      want_idx.push_back(static_cast<int>(best - p));
      want_score.push_back(*best);
      EXPECT_NEAR(scores[r * steps + t], *best, 2e-3);
    }
    EXPECT_EQ(std::vector<int>(idx.begin() + r * steps, idx.begin() + (r + 1) * steps), want_idx);
    texts.push_back(
        recognition::ctc_greedy_decode(idx.data() + r * steps, scores.data() + r * steps, steps, labels).first);
    EXPECT_EQ(texts.back(), recognition::ctc_greedy_decode(want_idx.data(), want_score.data(), steps, labels).first);
  }
  EXPECT_EQ(texts[0], "Quarterly Report 2024");
}

}  // namespace
}  // namespace norva_ocr::apple
