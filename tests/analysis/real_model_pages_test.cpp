// The real PP-OCRv4 detector and recognizer on rendered pages of known text: the first proof
// that the models are fed as they were trained (resize and rounding, channel order,
// normalisation per stage).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/classification/ort_paddle_cls.hpp"
#include "analysis/detection/ort_paddle_det.hpp"
#include "analysis/recognition/ort_paddle_rec.hpp"
#include "support/child.hpp"
#include "support/paths.hpp"

namespace norva_ocr {
namespace {

using norva_test::real_model;
using norva_test::test_model;

struct TruthLine {
  std::vector<cv::Point2f> quad;
  std::string text;
};

std::vector<TruthLine> read_truth(const std::string& png) {
  std::ifstream in(png.substr(0, png.size() - 4) + ".txt");
  std::vector<TruthLine> lines;
  for (std::string row; std::getline(in, row);) {
    const size_t tab = row.find('\t');
    std::istringstream nums(row.substr(0, tab));
    TruthLine t;
    for (int i = 0; i < 4; ++i) {
      float x = 0, y = 0;
      nums >> x >> y;
      t.quad.emplace_back(x, y);
    }
    t.text = row.substr(tab + 1);
    lines.push_back(t);
  }
  return lines;
}

size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::vector<cv::Point2f> polygon(const Box& b) {
  std::vector<cv::Point2f> p;
  for (const Point& c : b) p.emplace_back(static_cast<float>(c[0]), static_cast<float>(c[1]));
  return p;
}

cv::Point2f centre(const std::vector<cv::Point2f>& q) {
  cv::Point2f c(0, 0);
  for (const auto& p : q) c += p;
  return c * 0.25f;
}

std::string without_spaces(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out += c;
  return out;
}

struct PageReading {
  std::string failure;           // empty when every line has exactly one box
  double cer = 1.0;              // over all characters
  double cer_no_spaces = 1.0;    // with spaces removed on both sides
  double worst_cover = 0.0;      // smallest share of a line's ink quad inside its box
  double worst_overreach = 0;    // largest distance of a box corner outside its ink quad
};

double overlap_share(const std::vector<cv::Point2f>& ink, const std::vector<cv::Point2f>& box) {
  std::vector<cv::Point2f> inter;
  const float area = cv::intersectConvexConvex(ink, box, inter, true);
  return area / cv::contourArea(ink);
}

// Detects and reads a rendered page and matches boxes to its known lines.
PageReading read_page(detection::OrtPaddleDet& det, recognition::OrtPaddleRec& rec, const std::string& png) {
  PageReading r;
  const cv::Mat page = cv::imread(png, cv::IMREAD_COLOR);
  const auto truth = read_truth(png);
  if (page.empty() || truth.empty()) return {"missing page " + png};
  const std::vector<Box> boxes = det.run(page);
  const auto results = rec.run(page, boxes);
  if (results.size() != boxes.size() || rec.dropped_count() != 0) return {"recognizer lost boxes"};

  std::vector<int> owner(boxes.size(), -1);
  for (size_t b = 0; b < boxes.size(); ++b)
    for (size_t t = 0; t < truth.size(); ++t)
      if (cv::pointPolygonTest(truth[t].quad, centre(polygon(boxes[b])), false) >= 0) owner[b] = static_cast<int>(t);
  for (size_t b = 0; b < boxes.size(); ++b)
    if (owner[b] < 0) r.failure += "box " + std::to_string(b) + " covers no line; ";

  size_t errors = 0, chars = 0, errors_ns = 0, chars_ns = 0;
  r.worst_cover = 1.0;
  for (size_t t = 0; t < truth.size(); ++t) {
    std::vector<size_t> mine;
    for (size_t b = 0; b < boxes.size(); ++b)
      if (owner[b] == static_cast<int>(t)) mine.push_back(b);
    if (mine.size() != 1) {
      r.failure += "line " + std::to_string(t) + " has " + std::to_string(mine.size()) + " boxes; ";
      continue;
    }
    const auto poly = polygon(boxes[mine[0]]);
    r.worst_cover = std::min(r.worst_cover, overlap_share(truth[t].quad, poly));
    for (const auto& c : poly) r.worst_overreach = std::max(r.worst_overreach, -cv::pointPolygonTest(truth[t].quad, c, true));
    const std::string& got = results[mine[0]].first;
    errors += edit_distance(truth[t].text, got);
    chars += truth[t].text.size();
    errors_ns += edit_distance(without_spaces(truth[t].text), without_spaces(got));
    chars_ns += without_spaces(truth[t].text).size();
    if (got != truth[t].text) std::fprintf(stderr, "[real models] line %zu: want \"%s\" got \"%s\"\n", t, truth[t].text.c_str(), got.c_str());
  }
  r.cer = static_cast<double>(errors) / static_cast<double>(chars);
  r.cer_no_spaces = static_cast<double>(errors_ns) / static_cast<double>(chars_ns);
  std::fprintf(stderr, "[real models] CER %.4f, without spaces %.4f; worst cover %.3f, overreach %.1f px\n",
               r.cer, r.cer_no_spaces, r.worst_cover, r.worst_overreach);
  return r;
}

std::string load_text_path(detection::OrtPaddleDet& det, recognition::OrtPaddleRec& rec) {
  if (!det.load_model(real_model("ch_PP-OCRv4_det_infer.onnx"), detection::kDetResizeDefault, detection::DbParams{}))
    return "detector did not load";
  if (!rec.load_model(real_model("ch_PP-OCRv4_rec_infer.onnx")) || !rec.load_dict(real_model("ppocr_keys_v1.txt")))
    return "recognizer did not load";
  return "";
}

// Default detection settings: every line is read back, word spaces included.
TEST(RealModelPages, DefaultSettingsReadEveryCharacter) {
  detection::OrtPaddleDet det;
  recognition::OrtPaddleRec rec;
  ASSERT_EQ(load_text_path(det, rec), "");
  const PageReading r = read_page(det, rec, test_model("page_lines.png"));
  ASSERT_EQ(r.failure, "");
  EXPECT_LT(r.cer, 0.02);
  EXPECT_LT(r.cer_no_spaces, 0.02);
  EXPECT_GT(r.worst_cover, 0.7);      // each box covers its line...
  EXPECT_LT(r.worst_overreach, 12.0);  // ...and no more than its line
}

// With room around the ink the same models read the page back, spaces included, within 2%.
TEST(RealModelPages, WiderBoxesReadTextBackWithinTwoPercent) {
  EXPECT_EXIT(norva_test::in_child([] {
                setenv("DET_UNCLIP", "2.0", 1);
                detection::OrtPaddleDet det;
                recognition::OrtPaddleRec rec;
                std::string f = load_text_path(det, rec);
                if (!f.empty()) return f;
                const PageReading r = read_page(det, rec, test_model("page_lines.png"));
                if (!r.failure.empty()) return r.failure;
                if (r.cer >= 0.02) return "CER " + std::to_string(r.cer);
                if (r.worst_cover < 0.9) return "a box covers only " + std::to_string(r.worst_cover) + " of its line";
                // Padded batches of one bucket read what single crops read.
                setenv("REC_BATCH_N", "8", 1);
                recognition::OrtPaddleRec batched;
                detection::OrtPaddleDet det2;
                f = load_text_path(det2, batched);
                if (!f.empty()) return f;
                const PageReading b = read_page(det2, batched, test_model("page_lines.png"));
                if (b.cer != r.cer) return "batched CER " + std::to_string(b.cer);
                return std::string();
              }),
              ::testing::ExitedWithCode(0), "");
}

// The available classifier was trained at 48 x 192, not this stage's 80 x 160: it loads and
// runs here, but its verdicts are not asserted.
TEST(RealClassifier, LoadsAndRunsAsSmokeTest) {
  const cv::Mat page = cv::imread(test_model("page_upside_down.png"), cv::IMREAD_COLOR);
  ASSERT_FALSE(page.empty());
  detection::OrtPaddleDet det;
  ASSERT_TRUE(det.load_model(real_model("ch_PP-OCRv4_det_infer.onnx"), detection::kDetResizeDefault, detection::DbParams{}));
  std::vector<Box> boxes = det.run(page);
  ASSERT_EQ(boxes.size(), 2u);
  classification::OrtPaddleCls cls;
  ASSERT_TRUE(cls.load_model(real_model("ch_ppocr_mobile_v2.0_cls_infer.onnx")));
  const std::vector<Box> before = boxes;
  cls.run(page, boxes);
  ASSERT_EQ(boxes.size(), 2u);
  for (size_t i = 0; i < boxes.size(); ++i)
    EXPECT_TRUE(boxes[i] == before[i] || boxes[i] == rotate_box_180(before[i]));
  std::printf("[real models] classifier turned: upright line %d, upside-down line %d\n",
              boxes[0] != before[0], boxes[1] != before[1]);
}

}  // namespace
}  // namespace norva_ocr
