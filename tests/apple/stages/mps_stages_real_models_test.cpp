// The Apple stages with the default real models (PP-OCRv6 small detector and recognizer, 80 x
// 160 line classifier), exported by scripts/export_graph.py, against the CPU stages on the same
// rendered pages: the same boxes, turned the same way, read as the same text. The recognizer's
// 320 bucket runs from a Neural Engine package of the "small" tier, its 800 and 1200 buckets on
// graphs.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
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

double distance(const Point& a, const Point& b) { return std::hypot(a[0] - b[0], a[1] - b[1]); }

// Each box of `want` has one in `got` overlapping it by at least `min_iou` and turned the same
// way (its first corner nearer the other's first corner than its third); the counts agree.
// Returns, per box of `want`, the index of its box in `got`.
std::vector<size_t> expect_same_boxes(const std::vector<Box>& got, const std::vector<Box>& want, double min_iou) {
  std::vector<size_t> match(want.size(), 0);
  EXPECT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    double best_iou = 0.0;
    for (size_t k = 0; k < got.size(); ++k)
      if (const double v = iou(got[k], want[i]); v > best_iou) best_iou = v, match[i] = k;
    EXPECT_GE(best_iou, min_iou) << "box " << i;
    if (got.empty()) continue;
    const Box& best = got[match[i]];
    EXPECT_LT(distance(best[0], want[i][0]), distance(best[0], want[i][2])) << "box " << i << " turned";
  }
  return match;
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
  // One worker, and no time-out a sanitizer build could reach.
  norva_test::ScopedEnv workers{"NORVA_APPLE_ANE_WORKERS", "1"};
  norva_test::ScopedEnv timeout{"NORVA_APPLE_ANE_TIMEOUT_MS", "3600000"};
  MpsDetector det{shared_allocator()};
  MpsClassifier cls{shared_allocator()};
  MpsRecognizer rec{shared_allocator(), real_model(norva_test::kRealDict)};
  MetalDeviceQueue queue;
  explicit AppleStages(bool recognizer = true) {
    EXPECT_TRUE(det.load(test_model("graph_exports/ppocrv6_det")));
    EXPECT_TRUE(cls.load(test_model("graph_exports/ppocrv5_cls")));
    if (recognizer) {
      EXPECT_TRUE(rec.load(test_model("apple_rec/ppocrv6_small")));
    }
  }
  PageReading run(const cv::Mat& page) {
    test::DevicePage device = test::upload(page, queue);
    PageReading r{det.run(device.view, page.rows, page.cols, queue), {}};
    cls.run(device.view, r.boxes, queue);
    r.texts = texts_of(rec.run(device.view, r.boxes, queue));
    EXPECT_EQ(rec.dropped_count(), 0);
    return r;
  }
};

struct RealPage {
  const char* name;
  CanvasSize canvas, content;  // content: the CPU detector's input size
  bool both_kinds;             // lines for the package bucket and for graph buckets
};

void PrintTo(const RealPage& page, std::ostream* os) { *os << page.name; }

// One test per page: each is a separate run of the heavy models.
class MpsStagesRealPages : public ::testing::TestWithParam<RealPage> {};

INSTANTIATE_TEST_SUITE_P(Pages, MpsStagesRealPages,
                         ::testing::Values(RealPage{"page_lines", {1152, 896}, {1088, 896}, true},
                                           RealPage{"page_upside_down", {384, 768}, {288, 704}, false}),
                         [](const ::testing::TestParamInfo<RealPage>& info) { return std::string(info.param.name); });

TEST_P(MpsStagesRealPages, AppleStagesGiveTheBoxesAndTextsOfTheCpuStages) {
  const RealPage& p = GetParam();
  const cv::Mat page = cv::imread(test_model(std::string(p.name) + ".png"), cv::IMREAD_COLOR);
  ASSERT_FALSE(page.empty());
  CpuStages cpu;
  const PageReading want = cpu.run(page);
  ASSERT_EQ(want.boxes.size(), truth_boxes(test_model(std::string(p.name) + ".txt")).size());
  AppleStages apple;
  ASSERT_TRUE(apple.det.just_in_time());
  ASSERT_EQ(apple.cls.input_height(), 80);
  ASSERT_EQ(apple.cls.input_width(), 160);
  ASSERT_EQ(apple.rec.bucket_widths(), (std::vector<int32_t>{320, 800, 1200}));
  ASSERT_TRUE(apple.rec.buckets()[0].ane);
  ASSERT_TRUE(apple.rec.buckets()[1].graph && apple.rec.buckets()[2].graph);
  const PageReading got = apple.run(page);
  EXPECT_EQ(apple.det.current_canvas(), p.canvas);
  EXPECT_EQ(apple.det.content_size(), p.content);
  const std::vector<size_t> match = expect_same_boxes(got.boxes, want.boxes, 0.9);
  if (p.both_kinds) {
    std::vector<std::vector<int32_t>> lines;
    assign_rec_buckets(got.boxes, apple.rec.model_height(), apple.rec.bucket_widths(), lines);
    EXPECT_FALSE(lines[0].empty());
    EXPECT_FALSE(lines[1].empty() && lines[2].empty());
  }
  ASSERT_EQ(got.texts.size(), got.boxes.size());
  for (size_t i = 0; i < want.boxes.size() && !got.texts.empty(); ++i) {
    EXPECT_EQ(got.texts[match[i]], want.texts[i]) << "box " << i;
    EXPECT_FALSE(want.texts[i].empty()) << "box " << i;
  }
}

// The upright line is kept and the upside-down one turned (the lines' own boxes).
TEST(MpsStagesRealModels, ClassifierTurnsTheUpsideDownLine) {
  const cv::Mat page = cv::imread(test_model("page_upside_down.png"), cv::IMREAD_COLOR);
  const std::vector<Box> lines = truth_boxes(test_model("page_upside_down.txt"));
  ASSERT_EQ(lines.size(), 2u);
  AppleStages apple(false);
  test::DevicePage device = test::upload(page, apple.queue);
  std::vector<Box> boxes = lines;
  apple.cls.run(device.view, boxes, apple.queue);
  EXPECT_EQ(boxes[0], lines[0]);
  EXPECT_EQ(boxes[1], rotate_box_180(lines[1]));
}

}  // namespace
}  // namespace norva_ocr::apple
