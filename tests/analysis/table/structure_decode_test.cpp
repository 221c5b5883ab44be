/*
 * Tests turning the table model's raw output into tags, cell boxes and a score, and the dictionary
 * of class tokens that this turning uses. CharDict loads that dictionary from built-in text, a
 * token list or a file, and decode_structure reads the dictionary's tokens and cell-token test.
 * Each step's row of class probabilities is decoded by its highest class, and each cell token
 * takes that step's eight location fractions, scaled into crop pixels. The result is always
 * wrapped in the three opening and closing page tags, even when nothing is decoded.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "analysis/table/char_dict.hpp"
#include "analysis/table/structure_decode.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace norva_ocr::table {
namespace {

// The dictionary always puts the start token first and the end token last. An index past the end
// reads as an empty token and is not a cell token.
TEST(CharDict, BuiltInTextGivesTheStandardFiftyClasses) {
  EXPECT_EQ(DEFAULT_DICT_TEXT.size(), 578u);
  const CharDict d = CharDict::from_text(DEFAULT_DICT_TEXT);
  ASSERT_EQ(d.size(), 50u);
  EXPECT_EQ(d.token(0), "sos");
  EXPECT_EQ(d.token(3), "<tr>");
  EXPECT_EQ(d.token(6), "<td");
  EXPECT_EQ(d.token(8), " colspan=\"2\"");
  EXPECT_EQ(d.token(25), " colspan=\"19\"");
  EXPECT_EQ(d.token(26), " colspan=\"25\"");
  EXPECT_EQ(d.token(27), " rowspan=\"2\"");
  EXPECT_EQ(d.token(45), " rowspan=\"20\"");
  EXPECT_EQ(d.token(46), "<tbody>");
  EXPECT_EQ(d.token(48), "<td></td>");
  EXPECT_EQ(d.token(49), "eos");
  EXPECT_EQ(d.token(50), "");
  for (const std::string& t : d.tokens()) EXPECT_NE(t, "<td>");
  EXPECT_TRUE(d.is_td_token(6));
  EXPECT_TRUE(d.is_td_token(48));
  EXPECT_FALSE(d.is_td_token(5));
  EXPECT_FALSE(d.is_td_token(50));
}

// Build adds the start and end tokens and drops every bare "<td>". It keeps the single existing
// empty cell token where it stands, so no second one is appended.
TEST(CharDict, BuildKeepsAnExistingEmptyCellAndDropsEveryOpenCell) {
  const CharDict d = CharDict::build({"<td>", "<tr>", "<td></td>", "<td>", "</tr>"});
  EXPECT_EQ(d.tokens(), (std::vector<std::string>{"sos", "<tr>", "<td></td>", "</tr>", "eos"}));
}

// A file written on Windows reads as the same tokens as one with plain newlines, or its cell
// tokens would no longer open cells.
TEST(CharDict, CarriageReturnsEndLinesAndFilesMayBeEmpty) {
  const norva_test::TempDir dir("char_dict");
  std::string crlf_text;
  // Each newline becomes CR LF, so each line gains one trailing '\r'.
  for (char c : DEFAULT_DICT_TEXT) crlf_text += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const CharDict crlf = CharDict::from_path(dir.write("crlf_dict.txt", crlf_text));
  EXPECT_EQ(crlf.tokens(), CharDict::from_text(DEFAULT_DICT_TEXT).tokens());
  EXPECT_TRUE(crlf.is_td_token(6));
  // Only the '\r' that ends a line goes; a lone "\r" line is empty.
  EXPECT_EQ(CharDict::from_text("a\rb\r\n\r\n\r").tokens(), (std::vector<std::string>{"sos", "a\rb", "<td></td>", "eos"}));

  // Even an empty file still gets the start token, the empty cell token and the end token.
  const CharDict empty = CharDict::from_path(dir.write("empty_dict.txt", ""));
  EXPECT_EQ(empty.tokens(), (std::vector<std::string>{"sos", "<td></td>", "eos"}));

  // A missing file throws, and the message names the path and the reason.
  try {
    CharDict::from_path("/nonexistent/dict.txt");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "CharDict: cannot use /nonexistent/dict.txt: no such file");
  }
}

TEST(CharDict, AFileWithAByteOrderMarkGivesTheSameTokensAsOneWithout) {
  const norva_test::TempDir dir("char_dict");
  const std::string text(DEFAULT_DICT_TEXT);
  const CharDict plain = CharDict::from_path(dir.write("plain_dict.txt", text));
  const CharDict marked = CharDict::from_path(dir.write("bom_dict.txt", "\xEF\xBB\xBF" + text));
  EXPECT_EQ(marked.tokens(), plain.tokens());
  // The mark is dropped before the first line is read, so index 1 matches the plain file.
  EXPECT_EQ(marked.token(1), "<thead>");
}

// Tokens reach Python in the table HTML: a Latin-1 byte must not survive as it is.
TEST(CharDict, FilesGiveWellFormedTokensAndUnreadableOnesThrow) {
  const norva_test::TempDir temp("char_dict");
  const std::string path = temp.write("latin1_dict.txt", "<tr>\n\xE9t\xE9\n");
  std::string err;
  const CharDict d = [&] {
    CharDict loaded;
    err = norva_test::capture_stderr([&] { loaded = CharDict::from_path(path); });
    return loaded;
  }();
  // Each 0xE9 byte, which is invalid as UTF-8, comes back replaced by the same three-byte
  // sequence. A warning naming the file goes to stderr.
  EXPECT_EQ(d.tokens(), (std::vector<std::string>{"sos", "<tr>", "\xEF\xBF\xBDt\xEF\xBF\xBD",
                                                  "<td></td>", "eos"}));
  EXPECT_NE(err.find(path), std::string::npos) << err;

  // Anything but a regular file is refused unread: a named pipe would block the load for good.
  const norva_test::TempDir scratch;
  const std::string pipe = scratch.file("pipe.txt");
  // The pipe is created with no writer, so opening it for reading would wait forever.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::pair<std::string, std::string> refused[] = {
      {scratch.path(), "not a regular file (a directory)"},
      {pipe, "not a regular file (a named pipe)"},
      {"/dev/zero", "not a regular file (a character device)"},
  };
  for (const auto& [file, why] : refused) {
    try {
      CharDict::from_path(file);
      ADD_FAILURE() << "no exception for " << file;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "CharDict: cannot use " + file + ": " + why);
    }
  }
}

// Rows of one-hot-ish probabilities: `top` gets p, the rest share what is left.
struct Steps {
  std::vector<float> probs, locs;
  // Every call appends exactly 50 probabilities, matching the class count passed to
  // decode_structure, and eight location values, which default to all 0.5.
  void add(size_t top, float p, std::vector<float> loc = std::vector<float>(8, 0.5f)) {
    for (size_t k = 0; k < 50; ++k) probs.push_back(k == top ? p : (1.0f - p) / 49.0f);
    locs.insert(locs.end(), loc.begin(), loc.end());
  }
  // This counts steps, not floats.
  size_t size() const { return probs.size() / 50; }
};

TEST(DecodeStructure, CellStepsCarryQuadsAndTheScoreIsTheMeanTopProbability) {
  const CharDict d = CharDict::from_text(DEFAULT_DICT_TEXT);
  Steps s;
  const float p[] = {0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f};
  // These classes give <tr>, then a cell opened with "<td", colspan 2, ">" and "</td>", then
  // </tr>. Only class 6 is a cell token, so exactly one quad comes out.
  const size_t classes[] = {3, 6, 8, 7, 5, 4};
  for (size_t i = 0; i < 6; ++i)
    s.add(classes[i], p[i], {0.1f, 0.2f, 0.5f, 0.2f, 0.5f, 0.4f, 0.1f, 0.4f});
  const StructureResult r = decode_structure(s.probs.data(), s.locs.data(), s.size(), 50, d, 488,
                                             488, 100, 50);
  EXPECT_EQ(r.tokens, (std::vector<std::string>{"<html>", "<body>", "<table>", "<tr>", "<td",
                                                " colspan=\"2\"", ">", "</td>", "</tr>", "</table>",
                                                "</body>", "</html>"}));
  ASSERT_EQ(r.cell_quads.size(), 1u);
  // 100 x 50 crop: multiplier 100 on both axes.
  EXPECT_EQ(r.cell_quads[0], (std::array<int, 8>{10, 20, 50, 20, 50, 40, 10, 40}));
  EXPECT_NEAR(r.score, (0.9f + 0.8f + 0.7f + 0.6f + 0.5f + 0.4f) / 6.0f, 1e-6f);
}

// Locations are fractions of the input: outside [0, 1] they are clamped before scaling, and
// NaN counts as 0, so no cell leaves its crop.
TEST(DecodeStructure, LocationsAreClampedToTheUnitRange) {
  const CharDict d = CharDict::from_text(DEFAULT_DICT_TEXT);
  Steps s;
  s.add(48, 0.9f, {5.0f, -3.0f, 1e10f, NAN, -INFINITY, INFINITY, 0.25f, 1.0f});
  const StructureResult r =
      decode_structure(s.probs.data(), s.locs.data(), s.size(), 50, d, 488, 488, 100, 50);
  ASSERT_EQ(r.cell_quads.size(), 1u);
  // Clamped to 1, 0, 1, 0, 0, 1, 0.25 and 1, then times 100, this gives the expected quad.
  EXPECT_EQ(r.cell_quads[0], (std::array<int, 8>{100, 0, 100, 0, 0, 100, 25, 100}));
}

TEST(DecodeStructure, StartAndEndClasses) {
  const CharDict d = CharDict::from_text(DEFAULT_DICT_TEXT);
  Steps s;
  s.add(49, 0.9f);  // end class at step 0: skipped
  s.add(0, 0.9f);   // start class: skipped, not counted
  s.add(48, 0.5f);
  s.add(49, 0.9f);  // ends decoding
  s.add(3, 0.9f);
  const StructureResult r =
      decode_structure(s.probs.data(), s.locs.data(), s.size(), 50, d, 488, 488, 488, 488);
  EXPECT_EQ(r.tokens.size(), 7u);
  EXPECT_EQ(r.tokens[3], "<td></td>");
  EXPECT_EQ(r.cell_quads.size(), 1u);
  // Only the empty-cell step is averaged. The skipped start and end steps, and the step after the
  // end, add nothing to the score.
  EXPECT_FLOAT_EQ(r.score, 0.5f);

  // With zero steps and null buffers, only the six wrapper tokens remain and the score is 0.
  const StructureResult none = decode_structure(nullptr, nullptr, 0, 50, d, 488, 488, 10, 10);
  EXPECT_EQ(none.tokens.size(), 6u);
  EXPECT_TRUE(none.cell_quads.empty());
  EXPECT_EQ(none.score, 0.0f);
}

TEST(DecodeStructure, ClassesPastASmallDictionaryGiveEmptyTokens) {
  // The end class comes from the dictionary, not from the 50 probability columns. Step 2 therefore
  // stops decoding, and class 10 reads as an empty token.
  const CharDict d = CharDict::build({"<tr>"});  // sos, <tr>, <td></td>, eos: end class 3
  Steps s;
  s.add(1, 0.9f);
  s.add(10, 0.9f);
  s.add(3, 0.9f);
  s.add(1, 0.9f);
  const StructureResult r =
      decode_structure(s.probs.data(), s.locs.data(), s.size(), 50, d, 488, 488, 488, 488);
  EXPECT_EQ(r.tokens, (std::vector<std::string>{"<html>", "<body>", "<table>", "<tr>", "",
                                                "</table>", "</body>", "</html>"}));
}

TEST(DecodeStructure, TiesAndNaNRows) {
  const CharDict d = CharDict::from_text(DEFAULT_DICT_TEXT);
  std::vector<float> probs(100, 0.0f);
  // With classes 3 and 4 tied at 0.5, the lower index wins and gives "<tr>".
  probs[3] = probs[4] = 0.5f;                       // tie: lower index
  for (size_t k = 50; k < 100; ++k) probs[k] = NAN;  // NaN row: class 0, skipped
  const std::vector<float> locs(16, 0.5f);
  const StructureResult r = decode_structure(probs.data(), locs.data(), 2, 50, d, 488, 488, 10, 10);
  EXPECT_EQ(r.tokens.size(), 7u);
  // 7 tokens means the NaN row added no token.
  EXPECT_EQ(r.tokens[3], "<tr>");
}

}  // namespace
}  // namespace norva_ocr::table
