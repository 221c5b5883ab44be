/*
 * Checks the table-crop geometry against hand-worked boxes. adjust_table_region turns a table box
 * into an axis-aligned crop, widened on every side by a fraction of its width and height; in
 * detunion mode it first shrinks the box to the union of the OCR items centred inside it.
 * items_in_regions picks the items centred in any given region, and parse_table_crop_margin turns
 * environment text into that fraction. Defaults read from the environment are checked in forked
 * children, so each combination starts with nothing cached.
 */
#include "pipeline/unified/table_crop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "norva_ocr/env.hpp"
#include "support/child.hpp"

namespace norva_ocr::pipeline::detail {
namespace {

// Corners are ordered top-left, top-right, bottom-right, bottom-left, which is the order the
// expected crops are compared in, corner for corner.
Box rect(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  return Box{Point{x0, y0}, Point{x1, y0}, Point{x1, y1}, Point{x0, y1}};
}

OCRResultItem item(const Box& box) {
  OCRResultItem it;
  it.text = "x";
  it.box = box;
  return it;
}

// Prints the corners as (x,y) pairs, so a failing comparison shows the box that was produced.
std::string show(const Box& b) {
  std::ostringstream s;
  for (const auto& p : b) s << "(" << p[0] << "," << p[1] << ")";
  return s.str();
}

TEST(TableCrop, AdjustsTheCropByModeAndMargin) {
  const Box table = rect(100, 100, 1100, 600);
  const Box tilted = {Point{100, 110}, Point{1100, 100}, Point{1090, 600}, Point{95, 610}};
  const std::vector<OCRResultItem> upper_left = {item(rect(120, 110, 500, 140)),
                                                 item(rect(130, 200, 560, 330))};
  struct Case {
    const char* what;
    Box box;
    std::vector<OCRResultItem> items;
    TableCropSettings settings;
    Box expected;
  };
  // Worked margins: the 1000 by 500 table at 0.03 gains 30 and 15. The tilted box's extent,
  // 95..1100 by 100..610, gives 30.15 and 15.3, kept as 30 and 15. The detunion union, 120..560 by
  // 110..330, gives 13.2 and 6.6, kept as 13 and 6, so the fraction is dropped, not rounded.
  // Margin 0 without detunion returns the input corners unchanged, tilt included. In the clipping
  // case the second item's centre y of 600 lies on the table's edge and still counts as inside.
  const Case cases[] = {
      {"default margin 0.03", table, {}, {false, 0.03f}, rect(70, 85, 1130, 615)},
      {"margin 0 keeps the input corner for corner", tilted, upper_left, {false, 0.0f}, tilted},
      {"margin 1 triples width and height", table, {}, {false, 1.0f}, rect(-900, -400, 2100, 1100)},
      {"a tilted box becomes its axis-aligned extent", tilted, {}, {false, 0.03f},
       rect(95 - 30, 100 - 15, 1100 + 30, 610 + 15)},
      {"detunion shrinks to the items, then the margin of the shrunken size", table, upper_left,
       {true, 0.03f}, rect(120 - 13, 110 - 6, 560 + 13, 330 + 6)},
      {"detunion without items inside: margin only", table,
       {item(rect(2000, 2000, 2100, 2050))}, {true, 0.03f}, rect(70, 85, 1130, 615)},
      {"an item centred inside but sticking out is clipped to the table", table,
       {item(rect(50, 300, 400, 340)), item(rect(600, 550, 700, 650))}, {true, 0.0f},
       rect(100, 300, 700, 600)},
      {"detunion with an empty intersection keeps the box", table,
       {item(rect(300, 300, 300, 320))}, {true, 0.0f}, table},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Box got = adjust_table_region(c.box, c.items, c.settings);
    EXPECT_EQ(got, c.expected) << show(got);
  }
}

TEST(TableCrop, ItemCentresTruncateTowardZero) {
  // Corners summing to -2 give centre x 0 (not -1), which lies inside a table from x 0.
  const Box table = rect(0, 0, 100, 100);
  const Box item_box = {Point{-3, 10}, Point{1, 10}, Point{1, 20}, Point{-1, 20}};
  // The item union spans x -3..1 and is clipped to the table's left edge at 0, which leaves a crop
  // one pixel wide.
  EXPECT_EQ(adjust_table_region(table, {item(item_box)}, {true, 0.0f}), rect(0, 10, 1, 20));
}

TEST(TableCrop, HugeCoordinatesNeitherOverflowNorWrap) {
  // Centres of items near 100000 and beyond sum past int32.
  const Box table = rect(100000, 100000, 1000000000, 1000000000);
  // Four corner x values near 999,000,000 sum to almost 4e9, beyond int32, so this box survives
  // only if the centre sum is not taken in int32.
  const Box far = rect(900000000, 900000000, 999000000, 999000000);
  EXPECT_EQ(adjust_table_region(table, {item(far)}, {true, 0.0f}), far);
  // Margins at the int32 ends saturate instead of wrapping around.
  const int32_t lo = std::numeric_limits<int32_t>::min() + 10;
  const int32_t hi = std::numeric_limits<int32_t>::max() - 10;
  // The width hi - lo is about 2^32, so a margin of 0.5 adds about 2^31 on each side, past both
  // int32 ends. The y margin, 100 * 0.5 = 50, is ordinary and gives -50.
  const Box wide = adjust_table_region(rect(lo, 0, hi, 100), {}, {false, 0.5f});
  EXPECT_EQ(wide[0][0], std::numeric_limits<int32_t>::min());
  EXPECT_EQ(wide[1][0], std::numeric_limits<int32_t>::max());
  EXPECT_EQ(wide[0][1], -50);
}

// The crop's margin does not widen the set of lines: a paragraph's last line just above the
// table (its centre in the margin) belongs to no cell.
TEST(TableCrop, TableLinesAreThoseCentredInARegionAsFound) {
  const std::vector<Box> regions{rect(205, 473, 925, 1134), rect(1000, 0, 1100, 100)};
  struct Case {
    const char* name;
    Box box;
    bool kept;
  };
  // The table line centres at (268, 490), inside the first region. The line above centres at y
  // 455, above the region's top at 473. The line centred at (205, 473) lies exactly on the
  // region's corner and counts as inside.
  const std::vector<Case> cases{
      {"a table line", rect(238, 473, 299, 508), true},
      {"the line above, centred in the margin", rect(183, 442, 383, 468), false},
      {"centre on the region's edge", rect(195, 463, 215, 483), true},
      {"in the second region", rect(1040, 40, 1060, 60), true},
      {"between the regions", rect(930, 40, 990, 60), false},
  };
  std::vector<OCRResultItem> items;
  for (const Case& c : cases) items.push_back(item(c.box));
  const std::vector<OCRResultItem> kept = items_in_regions(regions, items);
  // Kept items come back in input order, so kept is walked in step with the cases: each case
  // expected to be kept must be the next kept item, and k must reach the end.
  size_t k = 0;
  for (const Case& c : cases) {
    const bool found = k < kept.size() && kept[k].box == c.box;
    EXPECT_EQ(found, c.kept) << c.name;
    k += found ? 1 : 0;
  }
  EXPECT_EQ(k, kept.size());
  EXPECT_TRUE(items_in_regions({}, items).empty());
}

TEST(TableCrop, ParsesTheMargin) {
  struct Case {
    const char* value;
    float expected;
  };
  // A null or empty value, trailing characters, hex-float syntax, infinity, NaN and an
  // out-of-range exponent all fall back to 0.03. Readable values are clamped to 0..1, so 2 gives 1
  // and -0.5 gives 0.
  const Case cases[] = {{nullptr, 0.03f}, {"", 0.03f},    {"0", 0.0f},     {"0.05", 0.05f},
                        {"2", 1.0f},      {"-0.5", 0.0f}, {"abc", 0.03f},  {"0.1x", 0.03f},
                        {"inf", 0.03f},   {"nan", 0.03f}, {"1e999", 0.03f}, {"0x1p-3", 0.03f}};
  for (const Case& c : cases)
    EXPECT_FLOAT_EQ(parse_table_crop_margin(c.value), c.expected)
        << (c.value ? c.value : "(unset)");
}

// The settings are read once per process, so each combination runs in a fresh child.
std::string check_env_crop(const char* mode, const char* margin, const Box& expected) {
  if (mode) setenv("TABLE_CROP_MODE", mode, 1); else unsetenv("TABLE_CROP_MODE");
  if (margin) setenv("TABLE_CROP_MARGIN", margin, 1); else unsetenv("TABLE_CROP_MARGIN");
  const std::vector<OCRResultItem> items = {item(rect(120, 110, 500, 140))};
  // Called without settings, so the mode and margin come from TABLE_CROP_MODE and
  // TABLE_CROP_MARGIN.
  const Box got = adjust_table_region(rect(100, 100, 1100, 600), items);
  if (got != expected) return "got " + show(got) + ", want " + show(expected);
  // Changing the variables afterwards changes nothing.
  setenv("TABLE_CROP_MARGIN", "0.5", 1);
  setenv("TABLE_CROP_MODE", "detunion", 1);
  if (adjust_table_region(rect(100, 100, 1100, 600), items) != expected) return "read twice";
  // When a margin is given, the last TABLE_CROP_MARGIN entry in env_log must hold it, because
  // later entries overwrite the verdict of earlier ones.
  bool recorded = margin == nullptr;
  for (const auto& [name, value] : env::detail::env_log())
    if (name == "TABLE_CROP_MARGIN") recorded = value == margin;
  return recorded ? "" : "TABLE_CROP_MARGIN not recorded";
}

TEST(TableCrop, DefaultsFromTheEnvironment) {
  // With neither variable set, the default mode and margin 0.03 give 70..1130 by 85..615. The
  // check returns an empty string on success, and the child is expected to exit with code 0.
  EXPECT_EXIT(norva_test::in_child([] { return check_env_crop(nullptr, nullptr, rect(70, 85, 1130, 615)); }),
              ::testing::ExitedWithCode(0), "");
}

TEST(TableCrop, DetunionModeAndMarginFromTheEnvironment) {
  // Detunion with margin 0 gives exactly the one item's box, 120..500 by 110..140.
  EXPECT_EXIT(norva_test::in_child([] { return check_env_crop("detunion", "0", rect(120, 110, 500, 140)); }),
              ::testing::ExitedWithCode(0), "");
}

TEST(TableCrop, ModeIsCaseSensitive) {
  // "DetUnion" does not match, so the default mode applies, and the margin 2 is clamped to 1,
  // which triples the 1000 by 500 table.
  EXPECT_EXIT(norva_test::in_child([] { return check_env_crop("DetUnion", "2", rect(-900, -400, 2100, 1100)); }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::pipeline::detail

namespace norva_ocr::pipeline::detail {
namespace {

// A table the structure model sees shrunk until its lines are under two pixels tall.
TEST(TableCrop, StructureShrinkIsToldByTheLinesHeightAtTheModelsScale) {
  struct Case {
    const char* what;
    Box region;
    int32_t line_height;
    bool shrunk;
  };
  // Only the 30,040-px page with 20-px lines is judged shrunk; 1,300 px of 20-px lines and 5,000
  // px of 24-px lines are not.
  for (const Case& c : {Case{"a 1,000-row table on a 30,040 x 1,200 page", rect(0, 0, 1200, 30040), 20, true},
                        Case{"a page-wide table of ordinary rows", rect(100, 200, 1150, 1500), 20, false},
                        Case{"a tall table of large text", rect(0, 0, 1200, 5000), 24, false}}) {
    std::vector<OCRResultItem> items;
    const int32_t left = c.region[0][0], top = c.region[0][1], bottom = c.region[2][1];
    // Lines of the case's height are laid one every two line heights, starting 5 px below the top,
    // for as long as a line still ends above the bottom.
    for (int32_t y = top + 5; y + c.line_height < bottom; y += 2 * c.line_height)
      items.push_back(item(rect(left + 10, y, left + 300, y + c.line_height)));
    EXPECT_EQ(structure_shrinks_rows(c.region, items), c.shrunk) << c.what;
  }
  // With no items there is no line to measure, so nothing counts as shrunk; a 400 by 300 region
  // keeps scale 1.
  EXPECT_FALSE(structure_shrinks_rows(rect(0, 0, 1200, 30040), {}));
  EXPECT_FLOAT_EQ(structure_scale(rect(0, 0, 400, 300)), 1.0f);
}

}  // namespace
}  // namespace norva_ocr::pipeline::detail
