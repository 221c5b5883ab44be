#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "analysis/table/cell_matcher.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"

namespace norva_ocr::table {
namespace {

using Quad = std::array<int, 8>;

Quad rect_quad(int x0, int y0, int x1, int y1) { return {x0, y0, x1, y0, x1, y1, x0, y1}; }
OcrLine line(float l, float t, float r, float b) { return OcrLine{{l, t, r, b}, {}}; }

// One table, matched with and without the cells' structure rows.
struct RowsCase {
  const char* name;
  std::vector<int32_t> rows;
  std::vector<std::vector<size_t>> expected;
};

void expect_matches(const std::vector<Quad>& cells, const std::vector<OcrLine>& lines,
                    const std::vector<RowsCase>& cases) {
  for (const RowsCase& c : cases) {
    const auto m = match_cells_to_ocr(cells, lines, 0.5f, 0.15f, c.rows);
    for (size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i].lines, c.expected[i]) << c.name << ", cell " << i;
  }
}

TEST(CellMatcher, OverlapIsTheShareOfTheSecondBox) {
  EXPECT_FLOAT_EQ(compute_inter({0, 0, 10, 10}, {5, 0, 15, 10}), 0.5f);
  EXPECT_FLOAT_EQ(compute_inter({0, 0, 10, 10}, {2, 2, 4, 4}), 1.0f);
  EXPECT_FLOAT_EQ(compute_inter({0, 0, 10, 10}, {20, 20, 30, 30}), 0.0f);
  EXPECT_FLOAT_EQ(compute_inter({0, 0, 10, 10}, {5, 5, 5, 9}), 0.0f);  // no area
  EXPECT_EQ(quad_to_bbox({5, 9, 1, 2, 7, 3, 4, 8}), (std::array<float, 4>{1, 2, 7, 9}));
}

TEST(CellMatcher, MainPassThenFallbackPass) {
  const std::vector<Quad> cell{rect_quad(0, 0, 100, 20)};
  const std::vector<OcrLine> inside{line(10, 5, 50, 15)};
  // Fully inside: the main pass takes it below 1; at 1 only the fallback pass does.
  EXPECT_EQ(match_cells_to_ocr(cell, inside, 0.5f, 0.15f)[0].lines, std::vector<size_t>{0});
  EXPECT_EQ(match_cells_to_ocr(cell, inside, 1.0f, 0.15f)[0].lines, std::vector<size_t>{0});
  EXPECT_TRUE(match_cells_to_ocr(cell, inside, 1.0f, 1.0f)[0].lines.empty());

  // Half inside: main pass refuses (not strictly above 0.5), fallback assigns.
  const std::vector<OcrLine> half{line(80, 5, 120, 15)};
  EXPECT_EQ(match_cells_to_ocr(cell, half, 0.5f, 0.15f)[0].lines, std::vector<size_t>{0});
  EXPECT_TRUE(match_cells_to_ocr(cell, half, 0.5f, 0.5f)[0].lines.empty());
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(match_cells_to_ocr(cell, half, 0.5f, inf)[0].lines.empty());
  // A negative fallback still needs some overlap.
  const std::vector<OcrLine> outside{line(200, 5, 220, 15), line(90, 5, 190, 15)};
  EXPECT_EQ(match_cells_to_ocr(cell, outside, 0.5f, -1.0f)[0].lines, std::vector<size_t>{1});
}

TEST(CellMatcher, FallbackPicksTheFirstBestCell) {
  const std::vector<Quad> cells{rect_quad(0, 0, 50, 20), rect_quad(50, 0, 100, 20)};
  // Straddles both halves equally: fallback gives it to the first.
  auto m = match_cells_to_ocr(cells, {line(25, 5, 75, 15)}, 0.5f, 0.15f);
  EXPECT_EQ(m[0].lines, std::vector<size_t>{0});
  EXPECT_TRUE(m[1].lines.empty());
}

// Each line lands in exactly one cell, the one holding most of it, also when the structure's
// cells overlap.
TEST(CellMatcher, ALineGoesToTheOneCellHoldingMostOfIt) {
  struct Case {
    const char* name;
    std::vector<Quad> cells;
    std::vector<OcrLine> lines;
    std::vector<std::vector<size_t>> expected;  // lines per cell
  };
  const std::vector<Case> cases{
      {"nested cells: the inner one, whose centre is nearer",
       {rect_quad(0, 0, 100, 20), rect_quad(10, 0, 60, 20)},
       {line(20, 5, 40, 15)},
       {{}, {0}}},
      {"straddling two cells: the one with 70 % of it",
       {rect_quad(0, 0, 50, 20), rect_quad(50, 0, 100, 20)},
       {line(15, 5, 65, 15)},
       {{0}, {}}},
      {"straddling, the larger share in the second cell",
       {rect_quad(0, 0, 50, 20), rect_quad(50, 0, 100, 20)},
       {line(40, 5, 90, 15)},
       {{}, {0}}},
      // Rows drift: each cell is a row and a half tall and reaches over the next row's line,
      // which the main pass used to put into both cells.
      {"drifting rows of one column",
       {rect_quad(0, 0, 100, 30), rect_quad(0, 20, 100, 50), rect_quad(0, 40, 100, 70)},
       {line(5, 2, 60, 18), line(5, 22, 60, 38), line(5, 42, 60, 58)},
       {{0}, {1}, {2}}},
      {"drifting rows, lines sitting low in their row",
       {rect_quad(0, 0, 100, 24), rect_quad(0, 16, 100, 44), rect_quad(0, 36, 100, 64)},
       {line(5, 6, 60, 20), line(5, 26, 60, 40), line(5, 46, 60, 60)},
       {{0}, {1}, {2}}},
  };
  for (const Case& c : cases) {
    const auto m = match_cells_to_ocr(c.cells, c.lines, 0.5f, 0.15f);
    ASSERT_EQ(m.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i].lines, c.expected[i]) << c.name << ", cell " << i;
  }
}

