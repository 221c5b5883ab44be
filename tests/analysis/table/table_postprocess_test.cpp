#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "analysis/table/table_postprocess.hpp"

namespace norva_ocr::table {
namespace {

Box rect_box(int x0, int y0, int x1, int y1) {
  return Box{Point{x0, y0}, Point{x1, y0}, Point{x1, y1}, Point{x0, y1}};
}

OCRResultItem item(const std::string& text, int x0, int y0, int x1, int y1) {
  OCRResultItem it;
  it.text = text;
  it.confidence = 0.9f;
  it.box = rect_box(x0, y0, x1, y1);
  return it;
}

// One row of two cells, quads in crop pixels: [0,0,50,20] and [50,0,100,20]; the crop's
// origin on the page is (x, y).
StructureResult two_cells(int32_t x = 0, int32_t y = 0) {
  StructureResult s;
  s.origin_x = x;
  s.origin_y = y;
  s.tokens = {"<html>", "<body>", "<table>", "<tr>", "<td></td>", "<td></td>", "</tr>",
              "</table>", "</body>", "</html>"};
  s.cell_quads = {{0, 0, 50, 0, 50, 20, 0, 20}, {50, 0, 100, 0, 100, 20, 50, 20}};
  s.score = 0.75f;
  return s;
}

TEST(TablePostprocess, ItemsInsideTheRegionFillCellsInPagePixels) {
  const Box region = rect_box(200, 100, 300, 120);
  const std::vector<OCRResultItem> items{
      item("left", 205, 104, 240, 116),  // centre inside, first cell once shifted
      item("<b>right</b>", 260, 104, 290, 116),
      item("far", 600, 600, 620, 610),  // outside the region: ignored
  };
  const backend::TableResult r = slanext_postprocess_region(two_cells(200, 100), items, region, {});
  EXPECT_EQ(r.layout_id, -1);
  EXPECT_FLOAT_EQ(r.score, 0.75f);
  EXPECT_EQ(r.box, region);
  EXPECT_EQ(r.html,
            "<html><body><table><tr><td>left</td><td><b>right</b></td></tr></table></body></html>");
  ASSERT_EQ(r.cells.size(), 2u);
  EXPECT_EQ(r.cells[0].quad[0], 200);
  EXPECT_EQ(r.cells[0].quad[1], 100);
  EXPECT_EQ(r.cells[1].quad[4], 300);
  EXPECT_EQ(r.cells[1].text, "right");
  EXPECT_EQ(r.cells[1].col, 1);
}

TEST(TablePostprocess, CentreOnTheEdgeTakesPart) {
  const Box region = rect_box(0, 0, 100, 20);
  // Centre x = (90 + 110 + 110 + 90) / 4 = 100: on the right edge.
  auto r = slanext_postprocess_region(two_cells(), {item("edge", 90, 5, 110, 15)}, region, {});
  EXPECT_EQ(r.cells[1].text, "edge");
  r = slanext_postprocess_region(two_cells(), {item("edge", 91, 5, 111, 15)}, region, {});
  EXPECT_EQ(r.cells[1].text, "");
}

// The crop was clamped to the page; its cells move by the crop's origin, never by a region
// corner off the page (left of it, or past its right edge on a 500-wide page).
TEST(TablePostprocess, CellsMoveByTheCropOriginNotTheRegionCorner) {
  struct Case {
    Box region;
    int32_t origin_x, origin_y;
  };
  for (const Case& c : {Case{rect_box(-30, -10, 100, 20), 0, 0},
                        Case{rect_box(600, 40, 700, 60), 499, 40}}) {
    const auto r = slanext_postprocess_region(two_cells(c.origin_x, c.origin_y), {}, c.region, {});
    ASSERT_EQ(r.cells.size(), 2u);
    EXPECT_EQ(r.cells[0].quad[0], c.origin_x);
    EXPECT_EQ(r.cells[0].quad[1], c.origin_y);
    EXPECT_EQ(r.cells[1].quad[4], c.origin_x + 100);
    EXPECT_EQ(r.box, c.region);
  }
}

TEST(TablePostprocess, EmptyCellsAreReReadOnceWhenLargeEnough) {
  StructureResult s = two_cells();
  s.tokens.insert(s.tokens.begin() + 6, "<td></td>");
  s.cell_quads.push_back({100, 0, 103, 0, 103, 20, 100, 20});  // 3 pixels wide: never re-read
  const std::vector<OCRResultItem> items{item("kept", 5, 4, 40, 16)};
  std::vector<std::vector<Box>> calls;
  const CellRecognizerFn reader = [&](const std::vector<Box>& boxes) {
    calls.push_back(boxes);
    return std::vector<backend::RecResult>{{"<script>alert(1)</script>", 0.9f}, {"extra", 0.9f}};
  };
  const auto r = slanext_postprocess_region(s, items, rect_box(0, 0, 110, 20), reader);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 1u);
  EXPECT_EQ(calls[0][0], rect_box(50, 0, 100, 20));
  EXPECT_EQ(r.cells[1].text, "<script>alert(1)</script>");
  EXPECT_NE(r.html.find("<td>&lt;script&gt;alert(1)&lt;/script&gt;</td>"), std::string::npos);
  EXPECT_EQ(r.html.find("<script>"), std::string::npos);
  EXPECT_EQ(r.cells[2].text, "");
}

TEST(TablePostprocess, WeakOrEmptyAnswersLeaveCellsEmpty) {
  for (const backend::RecResult& answer :
       {backend::RecResult{"low", 0.49f}, backend::RecResult{"", 0.99f}}) {
    const CellRecognizerFn reader = [&](const std::vector<Box>& boxes) {
      return std::vector<backend::RecResult>(boxes.size(), answer);
    };
    const auto r = slanext_postprocess_region(two_cells(), {}, rect_box(0, 0, 100, 20), reader);
    EXPECT_EQ(r.cells[0].text, "");
    EXPECT_EQ(r.cells[1].text, "");
  }
  const CellRecognizerFn exact = [](const std::vector<Box>& boxes) {
    return std::vector<backend::RecResult>(boxes.size(), {"ok", 0.5f});
  };
  EXPECT_EQ(slanext_postprocess_region(two_cells(), {}, rect_box(0, 0, 100, 20), exact).cells[1].text,
            "ok");
  // Fewer answers than candidates: the rest stay empty.
  const CellRecognizerFn short_reader = [](const std::vector<Box>&) {
    return std::vector<backend::RecResult>{{"one", 0.9f}};
  };
  const auto r =
      slanext_postprocess_region(two_cells(), {}, rect_box(0, 0, 100, 20), short_reader);
  EXPECT_EQ(r.cells[0].text, "one");
  EXPECT_EQ(r.cells[1].text, "");
}

TEST(TablePostprocess, EmptyStructureGivesNoHtmlAndNoCells) {
  bool called = false;
  const CellRecognizerFn reader = [&](const std::vector<Box>&) {
    called = true;
    return std::vector<backend::RecResult>{};
  };
  const Box region = rect_box(0, 0, 100, 20);
  const auto r = slanext_postprocess_region({}, {item("x", 5, 5, 20, 15)}, region, reader);
  EXPECT_EQ(r.html, "");
  EXPECT_TRUE(r.cells.empty());
  EXPECT_EQ(r.score, 0.0f);
  EXPECT_EQ(r.box, region);
  EXPECT_FALSE(called);
}

// Where an empty cell may be re-read: only over ink no placed line holds.
TEST(TablePostprocess, ReReadSpanLeavesOutPlacedLines) {
  using Span = std::optional<std::array<int, 4>>;
  const std::array<int, 8> cell{0, 40, 100, 40, 100, 80, 0, 80};  // 100 x 40 at y 40
  struct Case {
    const char* name;
    std::vector<OcrLine> lines;
    std::vector<char> placed;
    float min_height;
    Span expected;
  };
  const std::vector<Case> cases{
      {"nothing placed in it: the whole cell", {{{5, 0, 60, 30}, {}}}, {1}, 8.0f, std::array<int, 4>{0, 40, 100, 80}},
      {"a placed line covers it all: not re-read", {{{5, 36, 60, 84}, {}}}, {1}, 8.0f, Span{}},
      {"a placed line in its top half: the band below", {{{5, 30, 60, 55}, {}}}, {1}, 8.0f,
       std::array<int, 4>{0, 55, 100, 80}},
      {"that band is shorter than half a line: not re-read", {{{5, 30, 60, 55}, {}}}, {1}, 30.0f, Span{}},
      {"the same line not placed anywhere does not count", {{{5, 30, 60, 55}, {}}}, {0}, 8.0f,
       std::array<int, 4>{0, 40, 100, 80}},
      {"a neighbour's line grazing the left edge does not count", {{{-80, 40, 10, 80}, {}}}, {1}, 8.0f,
       std::array<int, 4>{0, 40, 100, 80}},
      {"a placed line reaching a character into it: the band below that line", {{{-80, 40, 30, 60}, {}}}, {1},
       8.0f, std::array<int, 4>{0, 60, 100, 80}},
      {"lines above and below: the band between", {{{5, 30, 60, 50}, {}}, {{5, 70, 60, 90}, {}}}, {1, 1}, 8.0f,
       std::array<int, 4>{0, 50, 100, 70}},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::reread_span(cell, c.lines, c.placed, c.min_height), c.expected) << c.name;
  // Under 4 pixels on a side: never.
  EXPECT_EQ(detail::reread_span({0, 0, 3, 0, 3, 20, 0, 20}, {}, {}, 0.0f), Span{});
  // At the int32 limit, where the cell's float edge rounds past it: clamped, not wrapped.
  constexpr int kMax = std::numeric_limits<int32_t>::max();
  EXPECT_EQ(detail::reread_span({kMax - 40, 0, kMax, 0, kMax, 20, kMax - 40, 20}, {}, {}, 0.0f),
            (std::array<int, 4>{kMax, 0, kMax, 20}));
}

StructureResult rows_of_two(int rows) {
  StructureResult s;
  s.tokens = {"<html>", "<body>", "<table>", "<tbody>"};
  for (int r = 0; r < rows; ++r) {
    for (const char* t : {"<tr>", "<td></td>", "<td></td>", "</tr>"}) s.tokens.push_back(t);
    s.cell_quads.push_back({0, r * 20, 50, r * 20, 50, r * 20 + 20, 0, r * 20 + 20});
    s.cell_quads.push_back({50, r * 20, 100, r * 20, 100, r * 20 + 20, 50, r * 20 + 20});
  }
  for (const char* t : {"</tbody>", "</table>", "</body>", "</html>"}) s.tokens.push_back(t);
  s.score = 0.9f;
  return s;
}

// The model predicts a third row past the table's end, drifted up over the second row (what
// is left below its lines is under half a line high): its cells hold no line of their own and must neither read the second row again nor stay as an
// empty row.
TEST(TablePostprocess, ARowPastTheTableEndIsNeitherReReadNorKept) {
  StructureResult s = rows_of_two(3);
  s.cell_quads[4] = {0, 30, 50, 30, 50, 44, 0, 44};
  s.cell_quads[5] = {50, 30, 100, 30, 100, 44, 50, 44};
  const std::vector<OCRResultItem> items{item("a", 5, 2, 40, 18), item("b", 55, 2, 90, 18),
                                         item("wilcox", 5, 22, 45, 38), item("m, n", 55, 22, 90, 38)};
  std::vector<Box> asked;
  const CellRecognizerFn reader = [&](const std::vector<Box>& boxes) {
    asked.insert(asked.end(), boxes.begin(), boxes.end());
    return std::vector<backend::RecResult>(boxes.size(), {"WIIcOX", 0.9f});
  };
  const auto r = slanext_postprocess_region(s, items, rect_box(0, 0, 100, 60), reader);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(r.html,
            "<html><body><table><tbody><tr><td>a</td><td>b</td></tr><tr><td>wilcox</td><td>m, n</td></tr>"
            "</tbody></table></body></html>");
  ASSERT_EQ(r.cells.size(), 4u);
  EXPECT_EQ(r.cells[3].row, 1);
  EXPECT_EQ(r.cells[3].col, 1);
}

// The crop's margin shows the model the end of the paragraph above the table, and it predicts a
// row there: that row holds no table line, so its cells must not read the paragraph's ink.
TEST(TablePostprocess, ARowAboveTheTableIsNeitherReReadNorKept) {
  const std::vector<OCRResultItem> items{item("beta", 5, 22, 40, 38), item("a, b", 55, 22, 90, 38)};
  std::vector<Box> asked;
  const CellRecognizerFn reader = [&](const std::vector<Box>& boxes) {
    asked.insert(asked.end(), boxes.begin(), boxes.end());
    return std::vector<backend::RecResult>(boxes.size(), {"set of distributions.", 0.9f});
  };
  const auto r = slanext_postprocess_region(rows_of_two(2), items, rect_box(0, 0, 100, 60), reader);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(r.html, "<html><body><table><tbody><tr><td>beta</td><td>a, b</td></tr></tbody></table></body></html>");
  ASSERT_EQ(r.cells.size(), 2u);
  EXPECT_EQ(r.cells[0].row, 0);
  EXPECT_EQ(r.cells[1].text, "a, b");
}

TEST(TablePostprocess, EmptyRowsAtEitherEndAreDropped) {
  struct Case {
    const char* name;
    StructureResult structure;
    std::vector<OCRResultItem> items;
    std::string html;
    size_t cells;
  };
  StructureResult spanning = rows_of_two(2);
  // The first row's second cell spans both rows: the last row then holds its text.
  spanning.tokens = {"<html>", "<body>", "<table>", "<tr>", "<td></td>", "<td", " rowspan=\"2\"", ">", "</td>",
                     "</tr>", "<tr>", "<td></td>", "</tr>", "</table>", "</body>", "</html>"};
  spanning.cell_quads = {{0, 0, 50, 0, 50, 20, 0, 20}, {50, 0, 100, 0, 100, 40, 50, 40}, {0, 20, 50, 20, 50, 40, 0, 40}};
  const std::vector<Case> cases{
      {"two empty rows after the text", rows_of_two(3), {item("x", 5, 2, 40, 18)},
       "<html><body><table><tbody><tr><td>x</td><td></td></tr></tbody></table></body></html>", 2},
      {"an empty row before the first line goes too", rows_of_two(3), {item("y", 5, 22, 40, 38)},
       "<html><body><table><tbody><tr><td>y</td><td></td></tr></tbody></table></body></html>", 2},
      {"an empty row between two full ones stays", rows_of_two(3), {item("x", 5, 2, 40, 18), item("z", 5, 42, 40, 58)},
       "<html><body><table><tbody><tr><td>x</td><td></td></tr><tr><td></td><td></td></tr><tr><td>z</td><td></td>"
       "</tr></tbody></table></body></html>",
       6},
      {"a table without text keeps its rows", rows_of_two(2), {},
       "<html><body><table><tbody><tr><td></td><td></td></tr><tr><td></td><td></td></tr></tbody></table></body>"
       "</html>",
       4},
      {"a last row with text only in its last column stays", rows_of_two(2),
       {item("x", 5, 2, 40, 18), item("z", 55, 22, 90, 38)},
       "<html><body><table><tbody><tr><td>x</td><td></td></tr><tr><td></td><td>z</td></tr></tbody></table></body>"
       "</html>",
       4},
      {"a cell spanning into the last row keeps it", spanning, {item("s", 55, 10, 90, 30)},
       "<html><body><table><tr><td></td><td rowspan=\"2\">s</td></tr><tr><td></td></tr></table></body></html>", 3},
  };
  for (const Case& c : cases) {
    const auto r = slanext_postprocess_region(c.structure, c.items, rect_box(0, 0, 100, 60), {});
    EXPECT_EQ(r.html, c.html) << c.name;
    EXPECT_EQ(r.cells.size(), c.cells) << c.name;
  }
}

// Cells half a row below the lines (the model's answer to blank page above a table): each
// line straddles two rows and the lines of one text row once went to different rows.
TEST(TablePostprocess, RowsPlacedHalfARowOffAreMovedOntoTheLines) {
  StructureResult s = rows_of_two(3);
  for (auto& q : s.cell_quads)
    for (size_t i = 1; i < 8; i += 2) q[i] += 10;
  const std::vector<OCRResultItem> items{item("a", 5, 2, 40, 18),       item("1", 55, 1, 90, 17),
                                         item("b", 5, 22, 40, 38),      item("2", 55, 23, 90, 39),
                                         item("c", 5, 42, 40, 58),      item("3", 55, 41, 90, 57)};
  const auto r = slanext_postprocess_region(s, items, rect_box(0, 0, 100, 60), {});
  EXPECT_EQ(r.html,
            "<html><body><table><tbody><tr><td>a</td><td>1</td></tr><tr><td>b</td><td>2</td></tr><tr><td>c</td>"
            "<td>3</td></tr></tbody></table></body></html>");
  ASSERT_EQ(r.cells.size(), 6u);
  EXPECT_LE(r.cells[0].quad[1], 2);  // the cells are reported where the text is
}

// A header row the model read as one cell spanning the table over three columns' headings.
TEST(TablePostprocess, AHeaderRunTogetherIsSplitIntoItsColumns) {
  struct Case {
    const char* name;
    std::vector<OCRResultItem> header;
    std::string first_row;
  };
  const std::vector<Case> cases{
      {"headings in three columns, one outside the cell",
       {item("Function", 2, 2, 28, 18), item("Arguments", 36, 2, 62, 18), item("Returns", 70, 2, 98, 18)},
       "<tr><td>Function</td><td>Arguments</td><td>Returns</td></tr>"},
      {"headings in two of the columns",
       {item("Function", 2, 2, 28, 18), item("Returns", 70, 2, 98, 18)},
       "<tr><td>Function</td><td></td><td>Returns</td></tr>"},
      {"a title over the table stays one cell", {item("Operators", 30, 2, 70, 18)},
       "<tr><td colspan=\"3\">Operators</td></tr>"},
      {"a title wider than a column stays one cell", {item("Special functions", 20, 2, 80, 18)},
       "<tr><td colspan=\"3\">Special functions</td></tr>"},
      {"a title outside the cell joins it", {item("Binary Operators", 67, 2, 97, 18)},
       "<tr><td colspan=\"3\">Binary Operators</td></tr>"},
      {"two text rows in the cell stay one cell",
       {item("Function", 36, 0, 62, 9), item("Arguments", 36, 11, 62, 20), item("Returns", 70, 11, 98, 20)},
       "<tr><td colspan=\"3\">Function Arguments</td></tr>"},
  };
  StructureResult s;
  s.tokens = {"<html>", "<body>", "<table>", "<tr>", "<td", " colspan=\"3\"", ">", "</td>", "</tr>"};
  s.cell_quads = {{34, 0, 66, 0, 66, 20, 34, 20}};  // narrower than the table
  for (int r = 1; r <= 2; ++r) {
    for (const char* t : {"<tr>", "<td></td>", "<td></td>", "<td></td>", "</tr>"}) s.tokens.push_back(t);
    for (int c = 0; c < 3; ++c) s.cell_quads.push_back({c * 33, r * 20, c * 33 + 33, r * 20, c * 33 + 33, r * 20 + 20, c * 33, r * 20 + 20});
  }
  for (const char* t : {"</table>", "</body>", "</html>"}) s.tokens.push_back(t);
  for (const Case& c : cases) {
    std::vector<OCRResultItem> items = c.header;
    for (int r = 1; r <= 2; ++r)
      for (int k = 0; k < 3; ++k) items.push_back(item(std::string(1, static_cast<char>('a' + 3 * r + k)), k * 33 + 4, r * 20 + 2, k * 33 + 28, r * 20 + 18));
    const auto r = slanext_postprocess_region(s, items, rect_box(0, 0, 100, 60), {});
    EXPECT_EQ(r.html, "<html><body><table>" + c.first_row +
                          "<tr><td>d</td><td>e</td><td>f</td></tr><tr><td>g</td><td>h</td><td>i</td></tr></table></body></html>")
        << c.name;
    EXPECT_EQ(r.cells.size(), c.first_row.find("colspan") == std::string::npos ? 9u : 7u) << c.name;
  }
}

// The model adds a column past the table's right edge, over the end of a long line: the
// empty cell there must not read a garbled copy of that end.
TEST(TablePostprocess, AnEmptyCellOverTheEndOfAPlacedLineIsNotReRead) {
  StructureResult s;
  s.tokens = {"<html>", "<body>", "<table>"};
  for (int r = 0; r < 2; ++r) {
    for (const char* t : {"<tr>", "<td></td>", "<td></td>", "<td></td>", "</tr>"}) s.tokens.push_back(t);
    for (int c = 0; c < 3; ++c)
      s.cell_quads.push_back({c * 40, r * 20, c * 40 + 40, r * 20, c * 40 + 40, r * 20 + 20, c * 40, r * 20 + 20});
  }
  for (const char* t : {"</table>", "</body>", "</html>"}) s.tokens.push_back(t);
  const std::vector<OCRResultItem> items{item("a", 5, 2, 30, 18), item("absolute value of x", 45, 2, 100, 18),
                                         item("b", 5, 22, 30, 38), item("the phase", 45, 22, 75, 38)};
  std::vector<Box> asked;
  const CellRecognizerFn reader = [&](const std::vector<Box>& boxes) {
    asked.insert(asked.end(), boxes.begin(), boxes.end());
    return std::vector<backend::RecResult>(boxes.size(), {"of x", 0.9f});
  };
  const auto r = slanext_postprocess_region(s, items, rect_box(0, 0, 120, 40), reader);
  // Only the second row's last cell is clear of placed ink (the two parts of the long line
  // either side of the column boundary are read too, and do not match it: it stays whole).
  EXPECT_NE(std::find(asked.begin(), asked.end(), rect_box(80, 20, 120, 40)), asked.end());
  EXPECT_EQ(std::find(asked.begin(), asked.end(), rect_box(80, 0, 120, 20)), asked.end());
  EXPECT_EQ(r.html, "<html><body><table><tr><td>a</td><td>absolute value of x</td><td></td></tr><tr><td>b</td>"
                    "<td>the phase</td><td>of x</td></tr></table></body></html>");
}

}  // namespace
}  // namespace norva_ocr::table
