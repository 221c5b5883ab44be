/*
 * Tests `FormulaTokenizer` against `tokenizer.json` bodies written into a scratch folder. Loading
 * reads the vocabulary into an id table sized by the largest id; the end id is 2 unless an added
 * `</s>` sets it; added tokens can replace contents or mark ids as special. Decoding stops at the
 * end id, skips special and unknown ids, and maps the byte alphabet back to UTF-8 with U+FFFD for
 * bad bytes. It then trims the ends and removes markers, with LaTeX clean-up only on request.
 * Files that are not regular files, or that hold malformed JSON, are refused, and non-regular
 * files are never opened.
 */
#include "analysis/formula/ppformulanet/formula_tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "analysis/formula/ppformulanet/formula_fixture.hpp"

namespace norva_ocr::formula {
namespace {

using formula_test::TempDir;

std::optional<FormulaTokenizer> load_text(const TempDir& dir, const std::string& body) {
  // Every call writes the same file name, so each test can load several bodies from one folder.
  return FormulaTokenizer::load(dir.write("tokenizer.json", body));
}

// Vocabulary of the given JSON members, no added tokens.
std::string vocab_file(const std::string& members) {
  // Only `model.vocab` is present, so no added tokens set the end id or special ids.
  return R"({"model": {"vocab": {)" + members + "}}}";
}

// Takes the ids by value so tests can pass brace lists.
std::string decode(const FormulaTokenizer& tok, std::vector<int64_t> ids, bool post = false) {
  return tok.decode(ids, post);
}

TEST(FormulaTokenizer, LoadsVocabularyAndStopsAtTheDefaultEndId) {
  TempDir dir;
  auto tok = load_text(dir, vocab_file(R"("a": 5, "b": 7)"));
  ASSERT_TRUE(tok.has_value());
  // Largest id 7 plus one gives 8; decoding stops at the default end id 2, so the trailing 5 is
  // dropped.
  EXPECT_EQ(tok->table_size(), 8u);
  EXPECT_EQ(tok->eos_id(), 2);
  EXPECT_EQ(decode(*tok, {5, 7, 2, 5}), "ab");
}

TEST(FormulaTokenizer, AddedTokensSetTheEndIdAndSpecialIds) {
  TempDir dir;
  auto tok = load_text(dir, R"({"model": {"vocab": {"a": 5, "b": 7, "x": 4}},
    "added_tokens": [{"id": 9, "content": "</s>", "special": true},
                     {"id": 4, "content": "<pad>", "special": true},
                     {"id": 8, "content": "c", "special": false},
                     {"id": 7, "content": "B"},
                     "not an object", {"content": "no id"}]})");
  ASSERT_TRUE(tok.has_value());
  EXPECT_EQ(tok->eos_id(), 9);
  // Largest id 9 plus one gives 10; entries that are not objects or lack an id are skipped without
  // failing the load.
  EXPECT_EQ(tok->table_size(), 10u);
  // 2 is an ordinary unknown id now; 4 is special; the added content replaces "b".
  EXPECT_EQ(decode(*tok, {5, 2, 4, 7, 8, 9, 5}), "aBc");
}

TEST(FormulaTokenizer, ReadsIdsAsUnsignedNumbers) {
  TempDir dir;
  // A float is truncated, a boolean is 0 or 1; the largest id allowed is 2^20.
  auto tok = load_text(dir, vocab_file(R"("a": 5.7, "t": true, "m": 1048576)"));
  ASSERT_TRUE(tok.has_value());
  // 2^20 + 1 entries; `true` was read as id 1, so ids 5, 1 and 1048576 decode to "atm".
  EXPECT_EQ(tok->table_size(), 1048577u);
  EXPECT_EQ(decode(*tok, {5, 1, 1048576}), "atm");

  // Two tokens on one id: the one that sorts last wins.
  auto dup = load_text(dir, vocab_file(R"("q": 3, "p": 3)"));
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(decode(*dup, {3}), "q");

  // An "added_tokens" that is not an array is ignored.
  auto ignored = load_text(dir, R"({"model": {"vocab": {"a": 3}}, "added_tokens": {"id": 3}})");
  ASSERT_TRUE(ignored.has_value());
  EXPECT_EQ(decode(*ignored, {3}), "a");
}

TEST(FormulaTokenizer, RefusesBrokenFiles) {
  TempDir dir;
  // Files it cannot use say why; a named pipe or a device is not opened at all.
  const std::string pipe = dir.path() + "/pipe.json";
  // Opening a FIFO for reading blocks until a writer appears, so the loader must reject it from
  // its file type alone.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::pair<std::string, std::string> unusable[] = {
      {dir.path() + "/missing.json", "no such file"},
      {dir.path(), "not a regular file (a directory)"},
      {pipe, "not a regular file (a named pipe)"},
      {"/dev/zero", "not a regular file (a character device)"},
  };
  for (const auto& [path, why] : unusable) {
    std::string problem;
    // Each unusable path yields no tokenizer and a reason in `problem`.
    EXPECT_FALSE(FormulaTokenizer::load(path, &problem).has_value()) << path;
    EXPECT_EQ(problem, why) << path;
  }
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"not JSON", "{\"model\": {\"vocab\": {\"a\": 1}"},
      {"empty file", ""},
      {"top level is an array", "[]"},
      {"no model", R"({"vocab": {"a": 1}})"},
      {"model is not an object", R"({"model": "bpe"})"},
      {"no vocab", R"({"model": {"merges": []}})"},
      {"vocab is an array", R"({"model": {"vocab": ["a"]}})"},
      {"id is a string", vocab_file(R"("a": "1")")},
      {"id is null", vocab_file(R"("a": null)")},
      {"id above 2^20", vocab_file(R"("a": 1048577)")},
      {"negative id", vocab_file(R"("a": -1)")},
      {"special is a number", R"({"model": {"vocab": {"a": 1}},
         "added_tokens": [{"id": 9, "content": "</s>", "special": 1}]})"},
      {"added id above 2^20", R"({"model": {"vocab": {"a": 1}},
         "added_tokens": [{"id": 2000000, "content": "x"}]})"},
      {"content is not a string", R"({"model": {"vocab": {"a": 1}},
         "added_tokens": [{"id": 3, "content": 5}]})"},
  };
  // Each malformed body is refused; only the refusal is checked here, not the reason.
  for (const auto& c : cases) EXPECT_FALSE(load_text(dir, c.body).has_value()) << c.what;
}

