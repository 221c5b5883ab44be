#include "analysis/formula/ppformulanet/latex_post_process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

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
