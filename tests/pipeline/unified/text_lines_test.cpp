/*
 * Tests the per-region line metrics of the layout stage. cluster_text_lines groups the items of
 * each region into lines and records direction, line count, line size, and where the first line
 * starts and the last one ends. infer_page_direction votes over text regions. get_seg_flag
 * compares the metrics of two consecutive regions to decide whether a paragraph starts, ends or
 * flows on.
 */
#include "pipeline/unified/text_lines.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "layout_fixtures.hpp"
#include "pipeline/unified/layout_geometry.hpp"

namespace norva_ocr::layout {
namespace {

using testing::item;
using testing::lined_region;
using testing::region;

// is_vertical, line_count, line_height, line_width, first_line_start, last_line_end
using Metrics = std::array<int32_t, 6>;

Metrics metrics_of(const LayoutBox& r) {
  return {r.is_vertical, r.line_count, r.line_height, r.line_width, r.first_line_start, r.last_line_end};
}

// Clusters items into a single 0..1000 text region that takes every item whose last argument is 0,
// and returns that region's metrics.
Metrics cluster_one(const std::vector<OCRResultItem>& items) {
  std::vector<LayoutBox> layout{region(kLabelText, 0, 0, 1000, 1000)};
  cluster_text_lines(items, layout);
  return metrics_of(layout[0]);
}

TEST(ClusterTextLines, SingleItemIsOneLineOfItsOwnExtent) {
  // A lone item is one line: its height 30 and width 100 are the item's own, and its start 10 and
  // end 110 are its x edges.
  EXPECT_EQ(cluster_one({item(10, 20, 110, 50, 0)}), (Metrics{0, 1, 30, 100, 10, 110}));
}

TEST(ClusterTextLines, CrossAxisOverlapOfSixtyPercentJoinsTheLine) {
  struct Case {
    int second_top;
    Metrics expected;
  };
  // First item spans y 0..20; the second (x 120..220, 20 high) overlaps it by 20 - top.
  const Case cases[] = {
      {0, {0, 1, 20, 220, 0, 220}},                  // same row
      {8, {0, 1, 28, 220, 0, 220}},                  // 12 of 20 = exactly 60 %: joins, line grows
      {9, {0, 2, 20, 100, 0, 220}},                  // 11 of 20: new line
      {20, {0, 2, 20, 100, 0, 220}},                 // touching: no overlap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second_top);
    EXPECT_EQ(cluster_one({item(0, 0, 100, 20, 0), item(120, c.second_top, 220, c.second_top + 20, 0)}),
              c.expected);
  }
}

TEST(ClusterTextLines, TallNarrowItemsMakeAVerticalRegionReadRightToLeft) {
  // Columns listed left to right; the rightmost (y 10..100) is the first line.
  const std::vector<OCRResultItem> items{item(0, 0, 20, 80, 0), item(30, 0, 50, 100, 0),
                                         item(60, 0, 80, 100, 0), item(90, 10, 110, 100, 0)};
  // The rightmost column, y 10..100, is read first, so first_line_start is 10; the leftmost column
  // ends at 80, the last_line_end. The 92 matches the mean of the column lengths 80, 100, 100 and
  // 90, which is 92.5 with the fraction dropped; 20 is the column width.
  EXPECT_EQ(cluster_one(items), (Metrics{1, 4, 92, 20, 10, 80}));
}

TEST(ClusterTextLines, EvenSplitOfItemDirectionsStaysHorizontal) {
  const std::vector<OCRResultItem> items{item(0, 0, 100, 20, 0), item(0, 30, 100, 50, 0),
                                         item(200, 0, 210, 100, 0), item(220, 0, 230, 100, 0)};
  // Two wide and two tall items tie, and a tie stays horizontal.
  EXPECT_EQ(cluster_one(items)[0], 0);
}

TEST(ClusterTextLines, IgnoresUnassignedItemsAndClearsEmptyRegions) {
  std::vector<LayoutBox> layout{region(kLabelText, 0, 0, 100, 100), lined_region(kLabelText, 0, 200, 100, 300, 3, 9, 1, 2)};
  layout[1].is_vertical = 1;
  const std::vector<OCRResultItem> items{item(0, 0, 50, 10, 0), item(0, 200, 400, 210, -1),
                                         item(0, 200, 400, 210, 2), item(0, 200, 400, 210, 7)};
  // Region -1 means unassigned, and 2 and 7 name neither of the two regions, so only the first
  // item counts. Region 1 gets no item, and its preset metrics, the vertical flag included, are
  // zeroed.
  cluster_text_lines(items, layout);
  EXPECT_EQ(metrics_of(layout[0]), (Metrics{0, 1, 10, 50, 0, 50}));
  EXPECT_EQ(metrics_of(layout[1]), (Metrics{0, 0, 0, 0, 0, 0}));
}

TEST(InferPageDirection, MajorityOfTextRegionsDecides) {
  auto text = [](int32_t vertical) {
    LayoutBox r = region(kLabelText, 0, 0, 10, 10);
    r.is_vertical = vertical;
    return r;
  };
  LayoutBox vertical_title = region(kLabelParagraphTitle, 0, 0, 10, 10);
  vertical_title.is_vertical = 1;
  struct Case {
    std::vector<LayoutBox> layout;
    Direction expected;
  };
  // With two vertical regions and one horizontal, (3 + 1) / 2 = 2 and the one horizontal region is
  // below it, so the page is vertical.
  const Case cases[] = {
      {{}, kHorizontal},
      {{vertical_title}, kHorizontal},  // only `text` regions count
      {{text(1)}, kVertical},
      {{text(1), text(0)}, kHorizontal},  // 1 horizontal is not below (2 + 1) / 2 = 1
      {{text(1), text(1), text(0)}, kVertical},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(infer_page_direction(cases[k].layout), cases[k].expected);
  }
}

TEST(GetSegFlag, ParagraphFlowsOnlyWhenLastLineIsFullAndNextIsNotIndented) {
  constexpr int32_t kBoth = kSegStartsParagraph | kSegEndsParagraph;
  // Previous region x 0..200 with last line ending at `prev_end`; current x 0..200.
  auto prev = [](int32_t lines, int32_t prev_end) { return lined_region(kLabelText, 0, 0, 200, 100, lines, 20, 0, prev_end); };
  auto cur = [](int32_t lines, int32_t start, int32_t end) {
    return lined_region(kLabelText, 0, 120, 200, 220, lines, 20, start, end);
  };
  struct Case {
    const char* what;
    LayoutBox current, previous;
    int32_t expected;
  };
  LayoutBox vertical_prev = prev(3, 200);
  vertical_prev.is_vertical = 1;
  const Case cases[] = {
      {"one-line previous", cur(3, 0, 200), prev(1, 200), kBoth},
      {"current without lines", cur(0, 0, 200), prev(3, 200), kBoth},
      {"previous of other direction", cur(3, 0, 200), vertical_prev, kBoth},
      {"flows on, 9 px short", cur(3, 0, 200), prev(3, 191), 0},
      {"previous last line 10 px short", cur(3, 0, 200), prev(3, 190), kSegStartsParagraph},
      {"current indented 10 px", cur(3, 10, 200), prev(3, 200), kSegStartsParagraph},
      {"current last line short", cur(3, 0, 150), prev(3, 200), kSegEndsParagraph},
      {"current single line", cur(1, 0, 200), prev(3, 200), kSegEndsParagraph},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(get_seg_flag(c.current, c.previous, kHorizontal), c.expected);
  }
}

TEST(GetSegFlag, VerticalDirectionMeasuresAlongY) {
  LayoutBox previous = lined_region(kLabelText, 200, 0, 300, 500, 4, 480, 0, 495);
  LayoutBox current = lined_region(kLabelText, 0, 0, 100, 500, 4, 480, 5, 500);
  previous.is_vertical = current.is_vertical = 1;
  // Both regions are vertical and are measured along y: the previous last line ends 5 short of 500
  // and the current starts 5 in, so the paragraph flows on.
  EXPECT_EQ(get_seg_flag(current, previous, kVertical), 0);
  // Under a horizontal page, the vertical regions run the other way, so both flags are set.
  EXPECT_EQ(get_seg_flag(current, previous, kHorizontal), kSegStartsParagraph | kSegEndsParagraph);
  current.first_line_start = 20;
  // A start of 20 now counts as an indent, which starts a new paragraph.
  EXPECT_EQ(get_seg_flag(current, previous, kVertical), kSegStartsParagraph);
}

}  // namespace
}  // namespace norva_ocr::layout
