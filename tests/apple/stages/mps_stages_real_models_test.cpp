// The Apple stages with the default real models (PP-OCRv6 small detector and recognizer, 80 x
// 160 line classifier), exported by scripts/export_graph.py, against the CPU stages on the same
// rendered pages: the same boxes, turned the same way, read as the same text. The recognizer's
// 320 bucket runs from a Neural Engine package of the "small" tier, its 800 and 1200 buckets on
// graphs.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/classification/ort_paddle_cls.hpp"
#include "analysis/detection/det_params.hpp"
#include "analysis/detection/ort_paddle_det.hpp"
#include "analysis/recognition/ort_paddle_rec.hpp"
#include "apple/apple_test_util.hpp"
#include "apple/coreml/coreml_test_util.hpp"
#include "apple/stages/mps_classifier.hpp"
#include "apple/stages/mps_detector.hpp"
#include "apple/stages/mps_recognizer.hpp"
#include "support/page_truth.hpp"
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

double distance(const Point& a, const Point& b) { return std::hypot(a[0] - b[0], a[1] - b[1]); }

// Each box of `want` has one in `got` overlapping it by at least `min_iou` and turned the same
// way (its first corner nearer the other's first corner than its third); the counts agree.
void expect_same_boxes(const std::vector<Box>& got, const std::vector<Box>& want, double min_iou) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Box* best = nullptr;
    double best_iou = 0.0;
    for (const Box& g : got)
      if (const double v = iou(g, want[i]); v > best_iou) best_iou = v, best = &g;
    ASSERT_NE(best, nullptr) << "box " << i;
    EXPECT_GE(best_iou, min_iou) << "box " << i;
    EXPECT_LT(distance((*best)[0], want[i][0]), distance((*best)[0], want[i][2])) << "box " << i << " turned";
  }
}

struct PageReading {
  std::vector<Box> boxes;
  std::vector<std::string> texts;
};

std::vector<std::string> texts_of(const std::vector<backend::RecResult>& results) {
  std::vector<std::string> texts;
  for (const auto& r : results) texts.push_back(r.first);
  return texts;
}

struct CpuStages {
  detection::OrtPaddleDet det;
  classification::OrtPaddleCls cls;
  recognition::OrtPaddleRec rec;
  CpuStages() {
    EXPECT_TRUE(det.load_model(real_model(norva_test::kRealDet), detection::detail::det_resize_base_slot(),
                               detection::detail::det_db_base_slot()));
    EXPECT_TRUE(cls.load_model(real_model(norva_test::kRealCls)));
    EXPECT_TRUE(rec.load_model(real_model(norva_test::kRealRec)));
    EXPECT_TRUE(rec.load_dict(real_model(norva_test::kRealDict)));
  }
  PageReading run(const cv::Mat& page) {
    PageReading r{det.run(page), {}};
    cls.run(page, r.boxes);
    r.texts = texts_of(rec.run(page, r.boxes));
    return r;
  }
};

struct AppleStages {
  MpsDetector det{shared_allocator()};
  MpsClassifier cls{shared_allocator()};
  MetalDeviceQueue queue;
  AppleStages() {
    EXPECT_TRUE(det.load(test_model("graph_exports/ppocrv6_det")));
    EXPECT_TRUE(cls.load(test_model("graph_exports/ppocrv5_cls")));
  }
  std::vector<Box> run(const cv::Mat& page) {
    test::DevicePage device = test::upload(page, queue);
    std::vector<Box> boxes = det.run(device.view, page.rows, page.cols, queue);
    cls.run(device.view, boxes, queue);
    return boxes;
  }
};

struct RealPage {
  const char* name;
  CanvasSize canvas, content;  // content: the CPU detector's input size
  bool both_kinds;             // lines for the package bucket and for graph buckets
};

void PrintTo(const RealPage& page, std::ostream* os) { *os << page.name; }

// One test per page and stage group: each is a separate run of the heavy models, with its
// own time budget in the sanitizer builds.
class MpsStagesRealPages : public ::testing::TestWithParam<RealPage> {
 protected:
  cv::Mat page() const { return cv::imread(test_model(std::string(GetParam().name) + ".png"), cv::IMREAD_COLOR); }
};

