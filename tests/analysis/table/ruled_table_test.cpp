// Ruled tables: rules from the rule model's mask, cells from the rules, lines grouped by the
// cells; and the two models' loading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/table/ruled_table.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace norva_ocr::table {
namespace {

OCRResultItem item(const std::string& text, int x0, int y0, int x1, int y1) {
  OCRResultItem it;
  it.text = text;
  it.box = Box{Point{x0, y0}, Point{x1, y0}, Point{x1, y1}, Point{x0, y1}};
  return it;
}

Box whole(int w, int h) { return Box{Point{0, 0}, Point{w, 0}, Point{w, h}, Point{0, h}}; }

// Rules of a 3 x 3 grid over 300 x 150 pixels (rows 50 high, columns 100 wide), with the rule
// between the first two columns cut in the first row (a header over two columns) and the rule
// between the last two rows cut in the first column (a key over two rows).
void spanning_grid(std::vector<RuleSegment>& h, std::vector<RuleSegment>& v) {
  h = {{0, 0, 299, 0}, {0, 50, 299, 50}, {100, 100, 299, 100}, {0, 149, 299, 149}};
  v = {{0, 0, 0, 149}, {100, 50, 100, 149}, {200, 0, 200, 149}, {299, 0, 299, 149}};
}

TEST(RuledGrid, MissingRulesBecomeSpans) {
  std::vector<RuleSegment> h, v;
  spanning_grid(h, v);
  const std::vector<GridCell> cells = grid_cells(h, v, 300, 150);
  struct Want {
    int row, col, row_span, col_span;
  };
  const std::vector<Want> want = {{0, 0, 1, 2}, {0, 2, 1, 1}, {1, 0, 2, 1}, {1, 1, 1, 1},
                                  {1, 2, 1, 1}, {2, 1, 1, 1}, {2, 2, 1, 1}};
  ASSERT_EQ(cells.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cells[i].row, want[i].row);
    EXPECT_EQ(cells[i].col, want[i].col);
    EXPECT_EQ(cells[i].row_span, want[i].row_span);
    EXPECT_EQ(cells[i].col_span, want[i].col_span);
  }
}

TEST(RuledGrid, NoRulesOrOneDirectionEncloseNothing) {
  std::vector<RuleSegment> h, v;
  spanning_grid(h, v);
  EXPECT_TRUE(grid_cells({}, v, 300, 150).empty());
  EXPECT_TRUE(grid_cells(h, {}, 300, 150).empty());
  EXPECT_TRUE(grid_cells(h, v, 0, 0).empty());
}

TEST(RuledGrid, MaskRulesNeedInkUnderThem) {
  // The mask marks a rule at row 20 and one at row 60 and a vertical one at column 40; the page
  // has ink under the first and the vertical only.
  cv::Mat mask(100, 200, CV_8UC1, cv::Scalar(0));
  mask.row(20).setTo(1);
  mask.row(60).setTo(1);
  mask.col(40).setTo(2);
  cv::Mat gray(100, 200, CV_8UC1, cv::Scalar(255));
  gray.row(21).setTo(0);
  gray.col(40).setTo(0);
  std::vector<RuleSegment> h, v;
  rules_from_mask(mask, gray, h, v);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].y0, 20);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].x0, 40);
  // Without the page every marked rule counts.
  rules_from_mask(mask, cv::Mat(), h, v);
  EXPECT_EQ(h.size(), 2u);
  // A mask that is no single-byte image gives nothing.
  rules_from_mask(cv::Mat(10, 10, CV_32FC1, cv::Scalar(1)), cv::Mat(), h, v);
  EXPECT_TRUE(h.empty() && v.empty());
}

TEST(RuledGrid, InkRulesAreLongStraightRunsOnly) {
  cv::Mat page(200, 400, CV_8UC1, cv::Scalar(255));
  for (int y : {10, 60, 190}) cv::line(page, {10, y}, {390, y}, cv::Scalar(0), 2);
  for (int x : {10, 200, 390}) cv::line(page, {x, 10}, {x, 190}, cv::Scalar(0), 1);
  // Words: short strokes and a dashed line, which are no rules.
  for (int x = 20; x < 380; x += 30) cv::line(page, {x, 100}, {x + 12, 100}, cv::Scalar(0), 2);
  for (int x = 30; x < 380; x += 20) cv::line(page, {x, 120}, {x, 130}, cv::Scalar(0), 2);
  int h = 0, v = 0;
  count_ink_rules(page, h, v);
  EXPECT_EQ(h, 3);
  EXPECT_EQ(v, 3);
  count_ink_rules(cv::Mat(), h, v);
  EXPECT_EQ(h + v, 0);
}

