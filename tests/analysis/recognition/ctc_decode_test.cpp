#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "analysis/recognition/ctc_decode.hpp"
#include "norva_ocr/file_limits.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace norva_ocr::recognition {
namespace {

const std::vector<std::string> kLabels = {"blank", "a", "b", "c", "d", "\xE4\xB8\xAD"};  // last: a CJK label

TEST(CtcGreedyDecode, CollapsesRepeatsButNotAcrossBlanks) {
  const int indices[] = {0, 3, 3, 0, 3, 5};
  const float probs[] = {0.9f, 0.5f, 0.1f, 0.9f, 0.7f, 0.6f};
  const auto [text, score] = ctc_greedy_decode(indices, probs, 6, kLabels);
  EXPECT_EQ(text, "cc\xE4\xB8\xAD");
  EXPECT_FLOAT_EQ(score, (0.5f + 0.7f + 0.6f) / 3.0f);
}

TEST(CtcGreedyDecode, OutOfRangeIndicesEmitNothingButStillCountAsPrevious) {
  // 6 == labels.size() is skipped, and the second 6 repeats it; -2 is skipped too.
  const int indices[] = {1, 6, 6, 1, -2, 1};
  const float probs[] = {0.8f, 1.0f, 1.0f, 0.4f, 1.0f, 0.6f};
  const auto [text, score] = ctc_greedy_decode(indices, probs, 6, kLabels);
  EXPECT_EQ(text, "aaa");
  EXPECT_FLOAT_EQ(score, (0.8f + 0.4f + 0.6f) / 3.0f);
}

TEST(CtcGreedyDecode, NothingEmittedScoresZero) {
  const int blanks[] = {0, 0, 0};
  const float probs[] = {0.99f, 0.99f, 0.99f};
  EXPECT_EQ(ctc_greedy_decode(blanks, probs, 3, kLabels), backend::RecResult("", 0.0f));
  EXPECT_EQ(ctc_greedy_decode(nullptr, nullptr, 0, kLabels), backend::RecResult("", 0.0f));
}

TEST(CtcGreedyDecodeRaw, DegenerateShapesGiveEmptyResult) {
  const float one[] = {1.0f, 2.0f};
  EXPECT_EQ(ctc_greedy_decode_raw(one, 2, 1, kLabels), backend::RecResult("", 0.0f));
  EXPECT_EQ(ctc_greedy_decode_raw(one, 0, 2, kLabels), backend::RecResult("", 0.0f));
  EXPECT_EQ(ctc_greedy_decode_raw(one, -1, 2, kLabels), backend::RecResult("", 0.0f));
}

TEST(CtcGreedyDecodeRaw, FirstMaximumWinsTies) {
  // Row 0: classes 2 and 4 tie; row 1: blank ties with class 1, so blank wins.
  const float scores[] = {0.1f, 0.2f, 0.7f, 0.0f, 0.7f, 0.0f,
                          0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f};
  const auto [text, score] = ctc_greedy_decode_raw(scores, 2, 6, kLabels);
  EXPECT_EQ(text, "b");
  EXPECT_FLOAT_EQ(score, 0.7f);
}

TEST(CtcGreedyDecodeRaw, AgreesWithArgmaxDecoder) {
  // Logits rather than probabilities: the raw decoder reports the row maximum as produced.
  constexpr int kSteps = 40, kClasses = 6;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-5.0f, 5.0f);
  std::vector<float> scores(kSteps * kClasses);
  for (float& s : scores) s = dist(rng);
  std::vector<int> indices(kSteps);
  std::vector<float> maxima(kSteps);
  for (int t = 0; t < kSteps; ++t) {
    const float* row = &scores[t * kClasses];
    int best = 0;
    for (int c = 1; c < kClasses; ++c)
      if (row[c] > row[best]) best = c;
    indices[t] = best;
    maxima[t] = row[best];
  }
  const auto raw = ctc_greedy_decode_raw(scores.data(), kSteps, kClasses, kLabels);
  EXPECT_FALSE(raw.first.empty());
  EXPECT_EQ(raw, ctc_greedy_decode(indices.data(), maxima.data(), kSteps, kLabels));
}

