// The Apple stages with real models, exported by scripts/export_graph.py: the detector finds
// the boxes the CPU detector finds on a rendered page, and the classifier turns the lines the
// same model turns when ONNX Runtime runs it on the host's crops.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/detection/det_params.hpp"
#include "analysis/detection/ort_paddle_det.hpp"
#include "analysis/recognition/text_crop.hpp"
#include "apple/apple_test_util.hpp"
#include "apple/stages/mps_classifier.hpp"
#include "apple/stages/mps_detector.hpp"
#include "engine/ort_engine.hpp"
#include "support/paths.hpp"

namespace norva_ocr::apple {
namespace {

using norva_test::real_model;
using norva_test::test_model;

double quad_area(const std::vector<cv::Point2f>& q) { return std::fabs(cv::contourArea(q)); }

double iou(const Box& a, const Box& b) {
  std::vector<cv::Point2f> pa, pb, inter;
  for (const Point& p : a) pa.emplace_back(static_cast<float>(p[0]), static_cast<float>(p[1]));
  for (const Point& p : b) pb.emplace_back(static_cast<float>(p[0]), static_cast<float>(p[1]));
  const double overlap = cv::intersectConvexConvex(pa, pb, inter, true);
  const double total = quad_area(pa) + quad_area(pb) - overlap;
  return total > 0.0 ? overlap / total : 0.0;
}

// Every box of `want` has one in `got` overlapping it by at least `min_iou`, and the counts agree.
void expect_same_boxes(const std::vector<Box>& got, const std::vector<Box>& want, double min_iou) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    double best = 0.0;
    for (const Box& g : got) best = std::max(best, iou(g, want[i]));
    EXPECT_GE(best, min_iou) << "box " << i;
  }
}

std::vector<Box> truth_boxes(const std::string& file) {
  std::ifstream truth(file);
  std::vector<Box> boxes;
  for (std::string row; std::getline(truth, row);) {
    std::istringstream nums(row.substr(0, row.find('\t')));
    Box b{};
    for (auto& p : b) nums >> p[0] >> p[1];
    boxes.push_back(b);
  }
  return boxes;
}

TEST(MpsStagesRealModels, DetectorFindsTheBoxesOfTheCpuDetector) {
  const cv::Mat page = cv::imread(test_model("page_lines.png"), cv::IMREAD_COLOR);
  ASSERT_FALSE(page.empty());
  detection::OrtPaddleDet cpu;
  ASSERT_TRUE(cpu.load_model(real_model("ch_PP-OCRv4_det_infer.onnx"), detection::detail::det_resize_base_slot(),
                             detection::detail::det_db_base_slot()));
  const std::vector<Box> want = cpu.run(page);
  ASSERT_EQ(want.size(), truth_boxes(test_model("page_lines.txt")).size());

  MpsDetector det(shared_allocator());
  ASSERT_TRUE(det.load(test_model("graph_exports/ppocrv4_det")));
  ASSERT_TRUE(det.just_in_time());
  MetalDeviceQueue queue;
  test::DevicePage device = test::upload(page, queue);
  const std::vector<Box> got = det.run(device.view, page.rows, page.cols, queue);
  EXPECT_EQ(det.current_canvas(), (CanvasSize{1152, 896}));
  EXPECT_EQ(det.content_size(), (CanvasSize{1088, 896}));  // the CPU detector's input size
  expect_same_boxes(got, want, 0.9);
}

// The decision the classifier's rule takes on ONNX Runtime's scores for the host's crops.
std::vector<Box> turned_by_onnx_runtime(const cv::Mat& page, std::vector<Box> boxes, int height, int width) {
  backend::EpConfig ep;
  ep.provider = "cpu";
  engine::OrtEngine engine(real_model("ch_ppocr_mobile_v2.0_cls_infer.onnx"), ep);
  EXPECT_TRUE(engine.load());
  const size_t slot = 3 * static_cast<size_t>(height) * static_cast<size_t>(width);
  std::vector<float> input(boxes.size() * slot, 0.0f);
  for (size_t i = 0; i < boxes.size(); ++i) {
    cv::Mat warped;
    recognition::warp_text_crop(page, boxes[i], height, width, warped);
    recognition::crop_to_planes(warped, width, input.data() + i * slot);
  }
  const engine::OrtOutput out = engine.infer(input.data(), {static_cast<int64_t>(boxes.size()), 3, height, width});
  EXPECT_EQ(out.data.size(), 2 * boxes.size());
  for (size_t i = 0; i < boxes.size() && 2 * i + 1 < out.data.size(); ++i)
    if (out.data[2 * i + 1] > out.data[2 * i] && out.data[2 * i + 1] > kClsTurnScore) boxes[i] = rotate_box_180(boxes[i]);
  return boxes;
}

// Each line cut into pieces about four times as wide as high: the crop the 48 x 192 model was
// trained on, so its verdicts are clear (whole lines are squeezed to 192 and it hesitates).
std::vector<Box> line_pieces(const std::vector<Box>& lines) {
  std::vector<Box> pieces;
  for (const Box& line : lines) {
    const auto [left, top, right, bottom] = box_bounds(line);
    for (int x = left; x + 60 < right; x += 120) pieces.push_back(box_from_bounds(x, top, std::min(x + 120, right), bottom));
  }
  return pieces;
}

TEST(MpsStagesRealModels, ClassifierTurnsWhatTheModelTurnsOnTheSameCrops) {
  const cv::Mat page = cv::imread(test_model("page_upside_down.png"), cv::IMREAD_COLOR);
  ASSERT_FALSE(page.empty());
  const std::vector<Box> lines = truth_boxes(test_model("page_upside_down.txt"));
  ASSERT_EQ(lines.size(), 2u);  // the first reads normally, the second is upside down
  const std::vector<Box> pieces = line_pieces(lines);
  const size_t upright = line_pieces({lines[0]}).size();

  MpsClassifier cls(shared_allocator());
  ASSERT_TRUE(cls.load(test_model("graph_exports/ppocr_mobile_cls")));
  ASSERT_EQ(cls.input_height(), 48);
  ASSERT_EQ(cls.input_width(), 192);
  MetalDeviceQueue queue;
  test::DevicePage device = test::upload(page, queue);
  std::vector<Box> boxes = pieces;
  cls.run(device.view, boxes, queue);
  EXPECT_EQ(boxes, turned_by_onnx_runtime(page, pieces, 48, 192));
  for (size_t i = 0; i < pieces.size(); ++i)
    EXPECT_EQ(boxes[i], i < upright ? pieces[i] : rotate_box_180(pieces[i])) << "piece " << i;
}

}  // namespace
}  // namespace norva_ocr::apple