TEST(FormulaTokenizer, DecodesTheByteAlphabet) {
  TempDir dir;
  // U+0120 stands for a space, U+010A for a line feed; U+00C3 U+00A9 are the bytes of "é".
  auto tok = load_text(dir, vocab_file(
      "\"a\": 3, \"\xC4\xA0x\": 4, \"\xC3\x83\xC2\xA9\": 5, \"\xC3\x83\": 6, \"\xC4\x8A\": 7, "
      "\"\xE4\xB8\xAD\": 8, \" [BOS]x^2[EOS] \": 9, \"[PA\": 10, \"D]\": 11, "
      "\"\xC3\x80\xC4\xA2\": 12, \"\xC3\xAD\xC5\x82\xC4\xA2\": 13"));
  ASSERT_TRUE(tok.has_value());
  EXPECT_EQ(decode(*tok, {3, 4}), "a x");
  EXPECT_EQ(decode(*tok, {5}), "\xC3\xA9");
  EXPECT_EQ(decode(*tok, {3, 6}), "a\xEF\xBF\xBD") << "a lone lead byte becomes U+FFFD";
  // The bytes C0 80 (an overlong NUL) and ED A0 80 (a surrogate): one U+FFFD per byte.
  EXPECT_EQ(decode(*tok, {12}), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(decode(*tok, {13}), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(decode(*tok, {7, 3, 7, 3, 7}), "a\na") << "ends trimmed, inner line feed kept";
  EXPECT_EQ(decode(*tok, {8}), "\xE4\xB8\xAD") << "code points beyond the alphabet pass as they are";
  // Both markers and the spaces around them go, leaving only the formula.
  EXPECT_EQ(decode(*tok, {9}), "x^2");
  EXPECT_EQ(decode(*tok, {3, 10, 11, 3}), "aa") << "a marker split over two tokens";
  // Id 99 and 1 << 30 lie beyond the table of 14 entries, and -1 is negative; each is skipped.
  EXPECT_EQ(decode(*tok, {-1, 3, 99, 1 << 30, 3}), "aa") << "unknown ids are skipped";
  EXPECT_EQ(decode(*tok, {}), "");
}

TEST(FormulaTokenizer, PostProcessesOnlyWhenAsked) {
  TempDir dir;
  auto tok = load_text(dir, vocab_file(R"("a": 3, " +": 4, " b": 5)"));
  ASSERT_TRUE(tok.has_value());
  // Without post-processing the spaces carried by the tokens stay; with it they are removed, as
  // calling `latex_post_process` directly also does.
  EXPECT_EQ(decode(*tok, {3, 4, 5}, false), "a + b");
  EXPECT_EQ(decode(*tok, {3, 4, 5}, true), "a+b");
  EXPECT_EQ(FormulaTokenizer::latex_post_process("a + b"), "a+b");
}

TEST(FormulaTokenizerDetail, ByteTableInvertsTheAlphabet) {
  EXPECT_EQ(detail::byte_for_code_point('!'), '!');
  // Code points that the alphabet does not use come back as -1.
  EXPECT_EQ(detail::byte_for_code_point(' '), -1);
  EXPECT_EQ(detail::byte_for_code_point(0xAD), -1);
  EXPECT_EQ(detail::byte_for_code_point(0xAE), 0xAE);
  EXPECT_EQ(detail::byte_for_code_point(256), 0);
  EXPECT_EQ(detail::byte_for_code_point(288), 32);
  EXPECT_EQ(detail::byte_for_code_point(289), 127);
  EXPECT_EQ(detail::byte_for_code_point(322), 160);
  EXPECT_EQ(detail::byte_for_code_point(323), 173);
  EXPECT_EQ(detail::byte_for_code_point(324), -1);
}

TEST(FormulaTokenizerDetail, RemovesMarkers) {
  EXPECT_EQ(detail::remove_markers("[BOS][PAD]a[EOS]b[EO"), "ab[EO");
  // Removing the inner [EOS] leaves the outer brackets forming a new "[EOS]", which is not scanned
  // again.
  EXPECT_EQ(detail::remove_markers("[[EOS]EOS]"), "[EOS]") << "one left-to-right pass";
}

}  // namespace
}  // namespace norva_ocr::formula
