/*
 * Tests the step from table tokens and matched text lines to HTML and to grid cells.
 * reconstruct_html walks the tokens and fills the i-th cell token with the escaped, space-joined
 * text lines of the i-th MatchedCell. build_table_cells walks the same tokens with one quad per
 * cell token, giving plain cell text and grid row, column and spans. sanitize_table_html applies
 * an allow list of tags and attributes to arbitrary HTML.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/table/table_html.hpp"

namespace norva_ocr::table {
namespace {

using Tokens = std::vector<std::string>;

// This builds the same three-tag wrapper that decode_structure puts around its tokens.
Tokens wrap(Tokens body) {
  Tokens t{"<html>", "<body>", "<table>"};
  t.insert(t.end(), body.begin(), body.end());
  t.insert(t.end(), {"</table>", "</body>", "</html>"});
  return t;
}

// The first member is left empty; the second lists indices into the text list.
MatchedCell cell_with(std::vector<size_t> lines) { return MatchedCell{{}, std::move(lines)}; }

// <, > and & are escaped, while <b> and </b> pass through and quotes stay as they are.
TEST(TableHtml, EscapesCellTextButKeepsBold) {
  EXPECT_EQ(escape_cell_text("a<b"), "a&lt;b");
  EXPECT_EQ(escape_cell_text("<script>alert(1)</script>"), "&lt;script&gt;alert(1)&lt;/script&gt;");
  EXPECT_EQ(escape_cell_text("<b>R&D</b> \"x\""), "<b>R&amp;D</b> \"x\"");
}

TEST(TableHtml, CellContentsGoIntoTheirCells) {
  const Tokens tokens = wrap({"<tr>", "<td></td>", "<td", " colspan=\"2\"", ">", "</td>",
                              "<td></td>", "</tr>"});
  const Tokens texts{"<script>x</script>", "<b>Total", "12</b>", " lead", "ghost"};
  // Cell 2 points past the text list: nothing, no read outside it.
  const std::vector<MatchedCell> cells{cell_with({0}), cell_with({1, 2}), cell_with({9})};
  EXPECT_EQ(reconstruct_html(tokens, cells, texts),
            "<html><body><table><tr><td>&lt;script&gt;x&lt;/script&gt;</td>"
            "<td colspan=\"2\"><b>Total 12</b></td><td></td></tr></table></body></html>");
  // A single line keeps its leading space in the HTML.
  EXPECT_EQ(reconstruct_html(wrap({"<tr>", "<td></td>", "</tr>"}), {cell_with({3})}, texts),
            "<html><body><table><tr><td> lead</td></tr></table></body></html>");
  // No matched cells at all: the cells stay empty.
  EXPECT_EQ(reconstruct_html(wrap({"<tr>", "<td></td>", "</tr>"}), {}, texts),
            "<html><body><table><tr><td></td></tr></table></body></html>");
}

// "a " already ends in a space, so none is added. "b" gets one, and the empty piece adds nothing,
// so "c" follows that single space.
TEST(TableHtml, MultiLineCellsSeparatePiecesWithOneSpace) {
  const Tokens tokens = wrap({"<tr>", "<td></td>", "</tr>"});
  const Tokens texts{"a ", "b", "", "c"};
  EXPECT_EQ(reconstruct_html(tokens, {cell_with({0, 1, 2, 3})}, texts),
            "<html><body><table><tr><td>a b c</td></tr></table></body></html>");
  // An empty last entry still leaves the space after the previous piece.
  EXPECT_EQ(reconstruct_html(tokens, {cell_with({1, 2})}, texts),
            "<html><body><table><tr><td>b </td></tr></table></body></html>");
}

// An empty token list gives an empty string. Tokens with no cells are joined unchanged.
TEST(TableHtml, ShortAndEmptyStructures) {
  EXPECT_EQ(reconstruct_html({}, {}, {}), "");
  EXPECT_EQ(reconstruct_html(wrap({}), {}, {}), "<html><body><table></table></body></html>");
  EXPECT_EQ(reconstruct_html({"<a>", "<b>"}, {}, {}), "<a><b>");
}

// The cell text drops the bold tags and a leading space, and is not escaped, so "a<b" keeps its
// '<'. Each quad is copied as given.
TEST(TableCells, TextsArePlainPieces) {
  const Tokens tokens = wrap({"<tr>", "<td></td>", "<td></td>", "<td></td>", "</tr>"});
  const std::vector<std::array<int, 8>> quads(3, std::array<int, 8>{1, 2, 3, 4, 5, 6, 7, 8});
  const Tokens texts{"<b>Total", "12</b>", " a<b", ""};
  const auto cells =
      build_table_cells(tokens, quads, {cell_with({0, 1}), cell_with({2}), cell_with({3})}, texts);
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[0].text, "Total 12");
  EXPECT_EQ(cells[1].text, "a<b");
  EXPECT_EQ(cells[2].text, "");
  EXPECT_EQ(cells[2].quad[7], 8);
}

struct Place {
  int32_t row, col, row_span, col_span;
};

// Checks only placement and spans; text and quads are not compared.
void expect_places(const std::vector<backend::TableCell>& cells, const std::vector<Place>& want) {
  ASSERT_EQ(cells.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(cells[i].row, want[i].row) << "cell " << i;
    EXPECT_EQ(cells[i].col, want[i].col) << "cell " << i;
    EXPECT_EQ(cells[i].row_span, want[i].row_span) << "cell " << i;
    EXPECT_EQ(cells[i].col_span, want[i].col_span) << "cell " << i;
  }
}

// There are n zeroed quads and no matched text, so only grid placement is exercised.
std::vector<backend::TableCell> place(const Tokens& body, size_t n) {
  return build_table_cells(wrap(body), std::vector<std::array<int, 8>>(n), {}, {});
}

TEST(TableCells, GridPlacementWithSpans) {
  // The colspan pushes the next cell to column 2.
  expect_places(place({"<tr>", "<td", " colspan=\"2\"", ">", "</td>", "<td></td>", "</tr>", "<tr>",
                       "<td></td>", "<td></td>", "<td></td>", "</tr>"},
                      5),
                {{0, 0, 1, 2}, {0, 2, 1, 1}, {1, 0, 1, 1}, {1, 1, 1, 1}, {1, 2, 1, 1}});
  // The rowspan fills column 0 of row 1, so that row's only cell goes to column 1.
  expect_places(place({"<tr>", "<td", " rowspan=\"2\"", ">", "</td>", "<td></td>", "</tr>", "<tr>",
                       "<td></td>", "</tr>"},
                      3),
                {{0, 0, 2, 1}, {0, 1, 1, 1}, {1, 1, 1, 1}});
  // A colspan of 99 is capped at 64.
  expect_places(place({"<tr>", "<td", " colspan=\"99\"", ">", "</td>", "</tr>"}, 1), {{0, 0, 1, 64}});
  // No quote: 1; no digits: 0, which counts as 1.
  expect_places(place({"<tr>", "<td", " colspan=2x", " rowspan=\"\"", ">", "</td>", "</tr>"}, 1),
                {{0, 0, 1, 1}});
}

TEST(TableCells, CellsOutsideRowsOrPastTheQuadsStayUnplaced) {
  // A cell before any <tr>, and more cell tokens than quads.
  expect_places(place({"<td></td>", "<tr>", "<td></td>", "<td></td>", "</tr>"}, 2),
                {{-1, -1, 1, 1}, {0, 0, 1, 1}});
}

TEST(SanitizeTableHtml, AllowListCleaning) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {
           // Tag and attribute names are lowercased, and unlisted attributes such as onclick are
           // dropped. Values are re-quoted with double quotes, and characters such as ';' are
           // stripped from them.
           Case{"<TD COLSPAN=\"2\" onclick=\"evil()\" ALIGN='left;x'>",
                "<td colspan=\"2\" align=\"leftx\">"},
           Case{"<script>x</script>b", "b"},
           Case{"<ScRiPt src=a>x</SCRIPT >b", "b"},
           Case{"<style>p{}</style><td>", "<td>"},
           Case{"<script>never closed", ""},
           Case{"a<b", "a&lt;b"},
           Case{"<div>x</div>", "x"},
           Case{"</TD foo>", "</td>"},
           Case{"<td valign=top align=center>", "<td align=\"center\" valign=\"top\">"},
           Case{"<td rowspan=\"3\">x</td>", "<td rowspan=\"3\">x</td>"},
           Case{"<td onmouseover=alert(1)>", "<td>"},
           Case{"<img src=x onerror=alert(1)>", ""},
       })
    EXPECT_EQ(sanitize_table_html(c.in), c.out) << c.in;
  // Only ASCII letters are lowered; the non-ASCII bytes are kept as they are.
  EXPECT_EQ(to_lower_copy("AbC-Ä"), "abc-Ä");
}

}  // namespace
}  // namespace norva_ocr::table
