#include "pipeline/unified/reading_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "layout_fixtures.hpp"
#include "pipeline/unified/layout_geometry.hpp"

namespace norva_ocr::layout {
namespace {

using testing::item;
using testing::region;
using Order = std::vector<int32_t>;

Order read(const std::vector<OCRResultItem>& items, std::vector<LayoutBox> layout) {
  return assign_reading_order_for_results(items, layout, 1);
}

bool is_permutation_of_indices(const Order& order, size_t n) {
  Order sorted = order;
  std::sort(sorted.begin(), sorted.end());
  Order expected(n);
  std::iota(expected.begin(), expected.end(), 0);
  return sorted == expected;
}

TEST(ReadingOrder, WithoutRegionsItemsGoByCornerSums) {
  const std::vector<OCRResultItem> items{item(50, 10, 60, 20), item(0, 12, 10, 22), item(0, 0, 100, 8)};
  EXPECT_TRUE(read({}, {region(kLabelText, 0, 0, 10, 10)}).empty());
  EXPECT_EQ(read(items, {}), (Order{2, 0, 1}));
  EXPECT_EQ(order_items_by_position(items), (Order{2, 0, 1}));
  // Corner sums past the int32 range still sort by position.
  EXPECT_EQ(read({item(0, 1'000'000'000, 10, 1'000'000'010), item(0, 0, 10, 10)}, {}), (Order{1, 0}));
}

TEST(ReadingOrder, FewItemsInLabelledRegionsFallBackToPositionOrder) {
  struct Case {
    int inside;
    bool fallback;
  };
  // Threshold for 100 items is 5.
  for (const Case c : {Case{4, true}, Case{5, false}}) {
    SCOPED_TRACE(c.inside);
    std::vector<LayoutBox> layout{region(kLabelText, 0, 0, 1000, 100), region(kSupplementaryLabel, 0, 200, 1000, 2000)};
    layout[1].line_count = 7;
    std::vector<OCRResultItem> items;
    for (int j = 0; j < 100; ++j) {
      const bool in_text = j < c.inside;
      items.push_back(in_text ? item(900 - j * 100, 10, 950 - j * 100, 30, 0)
                              : item(0, 200 + j * 15, 100, 210 + j * 15, 1));
    }
    const Order order = read(items, layout);
    ASSERT_TRUE(is_permutation_of_indices(order, items.size()));
    if (c.fallback) {
      EXPECT_EQ(order, order_items_by_position(items));
    } else {
      EXPECT_EQ(Order(order.begin(), order.begin() + c.inside), (Order{4, 3, 2, 1, 0}));
    }
    // The fallback writes no line metrics.
    std::vector<LayoutBox> written = layout;
    assign_reading_order_for_results(items, written, 1);
    EXPECT_EQ(written[0].line_count, c.fallback ? 0 : 1);
    EXPECT_EQ(written[1].line_count, c.fallback ? 7 : 95);
  }
}

TEST(ReadingOrder, ItemsOfARegionGoByRowBucketThenX) {
  // Median height 30 gives buckets of 10 px on the centre y.
  const std::vector<OCRResultItem> items{
      item(200, 0, 300, 30, 0),   // centre 15, row 1
      item(0, 4, 100, 34, 0),     // centre 19, row 1, left of the first
      item(0, 5, 100, 35, 0),     // centre 20, row 2
      item(200, 4, 300, 34, 0),   // centre 19, row 1
  };
  EXPECT_EQ(read(items, {region(kLabelText, 0, 0, 400, 40)}), (Order{1, 0, 3, 2}));
}

TEST(ReadingOrder, HeadersFirstAndNotesLastWhateverTheirPosition) {
  const std::vector<LayoutBox> layout{region(kLabelFootnote, 0, 0, 500, 20), region(kLabelText, 0, 100, 500, 300),
                                      region(kLabelHeader, 0, 900, 500, 920), region(kLabelFooter, 0, 40, 500, 60),
                                      region(kSupplementaryLabel, 0, 400, 500, 420)};
  const std::vector<OCRResultItem> items{item(0, 2, 400, 18, 0), item(0, 110, 400, 130, 1),
                                         item(0, 902, 400, 918, 2), item(0, 42, 400, 58, 3),
                                         item(0, 402, 400, 418, 4)};
  // Zone 2 cuts the footer (ordinary) and places the footnote (note) after it.
  EXPECT_EQ(read(items, layout), (Order{2, 1, 4, 3, 0}));
}

TEST(ReadingOrder, VerticalPageReadsColumnsRightToLeft) {
  // Four vertical text regions, one tall item each, listed out of order; the right
  // column's regions have slightly larger min x so a min-x sort alone would misplace them.
  const std::vector<LayoutBox> layout{region(kLabelText, 201, 300, 300, 550), region(kLabelText, 0, 0, 100, 250),
                                      region(kLabelText, 200, 0, 300, 250), region(kLabelText, 1, 300, 100, 550)};
  std::vector<OCRResultItem> items;
  for (int32_t r = 0; r < 4; ++r) {
    const BBox b = bounds_of(layout[static_cast<size_t>(r)].box);
    items.push_back(item(b[0] + 30, b[1] + 10, b[0] + 70, b[3] - 10, r));
  }
  std::vector<LayoutBox> written = layout;
  EXPECT_EQ(assign_reading_order_for_results(items, written, 1), (Order{2, 0, 1, 3}));
  EXPECT_TRUE(std::all_of(written.begin(), written.end(), [](const LayoutBox& r) { return r.is_vertical == 1; }));
}

TEST(ReadingOrder, CaptionFollowsItsImage) {
  const std::vector<LayoutBox> layout{region(kLabelText, 0, 450, 500, 600), region(kLabelText, 0, 410, 300, 430),
                                      region(kLabelImage, 0, 150, 500, 400), region(kLabelText, 0, 0, 500, 100)};
  const std::vector<OCRResultItem> items{item(0, 460, 500, 480, 0), item(0, 410, 300, 430, 1),
                                         item(100, 200, 300, 220, 2), item(0, 10, 500, 30, 3)};
  EXPECT_EQ(read(items, layout), (Order{3, 2, 1, 0}));
}

TEST(ReadingOrder, RegionsAloneGoByZoneThenCut) {
  const std::vector<LayoutBox> layout{region(kLabelFootnote, 0, 0, 500, 20), region(kLabelText, 300, 100, 500, 300),
                                      region(kLabelHeader, 0, 900, 500, 920), region(kLabelText, 0, 100, 200, 300),
                                      region(kSupplementaryLabel, 0, 400, 200, 500)};
  EXPECT_EQ(assign_reading_order(layout, 1), (Order{2, 3, 4, 1, 0}));
  EXPECT_TRUE(assign_reading_order({}, 1).empty());
}

// Random pages: the order is always a permutation of the item indices.
TEST(ReadingOrder, EveryItemExactlyOnceOnRandomPages) {
  std::mt19937 rng(20261214);
  std::uniform_int_distribution<int> coord(-100, 2500), extent(1, 600), label(-3, 27);
  for (int page = 0; page < 300; ++page) {
    const bool tall = page % 4 == 0;  // mostly vertical items on some pages
    std::vector<LayoutBox> layout(static_cast<size_t>(std::uniform_int_distribution<int>(0, 40)(rng)));
    for (auto& r : layout) {
      const int x = coord(rng), y = coord(rng);
      r = region(label(rng), x, y, x + extent(rng), y + extent(rng));
    }
    std::vector<OCRResultItem> items(static_cast<size_t>(std::uniform_int_distribution<int>(0, 300)(rng)));
    for (auto& it : items) {
      const int x = coord(rng), y = coord(rng);
      const int w = extent(rng) / (tall ? 12 : 2), h = extent(rng) / (tall ? 2 : 12);
      it = item(x, y, x + w, y + h);
      // Mostly the first containing region, sometimes invalid ids.
      const OCRResultItem copy = it;
      const float cx = (x + x + w) * 0.5f, cy = (y + y + h) * 0.5f;
      for (size_t k = 0; k < layout.size(); ++k) {
        const BBox b = bounds_of(layout[k].box);
        if (b[0] <= cx && cx <= b[2] && b[1] <= cy && cy <= b[3]) {
          it.layout_id = static_cast<int32_t>(k);
          break;
        }
      }
      if (rng() % 17 == 0) it.layout_id = static_cast<int32_t>(layout.size() + rng() % 3);
    }
    std::vector<LayoutBox> written = layout;
    const Order order = assign_reading_order_for_results(items, written, 1);
    ASSERT_TRUE(is_permutation_of_indices(order, items.size())) << "page " << page;
    ASSERT_TRUE(is_permutation_of_indices(assign_reading_order(layout, 1), layout.size())) << "page " << page;
  }
}

}  // namespace
}  // namespace norva_ocr::layout