TEST(RuledTable, LinesGroupedByCellsAndSpansInHtml) {
  std::vector<RuleSegment> h, v;
  spanning_grid(h, v);
  const std::vector<GridCell> cells = grid_cells(h, v, 300, 150);
  // On the page the crop starts at (1000, 500). The key cell holds two lines, one under the
  // other; a short line beside a tall one in the same cell shares its text row.
  const int ox = 1000, oy = 500;
  const std::vector<OCRResultItem> items = {
      item("Header", ox + 20, oy + 15, ox + 150, oy + 35), item("Last", ox + 220, oy + 15, ox + 280, oy + 35),
      item("key", ox + 10, oy + 60, ox + 80, oy + 80),     item("part", ox + 10, oy + 110, ox + 80, oy + 130),
      item("a", ox + 110, oy + 60, ox + 150, oy + 90),     item("b", ox + 155, oy + 62, ox + 190, oy + 78),
      item("c", ox + 210, oy + 60, ox + 290, oy + 80),     item("d", ox + 110, oy + 110, ox + 190, oy + 130),
      item("outside", 10, 10, 50, 30)};
  const Box region{Point{ox, oy}, Point{ox + 299, oy}, Point{ox + 299, oy + 149}, Point{ox, oy + 149}};
  const auto table = table_from_grid(cells, ox, oy, items, region);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->html,
            "<html><body><table><tr><td colspan=\"2\">Header</td><td>Last</td></tr>"
            "<tr><td rowspan=\"2\">key part</td><td>a b</td><td>c</td></tr>"
            "<tr><td>d</td><td></td></tr></table></body></html>");
  ASSERT_EQ(table->cells.size(), 7u);
  EXPECT_EQ(table->cells[2].text, "key part");
  EXPECT_EQ(table->cells[2].row_span, 2);
  EXPECT_EQ(table->cells[2].quad[0], ox + cells[2].x0);  // on the page
}

TEST(RuledTable, AnEmptyStripPastTheBorderIsNoColumn) {
  // The horizontal rules run 40 pixels past the right border at 260: the strip between is empty.
  const std::vector<RuleSegment> h = {{0, 0, 299, 0}, {0, 50, 299, 50}, {0, 99, 299, 99}};
  const std::vector<RuleSegment> v = {{0, 0, 0, 99}, {130, 0, 130, 99}, {260, 0, 260, 99}, {299, 0, 299, 99}};
  const std::vector<GridCell> cells = grid_cells(h, v, 300, 100);
  ASSERT_EQ(cells.size(), 6u);
  const std::vector<OCRResultItem> items = {item("a", 10, 10, 60, 30), item("b", 140, 10, 200, 30),
                                            item("c", 10, 60, 60, 80), item("d", 140, 60, 200, 80)};
  const auto table = table_from_grid(cells, 0, 0, items, whole(300, 100));
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->html, "<html><body><table><tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr></table></body></html>");
}

TEST(RuledTable, RefusedWhereTheRulesDoNotHoldTheTable) {
  // A header rule over a block of eight text rows: a boxed table without row rules.
  const std::vector<RuleSegment> h = {{0, 0, 299, 0}, {0, 40, 299, 40}, {0, 299, 299, 299}};
  const std::vector<RuleSegment> v = {{0, 0, 0, 299}, {150, 0, 150, 299}, {299, 0, 299, 299}};
  const std::vector<GridCell> boxed = grid_cells(h, v, 300, 300);
  std::vector<OCRResultItem> rows = {item("Key", 10, 10, 100, 30), item("Value", 160, 10, 250, 30)};
  for (int r = 0; r < 8; ++r) {
    rows.push_back(item("k" + std::to_string(r), 10, 50 + r * 30, 100, 70 + r * 30));
    rows.push_back(item("v" + std::to_string(r), 160, 50 + r * 30, 250, 70 + r * 30));
  }
  EXPECT_FALSE(table_from_grid(boxed, 0, 0, rows, whole(300, 300)).has_value());
  // Three text rows side by side in both cells are three rows too.
  rows.resize(2 + 2 * 3);
  EXPECT_FALSE(table_from_grid(boxed, 0, 0, rows, whole(300, 300)).has_value());
  // One key beside a value wrapped over three lines is one row of a ruled table.
  const std::vector<OCRResultItem> wrapped = {rows[0], rows[1], rows[2], rows[3], item("v1", 160, 80, 250, 100),
                                              item("v2", 160, 110, 250, 130)};
  const auto table = table_from_grid(boxed, 0, 0, wrapped, whole(300, 300));
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ(table->cells.size(), 4u);
  EXPECT_EQ(table->cells[2].text, "k0");
  EXPECT_EQ(table->cells[3].text, "v0 v1 v2");

  // A grid of one column.
  const std::vector<GridCell> one_column = grid_cells(
      {{0, 0, 299, 0}, {0, 50, 299, 50}, {0, 99, 299, 99}}, {{0, 0, 0, 99}, {299, 0, 299, 99}}, 300, 100);
  EXPECT_FALSE(table_from_grid(one_column, 0, 0, {item("x", 10, 10, 50, 30)}, whole(300, 100)).has_value());

  // Most lines outside every cell (the grid is a small part of the region).
  std::vector<RuleSegment> sh, sv;
  spanning_grid(sh, sv);
  const std::vector<GridCell> small = grid_cells(sh, sv, 300, 150);
  std::vector<OCRResultItem> spread = {item("in", 10, 60, 80, 80)};
  for (int r = 0; r < 5; ++r) spread.push_back(item("below", 10, 200 + r * 30, 200, 220 + r * 30));
  EXPECT_FALSE(table_from_grid(small, 0, 0, spread, whole(300, 400)).has_value());
}