// The model drew a header cell over the next column's title too (a shaded header row): both
// titles lie wholly inside the first cell, and wholly inside the second. Side by side on one
// text row they are two cells' texts, so the title on the second cell's side goes there.
TEST(CellMatcher, TwoLinesSideBySideInOneCellPartWhenTheNeighbourIsEmpty) {
  const std::vector<Quad> cells{rect_quad(212, 432, 994, 472), rect_quad(646, 436, 1152, 470),
                                rect_quad(211, 472, 679, 509), rect_quad(659, 476, 1153, 509)};
  const std::vector<OcrLine> lines{line(244, 440, 346, 477), line(681, 438, 802, 477), line(243, 474, 301, 510),
                                   line(688, 478, 929, 505)};
  expect_matches(cells, lines, {{"rows known", {0, 0, 1, 1}, {{0}, {1}, {2}, {3}}},
                               {"rows unknown", {}, {{0}, {1}, {2}, {3}}}});
  // Two lines of one cell's text, its neighbour holding its own line, stay together.
  const std::vector<OcrLine> full{line(244, 440, 346, 477), line(360, 440, 480, 477), line(681, 438, 802, 477)};
  const std::vector<Quad> wide{rect_quad(212, 432, 640, 472), rect_quad(646, 436, 1152, 470)};
  expect_matches(wide, full, {{"neighbour taken", {0, 0}, {{0, 1}, {2}}}});
}

// Near a table's end the model's last column drifts down: the cell of a row predicted past
// the end holds more of the last row's line than the cell of that row does. Knowing the
// structure rows, the line stays with the other lines of its text row.
TEST(CellMatcher, ALineInTwoRowsStaysWithItsTextRow) {
  // Row 0: cells 0, 1; row 1 (past the end): cells 2, 3. The right column has drifted.
  const std::vector<Quad> cells{rect_quad(0, 0, 50, 24), rect_quad(50, 10, 100, 30), rect_quad(0, 24, 50, 48),
                                rect_quad(50, 2, 100, 40)};
  const std::vector<OcrLine> lines{line(5, 4, 40, 20), line(55, 4, 90, 20)};
  expect_matches(cells, lines, {{"rows known", {0, 0, 1, 1}, {{0}, {1}, {}, {}}},
                               {"rows unknown: the largest share", {}, {{0}, {}, {}, {1}}}});
}

// The model's cell of row 0 grew over row 1's first line, and row 1's own cell holds only a
// third of it: with the rows known, the line joins its text row's mates in row 1.
TEST(CellMatcher, ALineLeavesACellOfTwoTextRowsForItsOwnRow) {
  const std::vector<Quad> cells{rect_quad(0, 0, 50, 44), rect_quad(50, 0, 100, 22), rect_quad(0, 34, 50, 60),
                                rect_quad(50, 22, 100, 44)};
  const std::vector<OcrLine> lines{line(5, 4, 40, 18), line(55, 4, 90, 18), line(5, 26, 40, 41),
                                   line(55, 26, 90, 41)};
  expect_matches(cells, lines, {{"rows known", {0, 0, 1, 1}, {{0}, {1}, {2}, {3}}},
                               {"rows unknown", {}, {{0, 2}, {1}, {}, {3}}}});
}

