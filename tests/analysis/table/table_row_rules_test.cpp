// Rules of the table path that hand-made grids pin exactly: which lines share a text row, where
// a stacked row splits, where a line running into the next column is cut, and how far a table
// region grows over the rows above it.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "analysis/table/cell_matcher.hpp"
#include "analysis/table/table_html.hpp"
#include "analysis/table/table_postprocess.hpp"
#include "pipeline/unified/table_crop.hpp"

namespace norva_ocr::table {
namespace {

std::array<int, 8> quad(int x0, int y0, int x1, int y1) { return {x0, y0, x1, y0, x1, y1, x0, y1}; }

std::vector<std::string> table_tokens(int rows, int cols) {
  std::vector<std::string> t{"<html>", "<body>", "<table>"};
  for (int r = 0; r < rows; ++r) {
    t.push_back("<tr>");
    for (int c = 0; c < cols; ++c) t.push_back("<td></td>");
    t.push_back("</tr>");
  }
  t.insert(t.end(), {"</table>", "</body>", "</html>"});
  return t;
}

// Rows of a table's texts by its cells' places.
std::vector<std::vector<std::string>> rows_of(const std::vector<std::string>& tokens,
                                              const std::vector<std::array<int, 8>>& quads,
                                              const std::vector<MatchedCell>& cells, const std::vector<std::string>& texts) {
  std::vector<std::vector<std::string>> rows;
  for (const backend::TableCell& c : build_table_cells(tokens, quads, cells, texts)) {
    if (c.row < 0 || c.col < 0) continue;
    if (static_cast<size_t>(c.row) >= rows.size()) rows.resize(static_cast<size_t>(c.row) + 1);
    auto& row = rows[static_cast<size_t>(c.row)];
    if (static_cast<size_t>(c.col) >= row.size()) row.resize(static_cast<size_t>(c.col) + 1);
    row[static_cast<size_t>(c.col)] = c.text;
  }
  return rows;
}

TEST(TableRowRules, AShortLineSharesATallLinesRowWhenItOverlapsItByMoreThanHalfItsOwnHeight) {
  const std::array<float, 4> tall{0, 0, 100, 40};
  struct Case {
    std::array<float, 4> other;
    bool same;
  };
  const std::vector<Case> cases = {
      {{120, 30, 160, 46}, true},   // 10 of its 16 pixels beside the tall line
      {{120, 33, 160, 49}, false},  // 7 of 16: a row below, though it touches the tall line
      {{120, -6, 160, 10}, true},   // the same from above
      {{120, -9, 160, 7}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::same_text_row(tall, c.other), c.same) << c.other[1];
    EXPECT_EQ(detail::same_text_row(c.other, tall), c.same) << c.other[1];
  }
}

// Two columns under a header; the rows below it each hold two text rows in every cell, a short
// key over another that would have fitted after it (no wrapped line). The row just under the
// header splits as the one below it does.
TEST(TableRowRules, AStackedRowDirectlyUnderTheHeaderSplitsAsOneLowerDown) {
  std::vector<std::string> tokens = table_tokens(3, 2);
  std::vector<std::array<int, 8>> quads = {quad(0, 0, 300, 30),   quad(300, 0, 500, 30),  quad(0, 30, 300, 90),
                                           quad(300, 30, 500, 90), quad(0, 90, 300, 150), quad(300, 90, 500, 150)};
  std::vector<OcrLine> lines = {
      {{10, 5, 280, 25}, "Keys of the table, long enough"}, {{310, 5, 380, 25}, "Value"},
      {{10, 35, 60, 55}, "alpha"},  {{310, 35, 350, 55}, "one"},  {{10, 62, 55, 82}, "beta"}, {{310, 62, 350, 82}, "two"},
      {{10, 95, 70, 115}, "gamma"}, {{310, 95, 360, 115}, "three"}, {{10, 122, 50, 142}, "zeta"},
      {{310, 122, 350, 142}, "four"}};
  std::vector<std::string> texts;
  for (const OcrLine& l : lines) texts.push_back(l.text);
  std::vector<MatchedCell> cells(6);
  const std::vector<std::vector<size_t>> held = {{0}, {1}, {2, 4}, {3, 5}, {6, 8}, {7, 9}};
  for (size_t c = 0; c < 6; ++c) {
    cells[c].lines = held[c];
    const auto& q = quads[c];
    cells[c].box = {static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[4]), static_cast<float>(q[5])};
  }
  detail::split_stacked_rows(tokens, quads, cells, lines, texts);
  const std::vector<std::vector<std::string>> expected = {
      {"Keys of the table, long enough", "Value"}, {"alpha", "one"}, {"beta", "two"}, {"gamma", "three"}, {"zeta", "four"}};
  EXPECT_EQ(rows_of(tokens, quads, cells, texts), expected);
}

// The first column's cells run wide, past where the second column's text starts; a line of the
// first column runs on into the second, whose cell in that row is empty. The cut falls just
// before the second column's text, not at the cells' boundary, which goes through the line's
// last words.
TEST(TableRowRules, TheCutOfALineRunningIntoTheNextColumnFallsBeforeThatColumnsText) {
  const std::vector<std::string> tokens = table_tokens(2, 2);
  const std::vector<std::array<int, 8>> quads = {quad(0, 0, 300, 30), quad(300, 0, 400, 30), quad(0, 30, 300, 60),
                                                 quad(300, 30, 400, 60)};
  std::vector<OcrLine> lines = {{{10, 5, 80, 25}, "Name"}, {{260, 5, 330, 25}, "Value"}, {{10, 35, 300, 55}, "Do-not mask Yes"}};
  std::vector<std::string> texts = {"Name", "Value", "Do-not mask Yes"};
  std::vector<MatchedCell> cells(4);
  for (size_t c = 0; c < 4; ++c) {
    const auto& q = quads[c];
    cells[c].box = {static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[4]), static_cast<float>(q[5])};
  }
  cells[0].lines = {0};
  cells[1].lines = {1};
  cells[2].lines = {2};
  std::vector<Box> asked;
  const CellRecognizerFn reader = [&](const std::vector<Box>& boxes) {
    asked = boxes;
    return std::vector<backend::RecResult>{{"Do-not mask", 0.9f}, {"Yes", 0.9f}};
  };
  detail::split_lines_across_columns(tokens, quads, cells, lines, texts, reader);
  ASSERT_EQ(asked.size(), 2u);
  // "Value" starts at 260: the parts meet two pixels before it.
  EXPECT_EQ(box_bounds(asked[0])[2], 258);
  EXPECT_EQ(box_bounds(asked[1])[0], 258);
  EXPECT_EQ(rows_of(tokens, quads, cells, texts),
            (std::vector<std::vector<std::string>>{{"Name", "Value"}, {"Do-not mask", "Yes"}}));
}

// A table of two columns with three rows above it that line up with its columns, each within
// reach of the next: the region grows over the two nearest and stops before the third.
TEST(TableRowRules, ARegionGrowsOverTwoAlignedRowsAboveItAndNotAThird) {
  auto row = [](int y, std::vector<OCRResultItem>& out) {
    for (const int x : {100, 300}) {
      OCRResultItem it;
      it.text = "cell";
      it.box = box_from_bounds(x, y, x + 100, y + 20);
      out.push_back(it);
    }
  };
  std::vector<OCRResultItem> items;
  for (const int y : {115, 145, 175}) row(y, items);   // above the region
  for (const int y : {210, 240, 270}) row(y, items);   // inside
  const Box region = box_from_bounds(90, 200, 410, 300);
  const Box grown = pipeline::detail::grow_to_aligned_rows(region, items);
  EXPECT_EQ(box_bounds(grown), (std::array<int32_t, 4>{90, 145, 410, 300}));
  // With only one of them there, it joins alone.
  std::vector<OCRResultItem> one(items.begin() + 4, items.end());
  EXPECT_EQ(box_bounds(pipeline::detail::grow_to_aligned_rows(region, one))[1], 175);
}

}  // namespace
}  // namespace norva_ocr::table
