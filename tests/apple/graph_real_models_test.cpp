// The real detectors and recognizers (the default PP-OCRv6 small pair and the PP-OCRv4 pair),
// exported by scripts/export_graph.py, run by the graph engine on a Metal queue against ONNX
// Runtime on the same inputs: a rendered page for the detector, its text lines for the
// recognizer. The maps and scores agree, and so do the classes read at every time step whose
// best class no rounding within those bounds could change.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/detection/db_postprocess.hpp"
#include "analysis/recognition/ctc_decode.hpp"
#include "analysis/recognition/text_crop.hpp"
#include "apple/graph_run.hpp"
#include "support/decided_steps.hpp"
#include "support/page_truth.hpp"
#include "support/paths.hpp"

namespace norva_ocr::apple {
namespace {

using norva_test::real_model;
using norva_test::test_model;

constexpr int kCanvas = 960;
constexpr int kRecHeight = 48, kRecWidth = 320;
// A hundred layers amplify the order of summation: ONNX Runtime's own optimised and
// unoptimised runs of the detector differ by 1e-3 of the map on this page. The recognizer's
// scores stay closer.
constexpr double kDetTolerance = 2e-3, kRecTolerance = 2e-4;

std::vector<float> det_input(const cv::Mat& page) {
  cv::Mat resized, f;
  cv::resize(page, resized, cv::Size(kCanvas, kCanvas));
  resized.convertTo(f, CV_32FC3, 1.0 / 255.0);
  const float mean[3] = {0.485f, 0.456f, 0.406f}, stddev[3] = {0.229f, 0.224f, 0.225f};
  std::vector<float> out(3 * kCanvas * kCanvas);
  for (int y = 0; y < kCanvas; ++y)
    for (int x = 0; x < kCanvas; ++x)
      for (int c = 0; c < 3; ++c)
        out[(c * kCanvas + y) * kCanvas + x] = (f.at<cv::Vec3f>(y, x)[c] - mean[c]) / stddev[c];
  return out;
}

std::vector<Box> boxes_of(const std::vector<float>& map, int rows, int cols) {
  cv::Mat prob(kCanvas, kCanvas, CV_32F, const_cast<float*>(map.data()));
  cv::Mat bitmap = prob > 0.3f;
  std::vector<cv::Point> points;
  cv::Mat mask;
  std::vector<std::vector<cv::Point>> contours;
  std::vector<cv::Vec4i> hierarchy;
  return detection::extract_boxes_from_bitmap(prob, bitmap, rows, cols, kCanvas, kCanvas, 0.6f, 1.5f, 3.0f, 5.0f,
                                              points, mask, contours, hierarchy);
}

// One tier of real models: ONNX files and their exports.
struct RealModels {
  const char* det;
  const char* det_export;
  const char* rec;
  const char* rec_export;
  const char* dict;
};
void PrintTo(const RealModels& tier, std::ostream* os) { *os << tier.det << " + " << tier.rec; }

// One test per tier: each is a separate run of the heavy models.
class GraphRealModelTiers : public ::testing::TestWithParam<RealModels> {};

INSTANTIATE_TEST_SUITE_P(
    Tiers, GraphRealModelTiers,
    ::testing::Values(RealModels{norva_test::kRealDet, "graph_exports/ppocrv6_det/det_c960x960", norva_test::kRealRec,
                                 "graph_exports/ppocrv6_rec/rec_b320", norva_test::kRealDict},
                      RealModels{"ch_PP-OCRv4_det_infer.onnx", "graph_exports/ppocrv4_det/det_c960x960",
                                 "ch_PP-OCRv4_rec_infer.onnx", "graph_exports/ppocrv4_rec/rec_b320",
                                 "ppocr_keys_v1.txt"}),
    [](const ::testing::TestParamInfo<RealModels>& info) { return info.index == 0 ? "PPOCRv6Small" : "PPOCRv4"; });

TEST_P(GraphRealModelTiers, DetectorMapOfARenderedPageMatchesOnnxRuntime) {
  const RealModels& tier = GetParam();
  const cv::Mat page = cv::imread(test_model("page_lines.png"), cv::IMREAD_COLOR);
  ASSERT_FALSE(page.empty());
  const std::vector<float> input = det_input(page);
  const std::vector<int64_t> shape = {1, 3, kCanvas, kCanvas};
  const auto engine = norva_test::load_engine(test_model(tier.det_export), false);
  const auto ref = norva_test::run_onnx(real_model(tier.det), input, shape);
  ASSERT_EQ(ref.shape, (std::vector<int64_t>{1, 1, kCanvas, kCanvas}));
  const auto f32 = norva_test::run_engine(*engine, input, shape, ref.shape);
  EXPECT_LE(norva_test::scaled_difference(f32, ref.data), kDetTolerance);
  const auto ref_boxes = boxes_of(ref.data, page.rows, page.cols);
  EXPECT_EQ(ref_boxes.size(), 8u);
  // A map pixel within the tolerance of the threshold may fall either side of it, here or on
  // another processor's kernels: a box edge may move by one map pixel, scaled to the page.
  const auto boxes = boxes_of(f32, page.rows, page.cols);
  ASSERT_EQ(boxes.size(), ref_boxes.size());
  const int slack = 1 + static_cast<int>(std::ceil(std::max(page.rows, page.cols) / static_cast<double>(kCanvas)));
  for (size_t i = 0; i < boxes.size(); ++i)
    for (int k = 0; k < 4; ++k) {
      EXPECT_LE(std::abs(boxes[i][k][0] - ref_boxes[i][k][0]), slack) << "box " << i << " corner " << k;
      EXPECT_LE(std::abs(boxes[i][k][1] - ref_boxes[i][k][1]), slack) << "box " << i << " corner " << k;
    }
}

// One export serves other canvas sizes: an engine sharing the export's graph at another
// input height and width computes what the model computes there.
TEST(GraphRealModels, DetectorExportBuildsAtAnotherCanvasSize) {
  const auto base = norva_test::load_engine(test_model("graph_exports/ppocrv4_det/det_c960x960"), false);
  apple::MpsEngine engine;
  ASSERT_TRUE(engine.load_shared(*base, 320, 640));
  const std::vector<int64_t> shape = {1, 3, 320, 640};
  const auto input = norva_test::pattern(3 * 320 * 640, 5);
  const auto ref = norva_test::run_onnx(real_model("ch_PP-OCRv4_det_infer.onnx"), input, shape);
  ASSERT_EQ(ref.shape, (std::vector<int64_t>{1, 1, 320, 640}));
  const auto ours = norva_test::run_engine(engine, input, shape, ref.shape);
  EXPECT_LE(norva_test::scaled_difference(ours, ref.data), kDetTolerance);
}

struct LineBatch {
  std::vector<float> input;
  std::vector<int64_t> shape;
};

// The page's known text lines, cropped as the recognizer crops them, one per batch slot.
LineBatch line_crops(const cv::Mat& page) {
  const std::vector<Box> boxes = norva_test::page_truth_boxes(test_model("page_lines.txt"));
  LineBatch batch;
  batch.shape = {static_cast<int64_t>(boxes.size()), 3, kRecHeight, kRecWidth};
  batch.input.assign(boxes.size() * 3 * kRecHeight * kRecWidth, 0.0f);
  for (size_t i = 0; i < boxes.size(); ++i) {
    cv::Mat warped;
    recognition::warp_text_crop(page, boxes[i], kRecHeight, kRecWidth, warped);
    recognition::crop_to_planes(warped, kRecWidth, batch.input.data() + i * 3 * kRecHeight * kRecWidth);
  }
  return batch;
}

// Half precision with the argmax head (index and value of the best class per step), as the
// Apple recognizer runs it.
void half_argmax(const std::string& dir, const LineBatch& batch, int64_t steps, std::vector<int>& indices,
                 std::vector<float>& values) {
  const auto half = norva_test::load_engine(dir, true);
  half->enable_argmax_head(true, 2);
  const int64_t rows = batch.shape[0];
  EXPECT_TRUE(half->prepare(static_cast<int>(rows)));
  EXPECT_EQ(half->output_dim1(), steps);
  backend::DeviceBuffer in = test::device_alloc(batch.input.size() * sizeof(float));
  backend::DeviceBuffer idx = test::device_alloc(static_cast<size_t>(rows * steps) * sizeof(int32_t));
  backend::DeviceBuffer max = test::device_alloc(static_cast<size_t>(rows * steps) * sizeof(float));
  std::copy(batch.input.begin(), batch.input.end(), test::as<float>(in));
  MetalDeviceQueue queue;
  std::vector<backend::OutputLease> leases;
  EXPECT_TRUE(half->run({{"", in.data, backend::kAppleShared, 0, 0, batch.shape}},
                        {{"idx", idx.data, backend::kAppleShared, 3, 0, {rows, steps, 1}},
                         {"max", max.data, backend::kAppleShared, 0, 0, {rows, steps, 1}}},
                        leases, queue));
  EXPECT_TRUE(queue.sync_ok(0));
  indices.assign(test::as<int32_t>(idx), test::as<int32_t>(idx) + rows * steps);
  values.assign(test::as<float>(max), test::as<float>(max) + rows * steps);
}

// Rounding is compared on log probabilities (see decided_steps.hpp): float agrees with the
// runtime to 1e-3 there; half precision, rounding every operand to 11 significant bits through
// about a hundred layers, moves a probability by up to a factor of 4.1 (1.42 in log) on the
// degraded lines of this page (measured on both tiers), so 2 is allowed. A step is compared
// where no run within these bounds could change the best class; on the edge, the runtime's
// own kernels differ by processor.
constexpr double kLogFloor = 1e-3, kRecLogTolerance = 1e-3, kRecHalfLogTolerance = 2.0;
// Nine steps in ten of those lines stay within 0.031 (PP-OCRv6 small) and 0.045 (PP-OCRv4).
constexpr double kRecHalfTypical = 0.1;

TEST_P(GraphRealModelTiers, RecognizerScoresOfRealLineCropsMatchAndPickTheSameClasses) {
  const RealModels& tier = GetParam();
  const cv::Mat page = cv::imread(test_model("page_lines.png"), cv::IMREAD_COLOR);
  const LineBatch batch = line_crops(page);
  std::vector<std::string> labels = {"blank"};
  ASSERT_TRUE(recognition::load_label_dict(real_model(tier.dict), labels));
  const auto engine = norva_test::load_engine(test_model(tier.rec_export), false);
  const auto ref = norva_test::run_onnx(real_model(tier.rec), batch.input, batch.shape);
  const int steps = static_cast<int>(ref.shape[1]);
  const int64_t classes = ref.shape[2];
  const auto f32 = norva_test::run_engine(*engine, batch.input, batch.shape, ref.shape);
  norva_test::expect_output_dims(*engine, ref.shape);
  EXPECT_LE(norva_test::scaled_difference(f32, ref.data), kRecTolerance);
  EXPECT_LE(norva_test::log_difference(f32, ref.data, kLogFloor), kRecLogTolerance);
  const auto half_engine = norva_test::load_engine(test_model(tier.rec_export), true);
  const auto f16 = norva_test::run_engine(*half_engine, batch.input, batch.shape, ref.shape);
  EXPECT_LE(norva_test::log_difference(f16, ref.data, kLogFloor), kRecHalfLogTolerance);
  // Most steps stay far closer than the worst one: a fault that moves every score a little
  // (a scale slightly off) shows here before it changes a class.
  EXPECT_LE(norva_test::step_log_difference_quantile(f16, ref.data, classes, kLogFloor, 0.9), kRecHalfTypical);

  std::vector<int> want_idx, idx;
  std::vector<float> want_max, max;
  norva_test::step_maxima(ref.data, classes, want_idx, want_max);
  EXPECT_EQ(recognition::ctc_greedy_decode(want_idx.data(), want_max.data(), steps, labels).first,
            "Quarterly Report 2024");
  {
    SCOPED_TRACE("float");
    norva_test::step_maxima(f32, classes, idx, max);
    norva_test::expect_decided_steps_agree(
        idx, max, norva_test::reference_steps(ref.data, classes, kRecLogTolerance, kLogFloor), steps, labels);
  }
  {
    SCOPED_TRACE("half precision, argmax head");
    half_argmax(test_model(tier.rec_export), batch, steps, idx, max);
    const auto ref_steps = norva_test::reference_steps(ref.data, classes, kRecHalfLogTolerance, kLogFloor);
    norva_test::expect_decided_steps_agree(idx, max, ref_steps, steps, labels);
    // Against the same engine's own half-precision scores, rounded alike: every step.
    std::vector<int> half_idx;
    std::vector<float> half_max;
    norva_test::step_maxima(f16, classes, half_idx, half_max);
    EXPECT_EQ(idx, half_idx);
    EXPECT_EQ(max, half_max);
    for (size_t i = 0; i < ref_steps.size(); ++i)  // the head's value is the best score
      if (ref_steps[i].decided) {
        EXPECT_LE(std::fabs(norva_test::log_score(max[i], kLogFloor) - norva_test::log_score(ref_steps[i].score, kLogFloor)),
                  kRecHalfLogTolerance) << i;
      }
  }
}

}  // namespace
}  // namespace norva_ocr::apple
