#include "analysis/formula/ppformulanet/latex_post_process.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "analysis/formula/ppformulanet/latex_post_process_reference.hpp"

namespace norva_ocr::formula {
namespace {

struct Case {
  const char* in;
  const char* out;
};

TEST(LatexPostProcess, CleansUpDecodedLatex) {
  const Case cases[] = {
      {R"(\mathrm {d} x)", R"(\mathrm{d}x)"},
      {"a + b", "a+b"},
      {R"(\frac { 1 } { 2 })", R"(\frac{1}{2})"},
      {R"(\sum _ { i = 1 } ^ { n } x _ { i })", R"(\sum_{i=1}^{n}x_{i})"},
      {R"(\operatorname* {arg max})", R"(\operatorname*{argmax})"},
      {R"(\mathbf {a b})", R"(\mathbf{ab})"},
      {R"(\alpha \beta)", R"(\alpha\beta)"},
      {R"(a \, b)", R"(a\,b)"},
      {"a  b", "a b"},
      // A control space survives.
      {R"(\ a)", R"(\ a)"},
      {R"(x \ y)", R"(x\ y)"},
      // Double quotes go everywhere outside an unwrapped group.
      {R"(x = "y")", "x=y"},
      // \text groups of CJK ideographs lose the command and braces; others stay.
      {"\\text{\xE4\xB8\xAD\xE6\x96\x87}", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"\\text {\xE4\xB8\xAD\"\xE6\x96\x87}", "\xE4\xB8\xAD\"\xE6\x96\x87"},
      {R"(\text{abc})", R"(\text{abc})"},
      {R"(\text {a b})", R"(\text{ab})"},
      // U+4DFF lies below the ideograph block: the group stays.
      {"\\text{\xE4\xB7\xBF}", "\\text{\xE4\xB7\xBF}"},
      // A nested group is never unwrapped.
      {"\\text{\xE4\xB8\xAD{x}}", "\\text{\xE4\xB8\xAD{x}}"},
      {R"(\text)", R"(\text)"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(latex_post_process(c.in), c.out) << "input: " << c.in;
}

// Formulas as the tokenizer emits them (tokens joined by spaces), with the odd doubled space,
// tab or line break, quotes, control spaces, CJK text and starred commands.
std::string random_formula(std::mt19937& rng) {
  static const char* const kTokens[] = {
      "\\frac", "{", "}", "_", "^", "a", "b", "x", "y", "Z", "d", "i", "n", "0", "1", "2", "9",
      "+", "-", "=", "<", "(", ")", "[", "]", ",", ".", "|", "'", "*", "\\", "\\,", "\\;", "\\ ",
      "\\alpha", "\\beta", "\\sum", "\\int", "\\left(", "\\right)", "\\mathrm", "\\mathbf",
      "\\text", "\\operatorname", "\\operatorname*", "\\mathrm {", "\\text {", "\"",
      "\xE4\xB8\xAD", "\xE6\x96\x87", "\xC3\xA9", "\xCE\xB1", "\xE4\xB7\xBF",
  };
  static const char* const kGaps[] = {" ", " ", " ", " ", " ", "", "  ", "\t", "\n", " \n "};
  std::uniform_int_distribution<size_t> token(0, std::size(kTokens) - 1), gap(0, std::size(kGaps) - 1);
  std::string out;
  const size_t length = rng() % 40;
  for (size_t i = 0; i < length; ++i) {
    if (i > 0) out += kGaps[gap(rng)];
    out += kTokens[token(rng)];
  }
  return out;
}

// The scans replaced regular expressions; for every formula they give what those gave.
TEST(LatexPostProcess, MatchesTheRegularExpressionVersion) {
  std::mt19937 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    const std::string in = random_formula(rng);
    ASSERT_EQ(latex_post_process(in), latex_reference::latex_post_process(in)) << "input: " << in;
  }
}

// Before: quadratic in white-space runs and recursive per character (a long group overflowed
// the stack).
TEST(LatexPostProcess, LongInputs) {
  const std::string letters(30000, 'q');
  EXPECT_EQ(latex_post_process("a" + std::string(65536, ' ') + "+"), "a+");
  EXPECT_EQ(latex_post_process("\\mathrm {" + letters + "}"), "\\mathrm{" + letters + "}");
  EXPECT_EQ(latex_post_process("\\text {" + std::string(30000, '{')), "\\text{" + std::string(30000, '{'));
  std::string chain;
  for (int i = 0; i < 50000; ++i) chain += "+ ";
  EXPECT_EQ(latex_post_process(chain), std::string(50000, '+') + " ");
}

TEST(LatexPostProcess, SafeOnSeveralThreads) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(4);
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&results, i] { results[i] = latex_post_process(R"(\frac { 1 } { 2 })"); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, R"(\frac{1}{2})");
}

}  // namespace
}  // namespace norva_ocr::formula
