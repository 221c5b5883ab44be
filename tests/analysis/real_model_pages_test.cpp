// The real PP-OCRv6 detectors and recognizers (small and tiny tiers) and the 80 x 160 line
// classifier on rendered pages of known text: the proof that the models are fed as they were
// trained (resize and rounding, channel order, normalisation per stage).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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
  double worst_overreach = 0;    // largest distance of a box corner outside its ink quad, in
                                 // heights of that line's ink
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
    const double height = cv::norm(truth[t].quad[3] - truth[t].quad[0]);
    for (const auto& c : poly)
      r.worst_overreach = std::max(r.worst_overreach, -cv::pointPolygonTest(truth[t].quad, c, true) / height);
    const std::string& got = results[mine[0]].first;
    errors += edit_distance(truth[t].text, got);
    chars += truth[t].text.size();
    errors_ns += edit_distance(without_spaces(truth[t].text), without_spaces(got));
    chars_ns += without_spaces(truth[t].text).size();
    if (got != truth[t].text) std::fprintf(stderr, "[real models] line %zu: want \"%s\" got \"%s\"\n", t, truth[t].text.c_str(), got.c_str());
  }
  r.cer = static_cast<double>(errors) / static_cast<double>(chars);
  r.cer_no_spaces = static_cast<double>(errors_ns) / static_cast<double>(chars_ns);
  std::fprintf(stderr, "[real models] CER %.4f, without spaces %.4f; worst cover %.3f, overreach %.2f line heights\n",
               r.cer, r.cer_no_spaces, r.worst_cover, r.worst_overreach);
  return r;
}

struct Tier {
  const char* det;
  const char* rec;
  const char* dict;  // the tiny tier's has CRLF line ends
};
const Tier kSmall{norva_test::kRealDet, norva_test::kRealRec, norva_test::kRealDict};
const Tier kTiny{"ppocrv6_tiny_det.onnx", "ppocrv6_tiny_rec.onnx", "ppocrv6_tiny_dict.txt"};

std::string load_text_path(detection::OrtPaddleDet& det, recognition::OrtPaddleRec& rec, const Tier& tier = kSmall) {
  if (!det.load_model(real_model(tier.det), detection::kDetResizeDefault, detection::DbParams{}))
    return "detector did not load";
  if (!rec.load_model(real_model(tier.rec)) || !rec.load_dict(real_model(tier.dict)))
    return "recognizer did not load";
  return "";
}

// Default detection settings: every line is read back, word spaces included, by both tiers.
TEST(RealModelPages, DefaultSettingsReadEveryCharacter) {
  for (const Tier& tier : {kSmall, kTiny}) {
    SCOPED_TRACE(tier.rec);
    detection::OrtPaddleDet det;
    recognition::OrtPaddleRec rec;
    ASSERT_EQ(load_text_path(det, rec, tier), "");
    const PageReading r = read_page(det, rec, test_model("page_lines.png"));
    ASSERT_EQ(r.failure, "");
    EXPECT_LT(r.cer, 0.02);
    EXPECT_LT(r.cer_no_spaces, 0.02);
    EXPECT_GT(r.worst_cover, 0.7);      // each box covers its line...
    // ...and stays inside the gap to the next line (the pitch is 2.2 line sizes). The default
    // unclip ratio grows PP-OCRv6 boxes up to about 0.9 line heights past the ink.
    EXPECT_LT(r.worst_overreach, 1.0);
  }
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

// Preparing and decoding on the helper thread while the model runs reads real pages exactly
// as the plain loop does: the same texts and bit-identical scores, in box order, nothing
// dropped; for single crops and batches, lent and copied logits.
TEST(RealModelPages, OverlappedReadingEqualsReadingOneCropAfterAnother) {
  struct Case {
    const char* batch;
    const char* zero_copy;
  } cases[] = {{"1", "1"}, {"1", "0"}, {"8", "1"}, {"8", "0"}};
  for (const Case& c : cases) {
    EXPECT_EXIT(norva_test::in_child([c] {
                  setenv("REC_BATCH_N", c.batch, 1);
                  setenv("REC_ZEROCOPY", c.zero_copy, 1);
                  detection::OrtPaddleDet det;
                  recognition::OrtPaddleRec plain, overlapped;
                  std::string f = load_text_path(det, plain);
                  if (!f.empty()) return f;
                  if (!overlapped.load_model(real_model(kSmall.rec)) || !overlapped.load_dict(real_model(kSmall.dict)))
                    return std::string("recognizer did not load");
                  plain.set_overlap(false);
                  if (!overlapped.overlap()) return std::string("overlap is not the default");
                  size_t lines = 0;
                  for (const char* name : {"page_lines.png", "page_upside_down.png"}) {
                    const cv::Mat page = cv::imread(test_model(name), cv::IMREAD_COLOR);
                    const std::vector<Box> boxes = det.run(page);
                    const auto want = plain.run(page, boxes);
                    const auto got = overlapped.run(page, boxes);
                    if (boxes.size() < 2 || want.size() != boxes.size()) return std::string("too few boxes on ") + name;
                    if (got.size() != want.size()) return std::string("result count on ") + name;
                    for (size_t i = 0; i < want.size(); ++i) {
                      if (got[i].first != want[i].first || std::memcmp(&got[i].second, &want[i].second, sizeof(float)) != 0)
                        return std::string(name) + " box " + std::to_string(i) + ": \"" + got[i].first + "\" " +
                               std::to_string(got[i].second) + " vs \"" + want[i].first + "\" " +
                               std::to_string(want[i].second);
                      lines += want[i].first.empty() ? 0 : 1;
                    }
                    if (plain.dropped_count() != 0 || overlapped.dropped_count() != 0) return std::string("dropped");
                  }
                  return lines >= 10 ? std::string() : "only " + std::to_string(lines) + " lines read";
                }),
                ::testing::ExitedWithCode(0), "")
        << "REC_BATCH_N=" << c.batch << " REC_ZEROCOPY=" << c.zero_copy;
  }
}

// The classifier trained at 80 x 160 turns the upside-down line and leaves the upright one;
// the recognizer then reads both.
TEST(RealClassifier, TurnsTheUpsideDownLineAndItReadsBack) {
  const cv::Mat page = cv::imread(test_model("page_upside_down.png"), cv::IMREAD_COLOR);
  ASSERT_FALSE(page.empty());
  const auto truth = read_truth(test_model("page_upside_down.png"));
  ASSERT_EQ(truth.size(), 2u);
  detection::OrtPaddleDet det;
  recognition::OrtPaddleRec rec;
  ASSERT_EQ(load_text_path(det, rec), "");
  std::vector<Box> boxes = det.run(page);
  ASSERT_EQ(boxes.size(), 2u);
  // In page order, as the truth lists the lines: the upright line is the upper one.
  std::sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a[0][1] + a[2][1] < b[0][1] + b[2][1]; });
  classification::OrtPaddleCls cls;
  ASSERT_TRUE(cls.load_model(real_model(norva_test::kRealCls)));
  const std::vector<Box> before = boxes;
  cls.run(page, boxes);
  EXPECT_EQ(boxes[0], before[0]);
  EXPECT_EQ(boxes[1], rotate_box_180(before[1]));
  const auto read = rec.run(page, boxes);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].first, truth[0].text);
  EXPECT_EQ(read[1].first, truth[1].text);
}

}  // namespace
}  // namespace norva_ocr
