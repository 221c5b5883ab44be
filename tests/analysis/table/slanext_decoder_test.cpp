/*
 * Checks the host-side table structure decoder: the weight blob must have an exact size and a
 * regular file, its float reader stops on short streams, and decoding a random blob and feature
 * map matches a golden file. Hand-built weights, all zero but for a few entries on all-zero
 * features, force each stopping case: the end class first, one class repeating forever, and two
 * classes alternating up to the step limit. The final test bounds the error of the fast tanh and
 * exp against the standard library.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "analysis/table/slanext_decoder.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace norva_ocr::table {
namespace {

// Short names for the hidden size, class count and feature channels; every weight size below is
// built from them.
constexpr size_t N = kSlanextHidden, K = kSlanextClasses, D = kSlanextChannels;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each weight vector at the size the loader fills, all zero, so a test can set a single bias and
// make one class win every step.
SlanextDecoderWeights zero_weights() {
  SlanextDecoderWeights w;
  w.i2h_w.assign(D * N, 0.0f);
  w.h2h_w.assign(N * N, 0.0f);
  w.h2h_b.assign(N, 0.0f);
  w.score_w.assign(N, 0.0f);
  w.struct_fc1_w.assign(N * N, 0.0f);
  w.struct_fc1_b.assign(N, 0.0f);
  w.struct_fc2_w.assign(N * K, 0.0f);
  w.struct_fc2_b.assign(K, 0.0f);
  w.loc_fc1_w.assign(N * N, 0.0f);
  w.loc_fc1_b.assign(N, 0.0f);
  w.loc_fc2_w.assign(N * kSlanextLocations, 0.0f);
  w.loc_fc2_b.assign(kSlanextLocations, 0.0f);
  // The GRU input has D feature columns plus K class columns, and each of the three gate blocks
  // has N rows.
  w.gru_w_ih.assign(3 * N * (D + K), 0.0f);
  w.gru_w_hh.assign(3 * N * N, 0.0f);
  w.gru_b_ih.assign(3 * N, 0.0f);
  w.gru_b_hh.assign(3 * N, 0.0f);
  return w;
}

// Built once and shared, since every decode test reads tokens through the same dictionary.
const CharDict& standard_dict() {
  static const CharDict d = CharDict::from_text(DEFAULT_DICT_TEXT);
  return d;
}

// Zero features leave only the biases and the previous class to drive each step.
const std::vector<float> kZeroFeatures(kSlanextPositions * D, 0.0f);

TEST(SlanextDecoderWeights, FileMustHaveTheExactSize) {
  const std::string good = read_file(norva_test::test_model("table_decoder_random.bin"));
  // The loader accepts only this exact byte count, so the reference blob must match it.
  ASSERT_EQ(good.size(), kSlanextDecoderBytes);
  SlanextDecoderWeights w;
  EXPECT_TRUE(w.load(norva_test::test_model("table_decoder_random.bin")));
  EXPECT_EQ(w.gru_b_hh.size(), 3 * N);

  struct Case {
    std::string bytes, message;
  };
  const norva_test::TempDir dir("decoder");
  // One byte short and one byte over must each be refused with its own message.
  const std::string short_path = dir.write("dec_short.bin", good.substr(0, good.size() - 1));
  const std::string long_path = dir.write("dec_long.bin", good + "x");
  // Anything but a regular file is refused unopened: a named pipe would block the load for good.
  const std::string pipe = dir.file("dec_pipe.bin");
  // A FIFO: opening it would wait for a writer, so the loader has to reject it by file type before
  // it opens it.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string kCannotOpen = "error: table: cannot open decoder blob path=";
  // For each bad path the captured stderr, reduced to its rows, must be exactly this one message,
  // and the load must fail.
  for (const auto& [path, message] :
       {std::pair{short_path, "error: table: decoder blob truncated path=" + short_path},
        std::pair{long_path, "error: table: decoder blob has trailing bytes (wrong file?) path=" + long_path},
        std::pair{std::string("/nonexistent/dec.bin"), kCannotOpen + "/nonexistent/dec.bin reason=no such file"},
        std::pair{pipe, kCannotOpen + pipe + " reason=not a regular file (a named pipe)"},
        std::pair{std::string("/dev/zero"), kCannotOpen + "/dev/zero reason=not a regular file (a character device)"},
        std::pair{dir.path(), kCannotOpen + dir.path() + " reason=not a regular file (a directory)"}}) {
    SlanextDecoderWeights bad;
    bool ok = true;
    EXPECT_EQ(norva_ocr::testing_support::log_rows(norva_test::capture_stderr([&] { ok = bad.load(path); }),
                                                   {"path", "reason"}),
              std::vector<std::string>{message});
    EXPECT_FALSE(ok);
  }
}

TEST(SlanextDecoderWeights, ReadF32ArrayReportsShortStreams) {
  const float values[3] = {1.5f, -2.0f, 3.25f};
  // Raw bytes of three floats, so a read of two succeeds and a second read of two finds only one
  // left.
  std::istringstream in(std::string(reinterpret_cast<const char*>(values), sizeof values));
  std::vector<float> a;
  EXPECT_TRUE(read_f32_array(in, a, 2));
  EXPECT_EQ(a, (std::vector<float>{1.5f, -2.0f}));
  EXPECT_FALSE(read_f32_array(in, a, 2));
  // The failed read leaves the vector at the size it asked for.
  EXPECT_EQ(a.size(), 2u);
}

// The random weight file decoded by the builder's independent numpy reference.
TEST(SlanextHostDecode, MatchesTheReferenceDecoder) {
  SlanextDecoderWeights w;
  ASSERT_TRUE(w.load(norva_test::test_model("table_decoder_random.bin")));
  const std::string raw = read_file(norva_test::test_model("table_features_random.bin"));
  ASSERT_EQ(raw.size(), kSlanextPositions * D * sizeof(float));
  std::vector<float> features(kSlanextPositions * D);
  std::memcpy(features.data(), raw.data(), raw.size());

  // Golden layout: first line the class of each step, then 8 location values per step, then each
  // step's top probability.
  std::istringstream golden(read_file(norva_test::test_model("table_decoder_random_golden.txt")));
  std::string line;
  std::getline(golden, line);
  std::istringstream class_line(line);
  std::vector<size_t> classes;
  for (size_t c; class_line >> c;) classes.push_back(c);
  std::vector<std::array<float, 8>> locations(classes.size());
  for (auto& loc : locations)
    for (float& v : loc) golden >> v;
  float top_sum = 0.0f;
  for (size_t i = 0; i < classes.size(); ++i) {
    float p;
    golden >> p;
    top_sum += p;
  }
  ASSERT_GT(classes.size(), 20u);

  // Quads scale by the longer crop side, here 300 over 120, so each expected value is the location
  // times 300.
  const int side = 300;  // quads scale by the crop's longer side
  const StructureResult r = slanext_host_decode(features.data(), w, standard_dict(), side, 120);
  std::vector<std::string> expected{"<html>", "<body>", "<table>"};
  std::vector<std::array<int, 8>> quads;
  size_t counted = 0;
  for (size_t i = 0; i < classes.size(); ++i) {
    // Class 0 steps are skipped; the check at 502 confirms this file has none, so every step
    // counts toward the score.
    if (classes[i] == 0) continue;
    ++counted;
    expected.emplace_back(standard_dict().token(classes[i]));
    // Only cell tokens carry a quad.
    if (!standard_dict().is_td_token(classes[i])) continue;
    std::array<int, 8> q{};
    // The cast truncates, and the tolerance of 1 below absorbs the difference in rounding.
    for (size_t k = 0; k < 8; ++k) q[k] = static_cast<int>(locations[i][k] * side);
    quads.push_back(q);
  }
  expected.insert(expected.end(), {"</table>", "</body>", "</html>"});
  EXPECT_EQ(r.tokens, expected);
  ASSERT_EQ(r.cell_quads.size(), quads.size());
  ASSERT_FALSE(quads.empty());
  for (size_t i = 0; i < quads.size(); ++i)
    for (size_t k = 0; k < 8; ++k) EXPECT_NEAR(r.cell_quads[i][k], quads[i][k], 1) << i << "," << k;
  ASSERT_EQ(counted, classes.size());  // no start-class steps on this path
  // The score is the mean top probability over the counted steps.
  EXPECT_NEAR(r.score, top_sum / static_cast<float>(counted), 1e-4f);
}

TEST(SlanextHostDecode, EndClassFirstGivesNoSteps) {
  SlanextDecoderWeights w = zero_weights();
  // Index 49 is the end class of the 50-class dictionary; ending on the first step leaves only the
  // six wrapper tokens and a score of 0.
  w.struct_fc2_b[49] = 1.0f;
  const StructureResult r = slanext_host_decode(kZeroFeatures.data(), w, standard_dict(), 10, 10);
  EXPECT_EQ(r.tokens.size(), 6u);
  EXPECT_EQ(r.score, 0.0f);
  // A smaller dictionary moves the end class to its last index.
  w = zero_weights();
  // A dictionary of only "<tr>" has its end class at index 3.
  w.struct_fc2_b[3] = 1.0f;
  EXPECT_EQ(slanext_host_decode(kZeroFeatures.data(), w, CharDict::build({"<tr>"}), 10, 10).tokens.size(),
            6u);
}

TEST(SlanextHostDecode, RepeatsStopAfterNinetyFive) {
  SlanextDecoderWeights w = zero_weights();
  // Class 48 wins forever and is cut at 95 steps; with the longer side 100 each location 0.5 gives
  // 50.
  w.struct_fc2_b[48] = 1.0f;  // "<td></td>" for ever; locations sigmoid(0) = 0.5
  const StructureResult r = slanext_host_decode(kZeroFeatures.data(), w, standard_dict(), 100, 50);
  EXPECT_EQ(r.tokens.size(), 6u + 95u);
  ASSERT_EQ(r.cell_quads.size(), 95u);
  EXPECT_EQ(r.cell_quads[94], (std::array<int, 8>{50, 50, 50, 50, 50, 50, 50, 50}));
  // Two equal best classes: the lower index.
  w = zero_weights();
  // Classes 3 and 4 tie on every step and index 3 wins each time, so every token is "<tr>".
  w.struct_fc2_b[3] = w.struct_fc2_b[4] = 1.0f;
  const StructureResult tie = slanext_host_decode(kZeroFeatures.data(), w, standard_dict(), 10, 10);
  EXPECT_EQ(tie.tokens[3], "<tr>");
  EXPECT_EQ(tie.tokens[4], "<tr>");
}

TEST(SlanextHostDecode, AlternatingClassesRunToTheStepLimit) {
  // The update gate is shut, so h = candidate = tanh(input column of the previous class):
  // h[0] is +1 after "<tr>" and -1 otherwise, and the structure head answers "</tr>" to +1 and
  // "<tr>" to -1. The GRU input therefore decides every class.
  SlanextDecoderWeights w = zero_weights();
  // Row stride of the row-major input weights.
  const size_t cols = D + K;
  // A bias of -40 on the second block keeps that gate shut for any input.
  for (size_t j = 0; j < N; ++j) w.gru_b_ih[N + j] = -40.0f;
  // Only the first candidate row reads the previous class: +5 for class 3 and -5 for the rest, so
  // h[0] is about tanh(±5) and every other h is 0.
  for (size_t p = 0; p < K; ++p) w.gru_w_ih[2 * N * cols + D + p] = p == 3 ? 5.0f : -5.0f;
  w.struct_fc1_w[0] = 1.0f;
  // Weights laid out N by K: hidden unit 0 pushes class 3 down and class 4 up.
  w.struct_fc2_w[3] = -1.0f;
  w.struct_fc2_w[4] = 1.0f;
  // Every other class, the end class included, stays far below, so the decode never stops early.
  for (size_t k = 0; k < K; ++k)
    if (k != 3 && k != 4) w.struct_fc2_b[k] = -10.0f;
  const StructureResult r = slanext_host_decode(kZeroFeatures.data(), w, standard_dict(), 10, 10);
  // Alternation never trips the repeat cap, so the run reaches the step limit.
  ASSERT_EQ(r.tokens.size(), 6u + kSlanextMaxSteps);
  EXPECT_EQ(r.tokens[3], "<tr>");
  EXPECT_EQ(r.tokens[4], "</tr>");
  EXPECT_EQ(r.tokens[5], "<tr>");
  // Step 500 is even, so it is "<tr>".
  EXPECT_EQ(r.tokens[3 + 500], "<tr>");
}

}  // namespace
}  // namespace norva_ocr::table

namespace norva_ocr::table {
namespace {

TEST(SlanextHostDecode, FastTanhAndExpStayCloseToTheLibrary) {
  float worst_tanh = 0.0f, worst_exp = 0.0f;
  // About 17,500 samples over [-12, 12]; exp is compared by relative error because its magnitude
  // spans many orders.
  for (float x = -12.0f; x <= 12.0f; x += 0.00137f) {
    worst_tanh = std::max(worst_tanh, std::fabs(detail::fast_tanh(x) - std::tanh(x)));
    worst_exp = std::max(worst_exp, std::fabs(detail::fast_exp(x) - std::exp(x)) / std::exp(x));
  }
  EXPECT_LT(worst_tanh, 2e-7f);
  EXPECT_LT(worst_exp, 1e-6f);
  // Outside the sampled range, tanh must saturate to exactly ±1 and give exactly 0 at 0.
  EXPECT_EQ(detail::fast_tanh(100.0f), 1.0f);
  EXPECT_EQ(detail::fast_tanh(-100.0f), -1.0f);
  EXPECT_EQ(detail::fast_tanh(0.0f), 0.0f);
}

}  // namespace
}  // namespace norva_ocr::table
