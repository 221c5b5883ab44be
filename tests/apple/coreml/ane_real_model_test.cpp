// The real PP-OCRv6 small recognizer exported as a Neural Engine package (width 320, batches
// 1 and 8, float16 scores) and run through the service: on the rendered page's text lines it
// gives ONNX Runtime's scores to half precision, and its best class at every time step that
// rounding within that bound could not change.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <opencv2/imgcodecs.hpp>

#include "analysis/recognition/ctc_decode.hpp"
#include "analysis/recognition/text_crop.hpp"
#include "apple/coreml/ane_rec_engine.hpp"
#include "apple/coreml/coreml_test_util.hpp"
#include "engine/ort_engine.hpp"
#include "support/decided_steps.hpp"
#include "support/page_truth.hpp"

namespace norva_ocr::apple {
namespace {

using norva_test::real_model;
using norva_test::test_model;

constexpr int kH = 48, kW = 320;
// The best score of a step to half precision; on log probabilities (see decided_steps.hpp)
// the package stays within 0.01 of the runtime.
constexpr double kScoreTolerance = 2e-3, kLogTolerance = 0.01, kLogFloor = 1e-3;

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
  // The classes agree at every step where no run within the scores' bound could change the
  // best one (a degraded line has steps on the edge, where the runtime's own kernels differ by
  // processor), and the best scores agree there.
  const auto ref_steps = norva_test::reference_steps(ref.data, classes, kLogTolerance, kLogFloor);
  for (size_t i = 0; i < ref_steps.size(); ++i)
    if (ref_steps[i].decided) {
      EXPECT_NEAR(scores[i], ref_steps[i].score, kScoreTolerance) << i;
    }
  norva_test::expect_decided_steps_agree(idx, scores, ref_steps, steps, labels);
  std::vector<std::string> texts;
  for (int r = 0; r < rows; ++r)
    texts.push_back(
        recognition::ctc_greedy_decode(idx.data() + r * steps, scores.data() + r * steps, steps, labels).first);
  EXPECT_EQ(texts[0], "Quarterly Report 2024");
}

}  // namespace
}  // namespace norva_ocr::apple