// The step maxima of a matrix, gathered in stretches, decode as the matrix does whole: what
// a line read in pieces relies on.
TEST(CtcStepMaxima, StretchesDecodeAsTheWholeMatrix) {
  constexpr int kSteps = 50, kClasses = 40;
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> level(0, 3);  // few levels: many ties
  std::vector<float> scores(kSteps * kClasses);
  for (float& s : scores) s = static_cast<float>(level(rng));
  std::vector<int> indices;
  std::vector<float> maxima;
  for (const auto& [first, last] : {std::pair{0, 7}, std::pair{7, 7}, std::pair{7, 31}, std::pair{31, kSteps}})
    ctc_step_maxima(scores.data(), kClasses, first, last, indices, maxima);
  ASSERT_EQ(indices.size(), static_cast<size_t>(kSteps));
  std::vector<std::string> labels(kClasses, "x");
  for (int c = 0; c < kClasses; ++c) labels[static_cast<size_t>(c)] = std::string(1, static_cast<char>('A' + c));
  EXPECT_EQ(ctc_greedy_decode(indices.data(), maxima.data(), kSteps, labels),
            ctc_greedy_decode_raw(scores.data(), kSteps, kClasses, labels));
}

// Reference: the plain first-maximum scan over each row.
backend::RecResult decode_by_scan(const std::vector<float>& scores, int steps, int classes,
                                  const std::vector<std::string>& labels) {
  std::vector<int> indices(steps);
  std::vector<float> maxima(steps);
  for (int t = 0; t < steps; ++t) {
    const float* row = &scores[static_cast<size_t>(t) * classes];
    int best = 0;
    for (int c = 1; c < classes; ++c)
      if (row[c] > row[best]) best = c;
    indices[t] = best;
    maxima[t] = row[best];
  }
  return ctc_greedy_decode(indices.data(), maxima.data(), steps, labels);
}

TEST(CtcGreedyDecodeRaw, WideRowsMatchPlainScanWithTiesAndNaN) {
  // Real dictionary width; ties and NaNs placed on both sides of chunk boundaries.
  constexpr int kClasses = 6625, kSteps = 64;
  std::vector<std::string> labels(kClasses);
  for (int c = 0; c < kClasses; ++c) labels[c] = std::to_string(c) + "|";
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-8.0f, 8.0f);
  std::uniform_int_distribution<int> column(0, kClasses - 1);
  std::vector<float> scores(static_cast<size_t>(kSteps) * kClasses);
  for (float& s : scores) s = value(rng);
  for (int t = 0; t < kSteps; ++t) {
    float* row = &scores[static_cast<size_t>(t) * kClasses];
    const int peak = t % 4 == 0 ? 0 : column(rng);
    row[peak] = 9.0f;
    if (t % 3 == 0) row[column(rng)] = 9.0f;  // a tie somewhere else
    if (t % 5 == 0) row[256] = row[257] = 9.5f;  // a tie straddling a chunk edge
    if (t % 7 == 0) row[column(rng)] = std::numeric_limits<float>::quiet_NaN();
    if (t % 11 == 0) row[kClasses - 1] = 10.0f;  // the maximum in the last, partial chunk
    if (t % 13 == 0) row[0] = std::numeric_limits<float>::quiet_NaN();
  }
  const auto raw = ctc_greedy_decode_raw(scores.data(), kSteps, kClasses, labels);
  const auto scan = decode_by_scan(scores, kSteps, kClasses, labels);
  EXPECT_EQ(raw.first, scan.first);
  EXPECT_FLOAT_EQ(raw.second, scan.second);
  for (int classes : {2, 7, 9, 257}) {  // narrow rows and a single partial chunk
    EXPECT_EQ(ctc_greedy_decode_raw(scores.data(), 8, classes, labels),
              decode_by_scan(scores, 8, classes, labels)) << classes;
  }
}