// The same drift, but no cell holds half of row 1's first line: the fallback's best cell (row
// 0's, 40 %) reads two text rows, so the line still joins its mates in row 1 (33 % there).
TEST(CellMatcher, ALineOnlyTheFallbackPlacesFollowsItsTextRowToo) {
  const std::vector<Quad> cells{rect_quad(0, 0, 50, 32), rect_quad(50, 0, 100, 22), rect_quad(0, 36, 50, 60),
                                rect_quad(50, 22, 100, 44)};
  const std::vector<OcrLine> lines{line(5, 4, 40, 18), line(55, 4, 90, 18), line(5, 26, 40, 41),
                                   line(55, 26, 90, 41)};
  expect_matches(cells, lines, {{"rows known", {0, 0, 1, 1}, {{0}, {1}, {2}, {3}}},
                               {"rows unknown: the largest share", {}, {{0, 2}, {1}, {}, {3}}}});
}

// A cell's lines read as the page has them: text rows from the top, each left to right,
// whichever pixel band their tops fall into.
TEST(CellMatcher, LinesOfACellAreReadInThePagesOrder) {
  const std::vector<Quad> cell{rect_quad(0, 0, 200, 40)};
  struct Case {
    const char* name;
    std::vector<OcrLine> lines;
    std::vector<size_t> expected;
  };
  const std::vector<Case> cases{
      {"one text row, tops 10 and 14", {line(50, 10, 90, 20), line(20, 14, 45, 24)}, {1, 0}},
      {"one text row, the right word a pixel higher", {line(20, 8, 45, 18), line(90, 7, 120, 17)}, {0, 1}},
      // A centred header cell wrapped in two lines, the second wider: tops 8 and 15 share an
      // 8-pixel band, and ordered by left edge within it they would read backwards.
      {"two text rows, the second starting further left", {line(60, 15, 120, 23), line(75, 8, 105, 14)}, {1, 0}},
      {"two text rows, tops 16 and 23 in one 8-pixel band", {line(30, 23, 80, 33), line(60, 16, 95, 22)}, {1, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(match_cells_to_ocr(cell, c.lines, 0.5f, 0.15f)[0].lines, c.expected) << c.name;
}

// Lines reaching 1e20 above and below the page, which a fallback threshold below 0 (as
// TABLE_MATCH_FALLBACK allows) gives to the cell: their band has no integer value.
TEST(CellMatcher, LinesFarOffThePageAreOrderedToo) {
  const std::vector<Quad> cell{rect_quad(0, 0, 10, 10)};
  const auto m = match_cells_to_ocr(cell, {line(5, -1e20f, 10, 1e20f), line(0, -1e20f, 10, 1e20f)}, 0.5f, -1.0f);
  EXPECT_EQ(m[0].lines, (std::vector<size_t>{1, 0}));
}

TEST(CellMatcher, ManyCellsAndLinesMatchLikeABruteForceScan) {
  // A 12 x 12 grid of cells that overlap the next row by 6 pixels, with one line per cell,
  // some lines wider than their cell.
  std::vector<Quad> cells;
  std::vector<OcrLine> lines;
  for (int r = 0; r < 12; ++r) {
    for (int c = 0; c < 12; ++c) {
      cells.push_back(rect_quad(c * 40, r * 20, c * 40 + 40, r * 20 + 26));
      const float extra = (r + c) % 5 == 0 ? 30.0f : 0.0f;
      lines.push_back(line(c * 40 + 5.0f, r * 20 + 4.0f, c * 40 + 30.0f + extra, r * 20 + 16.0f));
    }
  }
  const auto m = match_cells_to_ocr(cells, lines, 0.5f, 0.15f);
  for (size_t c = 0; c < cells.size(); ++c) {
    std::vector<size_t> expected;
    for (size_t i = 0; i < lines.size(); ++i) {
      float best = 0.5f;
      size_t best_cell = SIZE_MAX;
      for (size_t k = 0; k < cells.size(); ++k) {
        const float share = compute_inter(quad_to_bbox(cells[k]), lines[i].box);
        if (share > best) best = share, best_cell = k;
      }
      if (best_cell == c) expected.push_back(i);
    }
    EXPECT_EQ(m[c].lines, expected) << "cell " << c;
  }
}

// Rows of two 20-pixel cells from y = offset, and one 16-pixel line per cell from y = 2.
struct Rows {
  std::vector<Quad> cells;
  std::vector<OcrLine> lines;
};
Rows rows_of_cells(int rows, int offset) {
  Rows t;
  for (int r = 0; r < rows; ++r) {
    t.cells.push_back(rect_quad(0, offset + r * 20, 50, offset + r * 20 + 20));
    t.cells.push_back(rect_quad(50, offset + r * 20, 100, offset + r * 20 + 20));
    t.lines.push_back(line(5, r * 20 + 2.0f, 40, r * 20 + 18.0f));
    t.lines.push_back(line(55, r * 20 + 2.0f, 90, r * 20 + 18.0f));
  }
  return t;
}

TEST(CellMatcher, RowAlignmentShiftPutsTheCellsOverTheLines) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Rows with_nan = rows_of_cells(6, 10);
  with_nan.lines.push_back(line(nan, nan, nan, nan));
  Rows tall = rows_of_cells(6, 0);
  tall.cells = {rect_quad(0, 0, 50, 120), rect_quad(50, 0, 100, 120)};  // each cell holds all its lines
  struct Case {
    const char* name;
    Rows table;
    int32_t expected;
  };
  const std::vector<Case> cases{
      // Cells from y 10: every line straddles two rows until they move up by 8 to 12 pixels.
      {"rows half a row below the lines", rows_of_cells(6, 10), -8},
      {"rows half a row above the lines", rows_of_cells(6, -10), 8},
      {"a line without a size changes nothing", with_nan, -8},
      {"cells on the lines", rows_of_cells(6, 0), 0},
      {"a pixel off: too little to gain", rows_of_cells(6, 1), 0},
      {"cells of several lines", tall, 0},
      {"a cell taller than any page", Rows{{rect_quad(0, -2000000000, 100, 2000000000)}, rows_of_cells(2, 0).lines}, 0},
      // Moved down by 6 the cells would hold more of the lines, but the middle cell would then
      // read the second and third lines as one row and every row below would move up.
      {"a shift that gathers two text rows into one cell",
       Rows{{rect_quad(0, 0, 100, 20), rect_quad(0, 20, 100, 50), rect_quad(0, 50, 100, 66)},
            {line(5, 6, 60, 18), line(5, 28, 60, 42), line(5, 46, 60, 56)}},
       0},
      {"no lines", Rows{rows_of_cells(2, 10).cells, {}}, 0},
      {"no cells", Rows{{}, rows_of_cells(2, 10).lines}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(row_alignment_shift(c.table.cells, c.table.lines), c.expected) << c.name;
}

TEST(CellMatcher, ThresholdParsing) {
  struct Case {
    const char* value;
    float inter;
  };
  for (const Case& c : {Case{nullptr, 0.5f}, Case{"0", 0.5f}, Case{"-1", 0.5f}, Case{"abc", 0.5f},
                        Case{"0.5x", 0.5f}, Case{"7", 1.0f}, Case{"0.25", 0.25f},
                        Case{"inf", 0.5f}, Case{"nan", 0.5f}, Case{"0x0.4p0", 0.5f}})
    EXPECT_FLOAT_EQ(detail::parse_match_inter(c.value), c.inter) << (c.value ? c.value : "unset");

  EXPECT_FLOAT_EQ(detail::parse_match_fallback(nullptr), 0.15f);
  EXPECT_FLOAT_EQ(detail::parse_match_fallback("-1"), -1.0f);
  EXPECT_TRUE(std::isinf(detail::parse_match_fallback("inf")));
  // Said once, by the settings reader (tests/log/env_test.cpp); the rule itself is quiet.
  EXPECT_EQ(norva_test::capture_stderr([] { EXPECT_FLOAT_EQ(detail::parse_match_fallback("abc"), 0.15f); }), "");
  EXPECT_FLOAT_EQ(detail::parse_match_fallback("nan"), 0.15f);
  EXPECT_FALSE(detail::read_match_fallback("nan").usable);
  EXPECT_FALSE(detail::read_match_inter("7").usable);  // clamped to 1
  EXPECT_TRUE(detail::read_match_inter("0.25").usable);
}

TEST(CellMatcher, ThresholdsAreReadOnceFromTheEnvironment) {
  EXPECT_EXIT(norva_test::in_child([] {
                setenv("TABLE_MATCH_INTER", "7", 1);
                setenv("TABLE_MATCH_FALLBACK", "-1", 1);
                if (match_inter_threshold() != 1.0f) return std::string("inter");
                if (match_fallback_threshold() != -1.0f) return std::string("fallback");
                setenv("TABLE_MATCH_INTER", "0.3", 1);
                if (match_inter_threshold() != 1.0f) return std::string("inter read twice");
                // The two-argument matcher uses them: a line fully inside is not taken by
                // the main pass at 1, but the fallback takes it.
                const auto m = match_cells_to_ocr({rect_quad(0, 0, 100, 20)}, {line(10, 5, 50, 15)});
                return m[0].lines.size() == 1 ? std::string() : std::string("matching");
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::table
