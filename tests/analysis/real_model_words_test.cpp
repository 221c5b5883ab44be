// Word boxes from the real detector and recognizer on a rendered page whose every word's ink
// is known: each word's box holds its own ink and little of its neighbours', for a page read
// upright, skewed, and turned upside down with its lines turned back as the classifier turns
// them, and for a line long enough to be read in pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "analysis/detection/ort_paddle_det.hpp"
#include "analysis/recognition/line_pieces.hpp"
#include "analysis/recognition/ort_paddle_rec.hpp"
#include "support/paths.hpp"

namespace norva_ocr {
namespace {

using norva_test::real_model;

constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
constexpr double kScale = 1.0;
constexpr int kThickness = 2;

struct TruthWord {
  std::string text;
  cv::Mat ink;  // 8-bit mask of the page, non-zero where the word is drawn
};

struct TruthLine {
  std::vector<TruthWord> words;
  cv::Mat ink;
};

struct Page {
  cv::Mat image;
  std::vector<TruthLine> lines;
};

std::vector<std::string> split(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

cv::Mat drawn(const cv::Size& size, const std::string& text, cv::Point origin) {
  cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
  cv::putText(mask, text, origin, kFont, kScale, cv::Scalar(255), kThickness, cv::LINE_AA);
  return mask;
}

// A page of `texts`, one line each; a word's ink is what drawing the line up to it adds to the
// line drawn up to the word before (a glyph stands where the text before it puts it).
Page render(const std::vector<std::string>& texts, int width) {
  Page page;
  const cv::Size size(width, 110 * static_cast<int>(texts.size()) + 260);
  cv::Mat ink(size, CV_8UC1, cv::Scalar(0));
  for (size_t i = 0; i < texts.size(); ++i) {
    const cv::Point origin(40, 190 + 110 * static_cast<int>(i));
    TruthLine line;
    line.ink = drawn(size, texts[i], origin);
    cv::Mat before(size, CV_8UC1, cv::Scalar(0));
    std::string prefix;
    for (const std::string& w : split(texts[i])) {
      prefix += (prefix.empty() ? "" : " ") + w;
      cv::Mat upto = drawn(size, prefix, origin);
      cv::Mat mine;
      cv::subtract(upto, before, mine);
      line.words.push_back({w, mine > 64});
      before = upto;
    }
    cv::max(ink, line.ink, ink);
    page.lines.push_back(std::move(line));
  }
  cv::Mat gray = 255 - ink;
  cv::cvtColor(gray, page.image, cv::COLOR_GRAY2BGR);
  return page;
}

// The page and every mask through the same affine map.
Page transformed(const Page& in, const cv::Mat& m) {
  Page out;
  cv::warpAffine(in.image, out.image, m, in.image.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                 cv::Scalar(255, 255, 255));
  for (const TruthLine& line : in.lines) {
    TruthLine t;
    cv::warpAffine(line.ink, t.ink, m, line.ink.size(), cv::INTER_NEAREST);
    for (const TruthWord& w : line.words) {
      TruthWord tw{w.text, cv::Mat()};
      cv::warpAffine(w.ink, tw.ink, m, w.ink.size(), cv::INTER_NEAREST);
      t.words.push_back(std::move(tw));
    }
    out.lines.push_back(std::move(t));
  }
  return out;
}

// Share of the mask's ink inside the quad.
double ink_inside(const cv::Mat& ink, const Box& quad) {
  cv::Mat region(ink.size(), CV_8UC1, cv::Scalar(0));
  std::vector<cv::Point> poly;
  for (const Point& p : quad) poly.emplace_back(p[0], p[1]);
  cv::fillConvexPoly(region, poly, cv::Scalar(255));
  const double all = cv::countNonZero(ink);
  cv::Mat both;
  cv::bitwise_and(ink, region, both);
  return all > 0 ? cv::countNonZero(both) / all : 0.0;
}

struct Outcome {
  size_t words = 0;          // truth words
  size_t placed = 0;         // read with the right text in the right order
  double worst_own = 1.0;    // smallest share of a placed word's ink inside its box
  double worst_other = 0.0;  // largest share of a neighbour's ink inside a placed word's box
  bool same_reading = false; // the lines read as they read without words, scores to the bit
};

// Reads the page with words on (the boxes turned first when `turn`) and scores every word
// read in its line's truth order.
Outcome read_words(detection::OrtPaddleDet& det, recognition::OrtPaddleRec& rec, const Page& page, bool turn) {
  std::vector<Box> boxes = det.run(page.image);
  if (turn)
    for (Box& b : boxes) b = rotate_box_180(b);
  rec.set_words(false);
  const auto plain = rec.run(page.image, boxes);
  rec.set_words(true);
  const auto texts = rec.run(page.image, boxes);
  const std::vector<std::vector<OCRWord>> words = rec.take_words();
  Outcome out;
  out.same_reading = texts == plain;
  for (const TruthLine& line : page.lines) out.words += line.words.size();
  if (words.size() != boxes.size()) return out;
  for (size_t b = 0; b < boxes.size(); ++b) {
    // The line whose ink the box holds most of.
    const TruthLine* line = nullptr;
    double best = 0.2;
    for (const TruthLine& l : page.lines) {
      const double share = ink_inside(l.ink, boxes[b]);
      if (share > best) best = share, line = &l;
    }
    if (line == nullptr) continue;
    // Matched in order, skipping truth words the reading missed or merged.
    size_t next = 0;
    for (const OCRWord& got : words[b]) {
      size_t t = next;
      while (t < line->words.size() && line->words[t].text != got.text) ++t;
      if (t == line->words.size()) {
        std::fprintf(stderr, "[words] unmatched \"%s\" in \"%s\"\n", got.text.c_str(), texts[b].first.c_str());
        continue;
      }
      next = t + 1;
      ++out.placed;
      const double own = ink_inside(line->words[t].ink, got.box);
      if (own < 0.95) std::fprintf(stderr, "[words] \"%s\" holds %.3f of its ink\n", got.text.c_str(), own);
      out.worst_own = std::min(out.worst_own, own);
      for (size_t o = 0; o < line->words.size(); ++o)
        if (o != t) out.worst_other = std::max(out.worst_other, ink_inside(line->words[o].ink, got.box));
    }
  }
  std::fprintf(stderr, "[words] %zu of %zu placed; own ink at least %.3f inside, a neighbour's at most %.3f\n",
               out.placed, out.words, out.worst_own, out.worst_other);
  return out;
}

TEST(RealModelWords, EveryWordsBoxHoldsItsInkUprightSkewedTurnedAndInPieces) {
  detection::OrtPaddleDet det;
  recognition::OrtPaddleRec rec;
  // The page is seen nearly whole: at the default 1280 its long side would shrink the text 4 times.
  ASSERT_TRUE(det.load_model(real_model(norva_test::kRealDet), detection::DetResizeParams{"min", 64, 4096},
                             detection::DbParams{}));
  ASSERT_TRUE(rec.load_model(real_model(norva_test::kRealRec)));
  ASSERT_TRUE(rec.load_dict(real_model(norva_test::kRealDict)));
  const std::string pangram = "the quick brown fox jumps over a lazy dog";
  const std::vector<std::string> texts{
      pangram,
      "pack my box with five dozen liquor jugs 2024",
      // Wider than the widest crop at the line's height: read in pieces.
      "sphinx of black quartz judge my vow while waltz bad nymph for quick jigs vex and " + pangram +
          " then grumpy wizards make toxic brew for the evil queen and jack as five boxing wizards jump "
          "quickly and how vexingly quick daft zebras jump over the fence",
  };
  const Page upright = render(texts, 5400);
  // The long line really is read in pieces.
  const std::vector<Box> boxes = det.run(upright.image);
  recognition::LineCrops crops;
  crops.plan(boxes, recognition::kRecHeight, recognition::kRecMaxWidth, 8);
  ASSERT_TRUE(crops.has_pieces());

  const cv::Point2f centre(upright.image.cols / 2.0f, upright.image.rows / 2.0f);
  struct Variant {
    const char* name;
    cv::Mat m;
    bool turn;
  } variants[] = {
      {"upright", cv::getRotationMatrix2D(centre, 0.0, 1.0), false},
      {"skewed", cv::getRotationMatrix2D(centre, 1.5, 1.0), false},
      {"turned", cv::getRotationMatrix2D(centre, 180.0, 1.0), true},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const Page page = transformed(upright, v.m);
    const Outcome o = read_words(det, rec, page, v.turn);
    // Nearly every word read and placed; each box holds its word's ink and stops short of
    // the next word's.
    EXPECT_TRUE(o.same_reading);
    EXPECT_GE(o.placed, o.words * 9 / 10);
    EXPECT_GE(o.worst_own, 0.95);
    EXPECT_LE(o.worst_other, 0.02);
  }
}

}  // namespace
}  // namespace norva_ocr
