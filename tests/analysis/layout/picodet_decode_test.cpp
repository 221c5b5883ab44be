/*
 * Tests for decode_picodet_rows, which turns rows of seven floats (class, score, x0, y0, x1, y1,
 * order) into LayoutBox values. The tests check that boxes are clamped to the page, that rows are
 * filtered by score, class and empty box, that huge or non-finite values are handled, that at most
 * 300 rows are read, and what the debug log line holds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "norva_ocr/analysis/layout/picodet_decode.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"

namespace norva_ocr::layout {
namespace {

using Row = std::array<float, 7>;

// Defaults give a 500-column by 1000-row page, so x clamps to 0..499 and y to 0..999. An empty
// list passes a null pointer with a count of zero.
std::vector<LayoutBox> decode(const std::vector<Row>& rows, float thr = 0.3f, int page_rows = 1000,
                              int page_cols = 500) {
  return decode_picodet_rows(rows.empty() ? nullptr : rows[0].data(), static_cast<int>(rows.size()),
                             thr, page_rows, page_cols);
}

TEST(PicodetDecode, ClampsBoxAndKeepsLabelScoreOrder) {
  // Traced: x0 -5.7 clamps to 0, x1 600.9 clamps to 499, and y 10.2 truncates to 10. The order
  // field 3 is copied into order, while id, parent_id and line_count keep their defaults.
  auto out = decode({{21, 0.95f, -5.7f, 10.2f, 600.9f, 20.0f, 3}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].label, 21);
  EXPECT_FLOAT_EQ(out[0].score, 0.95f);
  EXPECT_EQ(out[0].box, (Box{Point{0, 10}, Point{499, 10}, Point{499, 20}, Point{0, 20}}));
  EXPECT_EQ(out[0].order, 3);
  EXPECT_EQ(out[0].id, -1);
  EXPECT_EQ(out[0].parent_id, -1);
  EXPECT_EQ(out[0].line_count, 0);
}

TEST(PicodetDecode, FiltersByScoreLabelAndEmptyBox) {
  struct Case {
    Row row;
    bool kept;
  } cases[] = {
      {{21, 0.25f, 10, 10, 50, 50, 0}, false},   // below threshold
      {{21, 0.30f, 10, 10, 50, 50, 0}, true},    // at threshold
      {{25, 0.9f, 10, 10, 50, 50, 0}, false},    // class past the last label
      {{-1, 0.9f, 10, 10, 50, 50, 0}, false},
      {{24.9f, 0.9f, 10, 10, 50, 50, 0}, true},  // truncates to 24
      {{3, 0.9f, 50, 10, 50, 50, 0}, false},     // zero width
      {{3, 0.9f, 10, 1200, 50, 1300, 0}, false},  // both y clamp to 999
  };
  // On failure the row's class value is printed, to tell the cases apart.
  for (const auto& c : cases) EXPECT_EQ(decode({c.row}).size(), c.kept ? 1u : 0u) << c.row[0];
}

TEST(PicodetDecode, HugeFiniteValuesClampInsteadOfOverflowing) {
  // Both rows would overflow an int cast; the second row's order of -1e30 saturates to the int32
  // minimum.
  auto out = decode({{1e30f, 0.9f, -1e30f, -1e30f, 1e30f, 1e30f, 1e30f},
                     {2, 0.9f, -1e30f, -1e30f, 1e30f, 1e30f, -1e30f}});
  ASSERT_EQ(out.size(), 1u);  // the first row's class is out of range
  EXPECT_EQ(out[0].box, (Box{Point{0, 0}, Point{499, 0}, Point{499, 999}, Point{0, 999}}));
  EXPECT_EQ(out[0].order, std::numeric_limits<int32_t>::min());
}

TEST(PicodetDecode, NonFiniteRowsAreSkippedAndReported) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // One NaN coordinate and one infinite order: both rows are dropped and counted together.
  std::vector<Row> rows = {{22, 0.9f, 1, 1, 40, 40, 0},
                           {22, 0.9f, 1, 1, 40, nan, 0},
                           {22, 0.9f, 1, 1, 40, 40, inf}};
  testing::internal::CaptureStderr();
  auto out = decode(rows);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.size(), 1u);
  EXPECT_NE(err.find("non-finite rows"), std::string::npos);
  // The count may be logged either as a JSON field or as a key=value pair.
  EXPECT_TRUE(err.find("\"non_finite_rows\":2") != std::string::npos ||
              err.find("non_finite_rows=2") != std::string::npos)
      << err;
}

TEST(PicodetDecode, ReadsAtMostThreeHundredRows) {
  std::vector<Row> rows(500, Row{22, 0.9f, 1, 1, 40, 40, 0});
  EXPECT_EQ(decode(rows).size(), 300u);
  // A page of zero rows yields no boxes at all.
  EXPECT_TRUE(decode(rows, 0.3f, 0, 500).empty());
}

TEST(PicodetDecode, DebugLineListsFirstRows) {
  // Runs in a child process so that the debug variable set here stays out of other tests. An empty
  // returned string means the check passed.
  EXPECT_EXIT(norva_test::in_child([] {
                setenv("NORVA_LAYOUT_DEBUG", "1", 1);
                std::vector<Row> rows = {{22, 0.5f, 1, 2, 40, 41, 0}, {3, 0.75f, 5, 6, 7, 8, 0}};
                const std::string err = norva_test::capture_stderr([&] { decode(rows); });
                const auto lines = testing_support::parse_log_lines(err);
                if (lines.size() != 1 || lines[0].level != "info" || lines[0].msg != "layout: model rows")
                  return "got: " + err;
                const nlohmann::json& f = lines[0].fields;
                // The threshold prints as "0.3", best_score is the largest score among the rows,
                // and first3 holds each row here, since there are fewer than three.
                const bool right = f.value("rows", 0) == 2 && f.value("threshold", "") == "0.3" &&
                                   f.value("best_score", "") == "0.75" &&
                                   f.value("first3", "") ==
                                       "{cls=22,s=0.5,box=(1,2,40,41)} {cls=3,s=0.75,box=(5,6,7,8)}";
                return right ? std::string() : "got: " + err;
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::layout
