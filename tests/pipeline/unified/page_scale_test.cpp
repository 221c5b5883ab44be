/*
 * Tests fit_page and map_result_to_page. fit_page leaves a page alone when both sides are within
 * max_side, and otherwise shrinks both sides by one factor. map_result_to_page takes every
 * position in a result read on the scaled page back up to page pixels. It multiplies x by cols /
 * scaled_cols and y by rows / scaled_rows.
 */
#include "pipeline/unified/page_scale.hpp"

#include <gtest/gtest.h>

#include "pipeline/unified/pipeline_rig.hpp"

namespace norva_ocr::pipeline {
namespace {

using norva_test::rect_box;

TEST(FitPage, ScalesOnlyPagesOverTheLimitEvenlyDownToIt) {
  struct Case {
    int32_t rows, cols, max_side, want_rows, want_cols;
  };
  for (const Case c : {Case{160, 16384, 16384, 160, 16384},    // at the limit: as it is
                       Case{160, 16500, 16384, 159, 16384},    // 158.88 rounds to 159
                       Case{16500, 160, 16384, 16384, 159},
                       Case{20000, 20000, 16384, 16384, 16384},
                       Case{2, 100000, 16384, 1, 16384},       // a side never goes below 1
                       Case{300, 90000, 0, 300, 90000}}) {     // 0: no limit
    SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.cols << " at most " << c.max_side);
    // For 160 x 16500 the factor is 16384 / 16500 ≈ 0.993, which gives 158.88 rows, rounded to
    // 159. For 2 x 100000 the factor is 0.164, which gives 0.33 rows, held at 1.
    const PageScale s = fit_page(c.rows, c.cols, c.max_side);
    EXPECT_EQ(s.rows, c.rows);
    EXPECT_EQ(s.cols, c.cols);
    EXPECT_EQ(s.scaled_rows, c.want_rows);
    EXPECT_EQ(s.scaled_cols, c.want_cols);
    // scaled() must be true exactly when either side changed size.
    EXPECT_EQ(s.scaled(), c.rows != c.want_rows || c.cols != c.want_cols);
  }
}

// A page of 200 x 1000 read at 100 x 250: x grows 4 times, y 2 times.
TEST(MapResultToPage, EveryPositionOfThePageResultReturnsToPagePixels) {
  // The fields are rows, cols, scaled_rows and scaled_cols, the same ones FitPage checks on the
  // result of fit_page.
  const PageScale scale{200, 1000, 100, 250};
  OcrPipelineResult r;
  r.items.push_back(norva_test::item_at(rect_box(10, 5, 20, 10)));
  r.items[0].words.push_back(OCRWord{"w", 0.5f, rect_box(15, 5, 5, 10)});
  layout::LayoutBox across = norva_test::region(22, rect_box(0, 0, 250, 50));
  across.line_height = 8;
  across.line_width = 30;
  across.first_line_start = 3;
  across.last_line_end = 40;
  layout::LayoutBox down = across;
  down.is_vertical = 1;
  r.layout = {across, down};
  backend::TableResult table;
  table.box = rect_box(1, 2, 3, 4);
  backend::TableCell cell;
  for (int i = 0; i < 8; ++i) cell.quad[i] = i + 1;
  table.cells.push_back(cell);
  r.tables.push_back(std::move(table));
  r.formulas.push_back(FormulaResult{0, "x", 0.5f, rect_box(2, 2, 2, 2)});
  r.pending_tables.push_back(PendingRegion{0, rect_box(3, 3, 1, 1), 0.5f, {}});
  r.pending_formulas.push_back(PendingRegion{1, rect_box(4, 4, 1, 1), 0.5f, {}});

  map_result_to_page(r, scale);
  EXPECT_EQ(r.items[0].box, rect_box(40, 10, 80, 20));
  EXPECT_EQ(r.items[0].words[0].box, rect_box(60, 10, 20, 20));
  EXPECT_EQ(r.layout[0].box, rect_box(0, 0, 1000, 100));
  // In the horizontal region, line_height is multiplied by the y factor (8 -> 16) and line_width
  // by the x factor (30 -> 120).
  EXPECT_EQ(r.layout[0].line_height, 16);
  EXPECT_EQ(r.layout[0].line_width, 120);
  // Measured along x in a horizontal region, along y in a vertical one.
  EXPECT_EQ(r.layout[0].first_line_start, 12);
  EXPECT_EQ(r.layout[0].last_line_end, 160);
  EXPECT_EQ(r.layout[1].first_line_start, 6);
  EXPECT_EQ(r.layout[1].last_line_end, 80);
  EXPECT_EQ(r.tables[0].box, rect_box(4, 4, 12, 8));
  // Cell quads alternate x and y, so 1, 2, 3, 4 become 1*4, 2*2, 3*4, 4*2 and so on along the
  // eight values.
  const int32_t want_quad[8] = {4, 4, 12, 8, 20, 12, 28, 16};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r.tables[0].cells[0].quad[i], want_quad[i]) << i;
  EXPECT_EQ(r.formulas[0].box, rect_box(8, 4, 8, 4));
  EXPECT_EQ(r.pending_tables[0].box, rect_box(12, 6, 4, 2));
  EXPECT_EQ(r.pending_formulas[0].box, rect_box(16, 8, 4, 2));
}

}  // namespace
}  // namespace norva_ocr::pipeline
