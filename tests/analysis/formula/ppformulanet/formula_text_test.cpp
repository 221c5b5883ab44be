#include "analysis/formula/ppformulanet/formula_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norva_ocr::formula {
namespace {

TEST(FormulaText, ModeCollapse) {
  EXPECT_TRUE(formula_is_mode_collapsed(std::vector<int64_t>(240, 0), "")) << "240 ids, whatever they are";
  std::vector<int64_t> varied(239);
  for (size_t i = 0; i < varied.size(); ++i) varied[i] = static_cast<int64_t>(i);
  EXPECT_FALSE(formula_is_mode_collapsed(varied, "x"));
  EXPECT_TRUE(formula_is_mode_collapsed({5}, std::string(1500, 'x'))) << "1,500 bytes of text";
  EXPECT_FALSE(formula_is_mode_collapsed({5}, std::string(1499, 'x')));
  // 60 repeats: one distinct triple out of 58; 49 repeats are too few to judge.
  EXPECT_TRUE(formula_is_mode_collapsed(std::vector<int64_t>(60, 5), "aaa"));
  EXPECT_FALSE(formula_is_mode_collapsed(std::vector<int64_t>(49, 5), "aaa"));
  // 50 ids cycling through 3 values: 3 distinct triples of 48 (below a quarter); cycling
  // through 13: 13 of 48 (above).
  std::vector<int64_t> cycle3, cycle13;
  for (int i = 0; i < 50; ++i) {
    cycle3.push_back(i % 3);
    cycle13.push_back(i % 13);
  }
  EXPECT_TRUE(formula_is_mode_collapsed(cycle3, ""));
  EXPECT_FALSE(formula_is_mode_collapsed(cycle13, ""));
  EXPECT_FALSE(formula_is_mode_collapsed({}, ""));
}

TEST(FormulaText, CjkStats) {
  const struct {
    std::string text;
    int cjk, total;
  } cases[] = {
      {"a\xE4\xB8\xAD" "b", 1, 3},
      {"\xE4\xB8", 0, 0},                   // cut off: counting stops
      {"\x80" "A", 0, 1},                   // stray continuation byte skipped
      {"\xE4" "AB", 0, 2},                  // broken sequence: the lead byte alone is skipped
      {"\xE4" "A", 0, 0},                   // the text ends before the announced sequence
      {"\xE3\x90\x80\xEF\xA4\x80\xF0\xA0\x80\x80", 3, 3},  // U+3400, U+F900, U+20000
      {"\xE3\x8F\xBF\xC3\xA9", 0, 2},       // U+33FF and é are not CJK
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cjk_stats(c.text), std::make_pair(c.cjk, c.total)) << c.text;
    EXPECT_EQ(text_has_cjk(c.text), c.cjk > 0) << c.text;
  }
  EXPECT_TRUE(text_has_cjk("x\xE4\xB8\xAD\xE4")) << "stops at the first CJK code point";
}

}  // namespace
}  // namespace norva_ocr::formula