INSTANTIATE_TEST_SUITE_P(Pages, MpsStagesRealPages,
                         ::testing::Values(RealPage{"page_lines", {1152, 896}, {1088, 896}, true},
                                           RealPage{"page_upside_down", {384, 768}, {288, 704}, false}),
                         [](const ::testing::TestParamInfo<RealPage>& info) { return std::string(info.param.name); });

TEST_P(MpsStagesRealPages, DetectorAndClassifierGiveTheBoxesOfTheCpuStages) {
  const RealPage& p = GetParam();
  const cv::Mat image = page();
  ASSERT_FALSE(image.empty());
  CpuStages cpu;
  const std::vector<Box> want = cpu.run(image).boxes;
  ASSERT_EQ(want.size(), norva_test::page_truth_boxes(test_model(std::string(p.name) + ".txt")).size());
  AppleStages apple;
  ASSERT_TRUE(apple.det.just_in_time());
  ASSERT_EQ(apple.cls.input_height(), 80);
  ASSERT_EQ(apple.cls.input_width(), 160);
  const std::vector<Box> got = apple.run(image);
  EXPECT_EQ(apple.det.current_canvas(), p.canvas);
  EXPECT_EQ(apple.det.content_size(), p.content);
  expect_same_boxes(got, want, 0.9);
}

// The recognizer reads the CPU stages' lines (the boxes above match them) as the CPU
// recognizer does, over its Neural Engine package bucket and its graph buckets.
TEST_P(MpsStagesRealPages, RecognizerReadsTheLinesAsTheCpuRecognizer) {
  const RealPage& p = GetParam();
  const cv::Mat image = page();
  ASSERT_FALSE(image.empty());
  const PageReading want = CpuStages().run(image);
  ASSERT_EQ(want.boxes.size(), norva_test::page_truth_boxes(test_model(std::string(p.name) + ".txt")).size());
  // One worker, and no time-out a sanitizer build could reach.
  norva_test::ScopedEnv workers("NORVA_APPLE_ANE_WORKERS", "1");
  norva_test::ScopedEnv timeout("NORVA_APPLE_ANE_TIMEOUT_MS", "3600000");
  MpsRecognizer rec(shared_allocator(), real_model(norva_test::kRealDict));
  ASSERT_TRUE(rec.load(test_model("apple_rec/ppocrv6_small")));
  ASSERT_EQ(rec.bucket_widths(), (std::vector<int32_t>{320, 800, 1200}));
  ASSERT_TRUE(rec.buckets()[0].ane);
  ASSERT_TRUE(rec.buckets()[1].graph && rec.buckets()[2].graph);
  if (p.both_kinds) {
    std::vector<std::vector<int32_t>> lines;
    assign_rec_buckets(want.boxes, rec.model_height(), rec.bucket_widths(), lines);
    EXPECT_FALSE(lines[0].empty());
    EXPECT_FALSE(lines[1].empty() && lines[2].empty());
  }
  MetalDeviceQueue queue;
  test::DevicePage device = test::upload(image, queue);
  const std::vector<backend::RecResult> got = rec.run(device.view, want.boxes, queue);
  EXPECT_EQ(rec.dropped_count(), 0);
  EXPECT_EQ(texts_of(got), want.texts);
  for (const std::string& text : want.texts) EXPECT_FALSE(text.empty());
}

// The upright line is kept and the upside-down one turned (the lines' own boxes).
TEST(MpsStagesRealModels, ClassifierTurnsTheUpsideDownLine) {
  const cv::Mat page = cv::imread(test_model("page_upside_down.png"), cv::IMREAD_COLOR);
  const std::vector<Box> lines = norva_test::page_truth_boxes(test_model("page_upside_down.txt"));
  ASSERT_EQ(lines.size(), 2u);
  AppleStages apple;
  test::DevicePage device = test::upload(page, apple.queue);
  std::vector<Box> boxes = lines;
  apple.cls.run(device.view, boxes, apple.queue);
  EXPECT_EQ(boxes[0], lines[0]);
  EXPECT_EQ(boxes[1], rotate_box_180(lines[1]));
}

}  // namespace
}  // namespace norva_ocr::apple
