#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace norva_ocr::text {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string encode(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

std::string fffd(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += kFffd;
  return s;
}

TEST(Utf8, EveryScalarValuePassesAndEverySurrogateIsReplaced) {
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const std::string s = encode(cp);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    ASSERT_EQ(find_ill_formed_utf8(s), surrogate ? 0 : std::string::npos) << std::hex << cp;
    ASSERT_EQ(repair_utf8(s), surrogate ? fffd(3) : s) << std::hex << cp;
  }
}

// One U+FFFD per maximal subpart of an ill-formed sequence: a lead byte with the continuation
// bytes that may follow it, up to the first byte that may not.
TEST(Utf8, ReplacesEachMaximalSubpart) {
  const struct {
    std::string in, out;
    size_t first_bad;
  } cases[] = {
      {"abc", "abc", std::string::npos},
      {"", "", std::string::npos},
      {"\xC3\xA9", "\xC3\xA9", std::string::npos},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", std::string::npos},
      {"\xE9t\xE9", kFffd + "t" + kFffd, 0},  // Latin-1 "ete" with accents
      {"\x80x", kFffd + "x", 0},
      {"\xF8\x80", fffd(2), 0},
      {"\xE4\xB8", kFffd, 0},  // cut short at the end
      {"a\xE2\x82" "b", "a" + kFffd + "b", 1},  // cut short before an ASCII byte
      {"\xE4" "a\xB8", kFffd + "a" + kFffd, 0},
      {"\xC0\x80", fffd(2), 0},  // overlong forms
      {"\xC1\xBF", fffd(2), 0},
      {"\xE0\x80\x80", fffd(3), 0},
      {"\xE0\x9F\xBF", fffd(3), 0},
      {"\xF0\x80\x80\x80", fffd(4), 0},
      {"\xF0\x8F\xBF\xBF", fffd(4), 0},
      {"\xED\xA0\x80", fffd(3), 0},  // surrogates
      {"\xED\xBF\xBF", fffd(3), 0},
      {"\xF4\x90\x80\x80", fffd(4), 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", fffd(4), 0},
      {"\xF7\xBF\xBF\xBF", fffd(4), 0},
      {"\xFF", kFffd, 0},
      {"\xF1\x80\x80" "\xE1\x80", fffd(2), 0},  // two cut-short sequences in a row
      {"\xF4\x8F\xBF\xBF" "\xC2", "\xF4\x8F\xBF\xBF" + kFffd, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair_utf8(c.in), c.out) << ::testing::PrintToString(c.in);
    EXPECT_EQ(find_ill_formed_utf8(c.in), c.first_bad) << ::testing::PrintToString(c.in);
  }
}

// One mark, and only at the very start, is no text: as Python's "utf-8-sig" reads it.
TEST(Utf8, DropsOneLeadingByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  const struct {
    std::string in, out;
  } cases[] = {
      {bom + "a\nb\n", "a\nb\n"},
      {bom + bom + "a", bom + "a"},
      {bom, ""},
      {"a" + bom, "a" + bom},
      {"\n" + bom + "a", "\n" + bom + "a"},
      {"\xEF\xBB", "\xEF\xBB"},  // a mark cut short is left for the UTF-8 repair
      {"\xEF\xBB\xBE", "\xEF\xBB\xBE"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    drop_utf8_bom(text);
    EXPECT_EQ(text, c.out) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace norva_ocr::text
