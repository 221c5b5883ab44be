#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
}  // namespace norva_ocr::table