// One row of each case, decoded alone and by the plain scan, at both real dictionary widths
// (PP-OCRv4 6,625 and PP-OCRv6 18,710 classes): the vectorised scan must find the same first
// maximum and value wherever it stands relative to the blocks the scan folds together.
TEST(CtcGreedyDecodeRaw, SingleRowsMatchPlainScanAtDictionaryWidths) {
  static constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  static constexpr float inf = std::numeric_limits<float>::infinity();
  using Row = std::vector<float>;
  struct Case {
    const char* name;
    void (*shape)(Row& row, int position);
  } cases[] = {
      {"single peak", [](Row& r, int p) { r[p] = 1.0f; }},
      {"tie with a later column", [](Row& r, int p) { r[p] = r[std::min<size_t>(p + 5, r.size() - 1)] = 1.0f; }},
      {"tie with the column 4 on", [](Row& r, int p) { r[p] = r[std::min<size_t>(p + 4, r.size() - 1)] = 1.0f; }},
      {"tie with the blank", [](Row& r, int p) { r[0] = r[p] = 1.0f; }},
      {"NaN before the peak", [](Row& r, int p) { r[p] = 1.0f; r[std::max(1, p - 1)] = nan; }},
      {"NaN at the blank", [](Row& r, int p) { r[p] = 1.0f; r[0] = nan; }},
      {"NaN everywhere but the peak", [](Row& r, int p) { std::fill(r.begin() + 1, r.end(), nan); r[p] = 1.0f; }},
      {"all minus infinity", [](Row& r, int) { std::fill(r.begin(), r.end(), -inf); }},
      {"minus infinity but the peak", [](Row& r, int p) { std::fill(r.begin(), r.end(), -inf); r[p] = -1e30f; }},
      {"plus and minus zero tie", [](Row& r, int p) {
         std::fill(r.begin(), r.end(), -1.0f);
         r[p] = -0.0f;
         r[std::min<size_t>(p + 1, r.size() - 1)] = 0.0f;
       }},
      {"rising row", [](Row& r, int) { for (size_t c = 0; c < r.size(); ++c) r[c] = static_cast<float>(c); }},
      {"falling row", [](Row& r, int) { for (size_t c = 0; c < r.size(); ++c) r[c] = -static_cast<float>(c); }},
      {"infinity peak", [](Row& r, int p) { r[p] = inf; }},
  };
  for (const int classes : {6625, 18710}) {
    std::vector<std::string> labels(static_cast<size_t>(classes));
    for (int c = 0; c < classes; ++c) labels[static_cast<size_t>(c)] = std::to_string(c) + "|";
    // Every position in the first three blocks, around a block edge in the middle, the tail.
    std::vector<int> positions;
    for (int p = 1; p < 100; ++p) positions.push_back(p);
    for (int p : {4095, 4096, 4097, 4098, classes - 33, classes - 32, classes - 31, classes - 2, classes - 1})
      positions.push_back(p);
    for (const Case& c : cases) {
      for (int p : positions) {
        Row row(static_cast<size_t>(classes), 0.25f);
        c.shape(row, p);
        const auto raw = ctc_greedy_decode_raw(row.data(), 1, classes, labels);
        const auto scan = decode_by_scan(row, 1, classes, labels);
        ASSERT_EQ(raw.first, scan.first) << c.name << " at " << p << " of " << classes;
        ASSERT_TRUE(raw.second == scan.second || (std::isnan(raw.second) && std::isnan(scan.second)))
            << c.name << " at " << p << ": " << raw.second << " vs " << scan.second;
      }
    }
  }
  // Two stated cases: the lower of two tied columns wins, the blank wins a tie with it.
  std::vector<std::string> labels(18710, "x");
  labels[7] = "seven";
  Row row(18710, 0.0f);
  row[7] = row[40] = 0.5f;
  EXPECT_EQ(ctc_greedy_decode_raw(row.data(), 1, 18710, labels).first, "seven");
  row[0] = 0.5f;
  EXPECT_EQ(ctc_greedy_decode_raw(row.data(), 1, 18710, labels), backend::RecResult("", 0.0f));
}

class LabelDictTest : public ::testing::Test {
 protected:
  std::string write(const std::string& bytes) { return dir_.write("dict.txt", bytes); }
  norva_test::TempDir dir_{"dict"};
};

TEST_F(LabelDictTest, KeepsEmptyLinesAndStripsOneCarriageReturn) {
  std::vector<std::string> labels = {"blank"};
  ASSERT_TRUE(load_label_dict(write("a\r\nb\n\nc"), labels));
  EXPECT_EQ(labels, (std::vector<std::string>{"blank", "a", "b", "", "c", " "}));
}

TEST_F(LabelDictTest, LineEndsAndCarriageReturns) {
  struct Case {
    const char* bytes;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"x\ny\n", {"x", "y", " "}},     // end of file right after a newline adds nothing
      {"x\r\r\n", {"x\r", " "}},       // only one carriage return goes
      {"", {" "}},
      {"\n", {"", " "}},
      {" \n", {" ", " "}},             // a space line stays a label of its own
  };
  for (const auto& c : cases) {
    std::vector<std::string> labels;
    ASSERT_TRUE(load_label_dict(write(c.bytes), labels));
    EXPECT_EQ(labels, c.expected) << ::testing::PrintToString(std::string(c.bytes));
  }
}

