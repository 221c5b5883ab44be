// The real detectors and recognizers (the default PP-OCRv6 small pair and the PP-OCRv4 pair),
// exported by scripts/export_graph.py, run by the graph engine on a Metal queue against ONNX
// Runtime on the same inputs: a rendered page for the detector, its text lines for the
// recognizer. The maps and scores agree and the decoded text is identical.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/detection/db_postprocess.hpp"
#include "analysis/recognition/ctc_decode.hpp"
#include "analysis/recognition/text_crop.hpp"
#include "apple/graph_run.hpp"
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
  EXPECT_EQ(boxes_of(f32, page.rows, page.cols), ref_boxes);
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

std::vector<std::string> decode_rows(const std::vector<float>& scores, const std::vector<int64_t>& shape,
                                     const std::vector<std::string>& labels) {
  std::vector<std::string> texts;
  const int steps = static_cast<int>(shape[1]), classes = static_cast<int>(shape[2]);
  for (int64_t r = 0; r < shape[0]; ++r)
    texts.push_back(recognition::ctc_greedy_decode_raw(scores.data() + r * steps * classes, steps, classes, labels).first);
  return texts;
}

// Half precision with the argmax head (index and value of the best class per step), as the
// Apple recognizer runs it: the text of each line.
std::vector<std::string> half_argmax_text(const std::string& dir, const LineBatch& batch,
                                          const std::vector<std::string>& labels, int64_t steps) {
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
  std::vector<std::string> texts;
  for (int64_t r = 0; r < rows; ++r)
    texts.push_back(recognition::ctc_greedy_decode(test::as<int32_t>(idx) + r * steps,
                                                   test::as<float>(max) + r * steps, static_cast<int>(steps), labels)
                        .first);
  return texts;
}

TEST_P(GraphRealModelTiers, RecognizerScoresOfRealLineCropsMatchAndDecodeIdentically) {
  const RealModels& tier = GetParam();
  const cv::Mat page = cv::imread(test_model("page_lines.png"), cv::IMREAD_COLOR);
  const LineBatch batch = line_crops(page);
  std::vector<std::string> labels = {"blank"};
  ASSERT_TRUE(recognition::load_label_dict(real_model(tier.dict), labels));
  const auto engine = norva_test::load_engine(test_model(tier.rec_export), false);
  const auto ref = norva_test::run_onnx(real_model(tier.rec), batch.input, batch.shape);
  const auto f32 = norva_test::run_engine(*engine, batch.input, batch.shape, ref.shape);
  norva_test::expect_output_dims(*engine, ref.shape);
  EXPECT_LE(norva_test::scaled_difference(f32, ref.data), kRecTolerance);
  const auto want = decode_rows(ref.data, ref.shape, labels);
  EXPECT_EQ(want[0], "Quarterly Report 2024");
  EXPECT_EQ(decode_rows(f32, ref.shape, labels), want);
  EXPECT_EQ(half_argmax_text(test_model(tier.rec_export), batch, labels, ref.shape[1]), want);
}

}  // namespace
}  // namespace norva_ocr::apple
