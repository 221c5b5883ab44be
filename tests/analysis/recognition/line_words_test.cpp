#include "analysis/recognition/line_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/recognition/ctc_decode.hpp"
#include "analysis/recognition/line_pieces.hpp"

namespace norva_ocr::recognition {
namespace {

const std::vector<std::string> kLabels{"blank", "a", "b", "c", " ", "文", "字"};

// A reading of `indices` at 8 columns per step, each step scoring 0.5 + its index / 100.
struct Reading {
  std::vector<int> indices;
  std::vector<float> scores, begins, ends;

  explicit Reading(std::vector<int> steps) : indices(std::move(steps)) {
    for (size_t t = 0; t < indices.size(); ++t) {
      scores.push_back(0.5f + static_cast<float>(t) / 100.0f);
      begins.push_back(8.0f * static_cast<float>(t));
      ends.push_back(8.0f * static_cast<float>(t + 1));
    }
  }
  std::vector<WordSpan> words(float width = 1000.0f, const ColumnInk* ink = nullptr) const {
    return word_spans(indices.data(), scores.data(), begins.data(), ends.data(), static_cast<int>(indices.size()),
                      kLabels, 48.0f, width, ink);
  }
};

std::string joined(const std::vector<WordSpan>& words) {
  std::string s;
  for (const WordSpan& w : words) s += (s.empty() ? "" : "|") + w.text;
  return s;
}

TEST(LineWords, WordsAreTheDecodedTextSplitAtSpaces) {
  struct Case {
    std::vector<int> steps;
    const char* words;
  } cases[] = {
      {{0, 1, 1, 0, 1, 2, 0, 4, 0, 3, 0}, "aab|c"},  // a repeat across a blank counts twice
      {{4, 4, 0, 1, 0, 4, 0, 4, 2, 4}, "a|b"},       // leading, doubled and trailing spaces
      {{5, 0, 6, 0, 4, 5}, "文字|文"},               // characters of several bytes
      {{0, 0, 0}, ""},
      {{4, 0, 4}, ""},
      {{1, 9, 9, 2}, "ab"},  // an index past the labels emits nothing, nor does its repeat
  };
  for (const Case& c : cases) {
    const Reading r(c.steps);
    const std::vector<WordSpan> words = r.words();
    EXPECT_EQ(joined(words), c.words);
    // Exactly the words of the line's own decoding.
    std::string text = ctc_greedy_decode(r.indices.data(), r.scores.data(), static_cast<int>(r.indices.size()),
                                         kLabels).first;
    std::string rebuilt;
    for (const WordSpan& w : words) rebuilt += w.text;
    std::erase(text, ' ');
    EXPECT_EQ(rebuilt, text);
  }
}

TEST(LineWords, AWordSpansItsCharactersAndHalfAPitchBeyond) {
  // "ab" emitted at steps 2 and 5 (a held over steps 2-3), "c" at step 10.
  const Reading r({0, 0, 1, 1, 0, 2, 0, 0, 4, 0, 3, 0});
  const std::vector<WordSpan> words = r.words();
  ASSERT_EQ(words.size(), 2u);
  // Centres: a 24 (steps 2-3 cover 16..32), b 44, c 84; the pitch 20 is the only gap inside a word.
  EXPECT_FLOAT_EQ(words[0].begin, 24 - 10);
  EXPECT_FLOAT_EQ(words[0].end, 44 + 10);
  EXPECT_FLOAT_EQ(words[1].begin, 84 - 10);
  EXPECT_FLOAT_EQ(words[1].end, 84 + 10);
  // The score of each character is its emitting step's; a held label keeps its first.
  EXPECT_FLOAT_EQ(words[0].confidence, (0.52f + 0.55f) / 2);
  EXPECT_FLOAT_EQ(words[1].confidence, 0.60f);
  // Within the crop: a word at the line's edge stops there.
  const std::vector<WordSpan> clipped = r.words(88.0f);
  EXPECT_FLOAT_EQ(clipped[1].end, 88.0f);
  // Single characters only: half the line height is the pitch.
  const std::vector<WordSpan> lone = Reading({1, 0, 4, 0, 2}).words();
  ASSERT_EQ(lone.size(), 2u);
  EXPECT_FLOAT_EQ(lone[0].begin, 0.0f);  // 4 - 12, kept in the crop
  EXPECT_FLOAT_EQ(lone[1].end, 36.0f + 12.0f);
}

// Ink columns of a line: `spans` of inked columns [begin, end), rows 10..30.
std::vector<ColumnInk> ink_of(int width, const std::vector<std::pair<int, int>>& spans) {
  std::vector<ColumnInk> ink(static_cast<size_t>(width), 0);
  for (const auto& [b, e] : spans)
    for (int x = b; x < e; ++x) ink[static_cast<size_t>(x)] = ((ColumnInk{1} << 20) - 1) << 10;
  return ink;
}

// With the line's ink, words part at the widest empty run between them and end with their ink,
// wherever within a character its steps fired.
TEST(LineWords, InkPartsAndTrimsTheWords) {
  // "ab c" read at steps 3 (a), 5 (b), 8 (space), 11 (c): centres 28, 44, 92.
  const Reading r({0, 0, 0, 1, 0, 2, 0, 0, 4, 0, 0, 3, 0, 0});
  // a: ink 20..33, b: 36..52 (a letter gap of 3), a mark at 55 (a comma's ink), the word gap
  // 56..80, c: 80..100.
  const std::vector<ColumnInk> ink = ink_of(112, {{20, 33}, {36, 52}, {55, 56}, {80, 100}});
  const std::vector<WordSpan> words = r.words(112.0f, ink.data());
  ASSERT_EQ(words.size(), 2u);
  EXPECT_FLOAT_EQ(words[0].begin, 20.0f);
  EXPECT_FLOAT_EQ(words[0].end, 56.0f);  // the mark beside it, not the narrower gap before it
  EXPECT_FLOAT_EQ(words[1].begin, 80.0f);
  EXPECT_FLOAT_EQ(words[1].end, 100.0f);
  // A line whose outer characters fired ahead of and behind their ink still ends with it.
  const Reading early({0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // a at 12, b at 28
  const std::vector<ColumnInk> late = ink_of(112, {{16, 26}, {30, 40}});
  const std::vector<WordSpan> one = early.words(112.0f, late.data());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FLOAT_EQ(one[0].begin, 16.0f);
  EXPECT_FLOAT_EQ(one[0].end, 40.0f);
  // No ink at all: the spans from the steps alone.
  const std::vector<ColumnInk> none(112, 0);
  EXPECT_EQ(r.words(112.0f, none.data()), r.words(112.0f));
}

TEST(LineWords, InkRowsAreTheLinesOwnRun) {
  std::vector<ColumnInk> ink(40, 0);
  for (int x = 0; x < 40; ++x) ink[static_cast<size_t>(x)] = ((ColumnInk{1} << 16) - 1) << 14;  // rows 14..29
  ink[3] |= ColumnInk{1} << 31;             // a descender past one empty row: the line's
  ink[5] |= ColumnInk{1} << 1 | 1;          // a neighbour's descender at the top: not
  ink[7] |= ColumnInk{1} << 45;             // a speck further down: not
  EXPECT_EQ(ink_rows(ink.data(), 40, 48), std::make_pair(14, 32));
  EXPECT_EQ(ink_rows(nullptr, 0, 48), std::make_pair(0, 48));
  const std::vector<ColumnInk> none(40, 0);
  EXPECT_EQ(ink_rows(none.data(), 40, 48), std::make_pair(0, 48));
}

// A rule drawn under a line (a page header's) is no word's ink: without it the line's rows
// and the gaps between its words are the text's.
TEST(LineWords, RulesAreStrippedFromTheLinesInk) {
  std::vector<ColumnInk> ink = ink_of(100, {{10, 30}, {50, 70}});  // two words, rows 10..29
  for (ColumnInk& m : ink) m |= ColumnInk{3} << 36;                 // a rule along rows 36..37
  ink[80] |= ColumnInk{1} << 36 | ColumnInk{1} << 5;                // ... and a speck
  strip_rules(ink.data(), 100);
  std::vector<ColumnInk> want = ink_of(100, {{10, 30}, {50, 70}});
  want[80] = ColumnInk{1} << 5;
  EXPECT_EQ(ink, want);
  EXPECT_EQ(ink_rows(ink.data(), 100, 48), std::make_pair(10, 30));
  // Letters alone keep all their rows, however closely they stand (stems 6 of every 8 columns).
  std::vector<std::pair<int, int>> stems;
  for (int x = 0; x < 96; x += 8) stems.emplace_back(x, x + 6);
  std::vector<ColumnInk> text = ink_of(100, stems);
  strip_rules(text.data(), 100);
  EXPECT_EQ(text, ink_of(100, stems));
}

// Dark print on light and light print on dark give the same ink; a flat crop gives none.
TEST(LineWords, CropInkIsThePrintEitherWay) {
  cv::Mat light(48, 60, CV_8UC3, cv::Scalar(230, 230, 230));
  cv::rectangle(light, cv::Rect(10, 12, 8, 20), cv::Scalar(20, 20, 20), cv::FILLED);
  cv::rectangle(light, cv::Rect(30, 16, 12, 16), cv::Scalar(40, 40, 40), cv::FILLED);
  cv::Mat dark = cv::Scalar(255, 255, 255) - light;
  for (const cv::Mat* crop : {&light, &dark}) {
    std::vector<ColumnInk> ink(60);
    crop_ink(*crop, ink.data());
    for (int x = 0; x < 60; ++x) {
      const ColumnInk want = x >= 10 && x < 18   ? ((ColumnInk{1} << 20) - 1) << 12
                             : x >= 30 && x < 42 ? ((ColumnInk{1} << 16) - 1) << 16
                                                 : 0;
      EXPECT_EQ(ink[static_cast<size_t>(x)], want) << x;
    }
  }
  cv::Mat flat(48, 60, CV_8UC3, cv::Scalar(128, 128, 128));
  flat.at<cv::Vec3b>(5, 5) = cv::Vec3b(150, 150, 150);  // below print contrast
  std::vector<ColumnInk> ink(60, 7);
  crop_ink(flat, ink.data());
  EXPECT_EQ(ink, std::vector<ColumnInk>(60, 0));
}

// Page corners of a stretch of crop columns: a straight, a skewed, a turned and a standing
// line, each read at its own crop geometry.
TEST(LineWords, ColumnsMapOntoTheLineOnThePage) {
  struct Case {
    const char* name;
    Box box;
    float begin, end;  // as shares of the crop's width
    Box want;
  } cases[] = {
      // 200 x 24: a crop of 400 x 48, so columns are half pixels.
      {"straight", box_from_bounds(10, 20, 210, 44), 0.25f, 0.5f, box_from_bounds(60, 20, 110, 44)},
      // A parallelogram rising 40 over its 400 pixels.
      {"skewed", Box{{{0, 140}, {400, 100}, {400, 124}, {0, 164}}}, 0.5f, 1.0f,
       Box{{{200, 120}, {400, 100}, {400, 124}, {200, 144}}}},
      // Turned by the classifier: read from the page's bottom-right, the first half of the
      // crop is the right half of the box, its corners starting at the bottom-right.
      {"turned", rotate_box_180(box_from_bounds(10, 20, 210, 44)), 0.0f, 0.5f,
       Box{{{210, 44}, {110, 44}, {110, 20}, {210, 20}}}},
      // 24 wide, 200 tall: read from the bottom-left upwards.
      {"standing", box_from_bounds(10, 20, 34, 220), 0.0f, 0.25f,
       Box{{{10, 220}, {10, 170}, {34, 170}, {34, 220}}}},
  };
  for (const Case& c : cases) {
    const CropGeometry g = line_crop_geometry(c.box, 48, 4000);
    const float w = static_cast<float>(g.width);
    const Box got = crop_span_to_page(g, c.begin * w, c.end * w, 0, 48);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_NEAR(got[i][0], c.want[i][0], 1) << c.name << " corner " << i;
      EXPECT_NEAR(got[i][1], c.want[i][1], 1) << c.name << " corner " << i;
    }
  }
}

// Sets `label` at every step of a reading of `columns` columns (8 per step) whose line column
// range holds one of `marks` (line column, label), blank elsewhere.
std::vector<int> steps_for(const LinePiece& span, int steps, int columns, const std::vector<std::pair<int, int>>& marks) {
  std::vector<int> indices(static_cast<size_t>(steps), 0);
  const int step = columns / steps;
  for (const auto& [column, label] : marks) {
    const int t = (column - span.offset) / step;
    if (t >= 0 && t < steps) indices[static_cast<size_t>(t)] = label;
  }
  return indices;
}

// With words asked, a line read whole in a padded batch and a line read in pieces (its last
// one in a padded batch too) give their words where their characters were read, on the page.
TEST(LineCrops, WordsOfWholeLinesAndOfLinesReadInPieces) {
  // 48 pixels tall: crop columns are page pixels, from each box's left edge.
  const std::vector<Box> boxes{box_from_bounds(100, 0, 1100, 48), box_from_bounds(0, 100, 9000, 148)};
  // Characters a b at 200 and 220, c at 600; in the long line a b around the first cut
  // (about 3900) and c near its end.
  const std::vector<std::vector<std::pair<int, int>>> marks{
      {{200, 1}, {220, 2}, {400, 4}, {600, 3}},
      {{3880, 1}, {3920, 2}, {6000, 4}, {8800, 3}},
  };
  LineCrops crops;
  crops.plan(boxes, 48, 4000, 8, true);
  std::vector<backend::RecResult> plain(2);
  for (size_t i = 0; i < crops.size(); ++i) {
    ASSERT_TRUE(crops.keeps(i));
    const LineCrops::Item& item = crops[i];
    // Read padded to a multiple of 800 columns past the crop's own width.
    const int columns = (item.width + 799) / 800 * 800;
    const int steps = columns / 8;
    const std::vector<int> indices = steps_for(item.span, steps, columns, marks[static_cast<size_t>(item.box)]);
    const std::vector<float> scores(static_cast<size_t>(steps), 0.9f);
    crops.keep_steps(i, indices.data(), scores.data(), steps, columns);
    if (!item.piece) plain[static_cast<size_t>(item.box)] = ctc_greedy_decode(indices.data(), scores.data(), steps, kLabels);
  }
  std::vector<backend::RecResult> results(2);
  ASSERT_EQ(crops.finish(kLabels, results), 0);
  EXPECT_EQ(results[0], plain[0]);  // the same text and score as decoding it at once
  EXPECT_EQ(results[1].first, "ab c");
  const std::vector<std::vector<OCRWord>> words = crops.take_words();
  ASSERT_EQ(words.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    ASSERT_EQ(words[k].size(), 2u) << k;
    EXPECT_EQ(words[k][0].text, "ab");
    EXPECT_EQ(words[k][1].text, "c");
    EXPECT_FLOAT_EQ(words[k][1].confidence, 0.9f);
    const int left = boxes[k][0][0];
    const int top = boxes[k][0][1];
    // Each word holds the columns of its characters' steps and stays short of the space.
    const int a = marks[k][0].first, b = marks[k][1].first, space = marks[k][2].first, c = marks[k][3].first;
    const Box& ab = words[k][0].box;
    EXPECT_LE(ab[0][0], left + a);
    EXPECT_GE(ab[1][0], left + b + 7);
    EXPECT_LT(ab[1][0], left + space);
    const Box& cw = words[k][1].box;
    EXPECT_GT(cw[0][0], left + space + 8);
    EXPECT_LE(cw[0][0], left + c);
    EXPECT_GE(cw[1][0], left + c + 7);
    for (const Box* w : {&ab, &cw}) {
      EXPECT_EQ((*w)[0][1], top);
      EXPECT_EQ((*w)[2][1], top + 48);
    }
  }
}

TEST(LineCrops, WithoutWordsWholeLinesAreLeftToTheRecognizer) {
  LineCrops crops;
  crops.plan({box_from_bounds(0, 0, 96, 48)}, 48, 4000, 8);
  EXPECT_FALSE(crops.keeps(0));
  std::vector<backend::RecResult> results(1, {"read", 1.0f});
  EXPECT_EQ(crops.finish(kLabels, results), 0);
  EXPECT_EQ(results[0].first, "read");
  EXPECT_TRUE(crops.take_words().empty());
}

}  // namespace
}  // namespace norva_ocr::recognition