// Labels reach Python as str: a Latin-1 letter must not survive as a lone byte.
TEST_F(LabelDictTest, IllFormedBytesBecomeReplacementCharacters) {
  std::vector<std::string> labels = {"blank"};
  const std::string path = write("caf\xE9\r\n\xE4\xB8\xAD\n\xC0\x80");
  bool loaded = false;
  const std::string err = norva_test::capture_stderr([&] { loaded = load_label_dict(path, labels); });
  ASSERT_TRUE(loaded);
  EXPECT_EQ(labels, (std::vector<std::string>{"blank", "caf\xEF\xBF\xBD", "\xE4\xB8\xAD",
                                              "\xEF\xBF\xBD\xEF\xBF\xBD", " "}));
  EXPECT_NE(err.find(path), std::string::npos) << err;
}

// Every file that cannot serve as a dictionary is refused before it is read (a named pipe would
// block the load for good, /dev/zero fill the memory), with one line naming it and saying why.
TEST(LabelDict, AFileThatCannotBeUsedIsRefusedWithItsPathAndWhy) {
  const norva_test::TempDir dir;
  const std::string pipe = dir.file("pipe.txt");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string link = dir.file("link.txt");
  std::filesystem::create_symlink(pipe, link);
  const std::string over = dir.write("over.txt", std::string(io::kMaxDictionaryBytes + 1, '\n'));
  const struct {
    std::string path, reason;
  } cases[] = {
      {dir.file("none.txt"), "no such file"},
      {dir.path(), "not a regular file (a directory)"},
      {pipe, "not a regular file (a named pipe)"},
      {link, "not a regular file (a named pipe)"},
      {"/dev/zero", "not a regular file (a character device)"},
      {"/dev/null", "not a regular file (a character device)"},
      {over, "too large (4194305 bytes; the limit is 4194304)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> labels = {"blank"};
    bool loaded = true;
    const std::string err = norva_test::capture_stderr([&] { loaded = load_label_dict(c.path, labels); });
    EXPECT_FALSE(loaded) << c.path;
    EXPECT_EQ(norva_ocr::testing_support::log_rows(err, {"path", "reason"}),
              std::vector<std::string>{"error: recognizer: cannot use the dictionary path=" + c.path +
                                       " reason=" + c.reason});
    EXPECT_EQ(labels, std::vector<std::string>{"blank"}) << c.path;
  }
}

// A dictionary of exactly the limit still loads.
TEST(LabelDict, ADictionaryAtTheSizeLimitLoads) {
  const norva_test::TempDir dir;
  std::vector<std::string> labels = {"blank"};
  const std::string line(io::kMaxDictionaryBytes - 1, 'a');
  ASSERT_TRUE(load_label_dict(dir.write("at.txt", line + "\n"), labels));
  EXPECT_EQ(labels, (std::vector<std::string>{"blank", line, " "}));
}

// Without a dictionary a recognizer has no label to emit: every line would read as nothing.
TEST(LabelDict, NoPathIsAMissingDictionary) {
  std::vector<std::string> labels = {"blank"};
  bool loaded = true;
  const std::string err = norva_test::capture_stderr([&] { loaded = load_label_dict("", labels); });
  EXPECT_FALSE(loaded);
  EXPECT_EQ(norva_ocr::testing_support::log_rows(err),
            std::vector<std::string>{"error: recognizer: the dictionary is missing (no path given); the recognition "
                                     "model has no labels of its own, so it could read no text"});
  EXPECT_EQ(labels, std::vector<std::string>{"blank"});
}

// The tiny tier's dictionary is written with CRLF line ends; its labels must come out as
// clean as those of the LF-only small dictionary.
TEST(LabelDict, RealDictionariesGiveCleanLabels) {
  struct Case {
    const char* file;
    size_t lines;
  };
  for (const Case& c : {Case{norva_test::kRealDict, static_cast<size_t>(norva_test::kRealDictLines)},
                        Case{"ppocrv6_tiny_dict.txt", 6904}}) {
    std::vector<std::string> labels = {"blank"};
    ASSERT_TRUE(load_label_dict(norva_test::real_model(c.file), labels)) << c.file;
    EXPECT_EQ(labels.size(), c.lines + 2) << c.file;  // blank + lines + " "
    EXPECT_EQ(labels.back(), " ");
    for (size_t i = 1; i + 1 < labels.size(); ++i) {
      ASSERT_FALSE(labels[i].empty()) << c.file << " line " << i;
      ASSERT_EQ(labels[i].find_first_of("\r\n"), std::string::npos) << c.file << " line " << i;
    }
    EXPECT_NE(std::find(labels.begin(), labels.end(), "a"), labels.end()) << c.file;
  }
}

}  // namespace
}  // namespace norva_ocr::recognition