TEST(RuledTableModels, LoadErrorsWarnAndLeaveTheModelsOff) {
  norva_test::TempDir dir("ruled_models");
  const std::string garbage = dir.write("garbage.onnx", "not a model");
  const std::string classifier = norva_test::real_model("table/table_cls.onnx");
  const std::string rules = norva_test::real_model("table/cycle_center_net_v2.onnx");
  struct Case {
    const char* what;
    std::string classifier, rules, said;
  };
  const std::vector<Case> cases = {
      {"missing classifier", dir.file("none.onnx"), rules, "classifier"},
      {"unreadable rule model", classifier, garbage, "rule model"},
      // The classifier gives two float scores, not a mask of labels.
      {"rule model of the wrong kind", classifier, classifier, "not of the kind expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RuledTableModels models;
    std::string warning;
    EXPECT_FALSE(models.load(c.classifier, c.rules, warning));
    EXPECT_FALSE(models.ready());
    EXPECT_NE(warning.find(c.said), std::string::npos) << warning;
    EXPECT_LT(models.ruled_probability(cv::Mat(50, 50, CV_8UC3, cv::Scalar(255))), 0.0f);
    EXPECT_TRUE(models.rule_mask(cv::Mat(50, 50, CV_8UC3, cv::Scalar(255)), 256).empty());
  }
}

TEST(RuledTableModels, RealModelsReadARuledGrid) {
  RuledTableModels models;
  std::string warning;
  ASSERT_TRUE(models.load(norva_test::real_model("table/table_cls.onnx"),
                          norva_test::real_model("table/cycle_center_net_v2.onnx"), warning))
      << warning;
  // A drawn 4 x 3 grid: black rules on white.
  cv::Mat page(240, 480, CV_8UC3, cv::Scalar(255, 255, 255));
  for (int y : {10, 70, 130, 230}) cv::line(page, {10, y}, {470, y}, cv::Scalar(0, 0, 0), 2);
  for (int x : {10, 160, 320, 470}) cv::line(page, {x, 10}, {x, 230}, cv::Scalar(0, 0, 0), 2);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      cv::putText(page, "cell", {30 + c * 150, 50 + r * 60 + (r == 2 ? 20 : 0)}, cv::FONT_HERSHEY_SIMPLEX, 0.8,
                  cv::Scalar(0, 0, 0), 2);
  const float p = models.ruled_probability(page);
  EXPECT_GE(p, 0.0f);
  EXPECT_LE(p, 1.0f);
  const cv::Mat mask = models.rule_mask(page, 512);
  ASSERT_EQ(mask.size(), page.size());
  cv::Mat gray;
  cv::cvtColor(page, gray, cv::COLOR_BGR2GRAY);
  std::vector<RuleSegment> h, v;
  rules_from_mask(mask, gray, h, v);
  const std::vector<GridCell> cells = grid_cells(h, v, page.cols, page.rows);
  int rows = 0, cols = 0;
  for (const GridCell& c : cells) {
    rows = std::max(rows, c.row + c.row_span);
    cols = std::max(cols, c.col + c.col_span);
  }
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(cols, 3);
  EXPECT_EQ(cells.size(), 9u);
}

}  // namespace
}  // namespace norva_ocr::table
