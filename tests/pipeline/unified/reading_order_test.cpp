#include "pipeline/unified/reading_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "layout_fixtures.hpp"
#include "pipeline/unified/layout_assignment.hpp"
#include "pipeline/unified/layout_geometry.hpp"
#include "support/paths.hpp"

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

TEST(ReadingOrder, ItemsOfARegionGoByLineThenX) {
  // Median height 30: an item joins the line begun above it while its centre lies less
  // than 15 px lower.
  struct Case {
    const char* what;
    std::vector<OCRResultItem> items;
    Order order;
  };
  const Case cases[] = {
      // Centres 14 and 19: on either side of a fixed 10 px row edge, yet one line.
      {"one line, its right item a few pixels higher", {item(200, 0, 300, 29, 0), item(0, 5, 100, 34, 0)}, {1, 0}},
      {"two lines, the lower one listed first",
       {item(0, 40, 100, 70, 0), item(200, 0, 300, 30, 0), item(0, 2, 100, 32, 0)},
       {2, 1, 0}},
      // Centres 15, 27 and 41: the third is 26 px under the line's first item.
      {"a line is anchored at its first item",
       {item(0, 0, 100, 30, 0), item(110, 12, 210, 42, 0), item(0, 26, 100, 56, 0)},
       {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read(c.items, {region(kLabelText, 0, 0, 400, 80)}), c.order);
  }
}

TEST(ReadingOrder, HeadersAtTheTopFirstAndNotesLast) {
  const std::vector<LayoutBox> layout{region(kLabelFootnote, 0, 0, 500, 20), region(kLabelText, 0, 100, 500, 300),
                                      region(kLabelHeader, 0, 900, 500, 920), region(kLabelFooter, 0, 40, 500, 60),
                                      region(kSupplementaryLabel, 0, 400, 500, 420), region(kLabelHeader, 0, 70, 500, 90)};
  const std::vector<OCRResultItem> items{item(0, 2, 400, 18, 0),   item(0, 110, 400, 130, 1),
                                         item(0, 902, 400, 918, 2), item(0, 42, 400, 58, 3),
                                         item(0, 402, 400, 418, 4), item(0, 72, 400, 88, 5)};
  // The header with nothing but notes above it comes first; the one with body text above it
  // is not at the top margin and is read where it stands. Notes and footers follow the body
  // in the order they stand.
  EXPECT_EQ(read(items, layout), (Order{5, 1, 4, 2, 0, 3}));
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


// Rows of `rows` lines at a 30 pixel pitch, one item per line, in `columns` (x ranges).
std::vector<OCRResultItem> lines_in_columns(const std::vector<std::pair<int, int>>& columns, int rows,
                                            int32_t layout_id) {
  std::vector<OCRResultItem> items;
  for (int r = 0; r < rows; ++r)
    for (const auto& [x0, x1] : columns) items.push_back(item(x0, 100 + 30 * r, x1, 120 + 30 * r, layout_id));
  return items;
}

TEST(ReadingOrder, RegionSpanningTwoColumnsIsReadColumnByColumn) {
  struct Case {
    const char* what;
    int32_t label;
    std::vector<std::pair<int, int>> columns;  // per row, left to right
    bool by_column;
  };
  const Case cases[] = {
      {"two columns of text in one text region", kLabelText, {{0, 450}, {500, 950}}, true},
      {"two columns of an index in one image region", kLabelImage, {{0, 450}, {500, 950}}, true},
      {"index entries split from their page numbers", kLabelImage,
       {{0, 120}, {400, 450}, {500, 620}, {900, 950}}, true},
      {"a table keeps its rows", kLabelTable, {{0, 450}, {500, 950}}, false},
      {"names beside their descriptions: the gap is off the middle", kLabelText, {{0, 150}, {300, 950}}, false},
      {"an index column: names and their page numbers, too narrow a side", kLabelText, {{0, 100}, {400, 450}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto items = lines_in_columns(c.columns, 4, 0);
    const Order order = read(items, {region(c.label, 0, 90, 950, 230)});
    const size_t per_row = c.columns.size();
    // Column by column: the items of the left half of every row, then those of the right half.
    Order expected;
    for (int side = 0; side < (c.by_column ? 2 : 1); ++side)
      for (size_t r = 0; r < 4; ++r)
        for (size_t k = 0; k < per_row; ++k)
          if (!c.by_column || (2 * k < per_row) == (side == 0))
            expected.push_back(static_cast<int32_t>(r * per_row + k));
    EXPECT_EQ(order, expected);
  }
}

TEST(ReadingOrder, TableOverBothColumnsOfAPageInColumnsKeepsItsRows) {
  // A four-column table over both columns of a page set in columns (a paragraph in each
  // column under it): no half of the table reads as prose, so its rows stay rows.
  std::vector<OCRResultItem> items = lines_in_columns({{0, 200}, {250, 450}, {500, 700}, {750, 950}}, 4, 0);
  items.push_back(item(0, 300, 450, 320, 1));
  items.push_back(item(500, 300, 950, 320, 2));
  const Order order = read(items, {region(kLabelTable, 0, 90, 950, 230), region(kLabelText, 0, 290, 450, 330),
                                   region(kLabelText, 500, 290, 950, 330)});
  ASSERT_EQ(order.size(), 18u);
  EXPECT_EQ(Order(order.begin(), order.begin() + 16), (Order{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
}

TEST(ReadingOrder, TwoColumnsNarrowerThanThePageAreAListNotColumns) {
  // A paragraph spanning the page, then a list of names and descriptions in a region of its own.
  std::vector<OCRResultItem> items = {item(0, 0, 1000, 20, 0)};
  for (const auto& it : lines_in_columns({{100, 300}, {350, 600}}, 3, 1)) items.push_back(it);
  const Order order = read(items, {region(kLabelText, 0, 0, 1000, 20), region(kLabelText, 100, 90, 600, 200)});
  EXPECT_EQ(order, (Order{0, 1, 2, 3, 4, 5, 6}));
}

TEST(ReadingOrder, BottomBlockInsideTheBodyIsReadInTheBody) {
  struct Case {
    const char* what;
    int32_t label;
    Order expected;
  };
  // A section heading, its body (given the label under test), the next heading and its text.
  const std::vector<OCRResultItem> items = {item(0, 0, 400, 30, 0), item(0, 50, 900, 70, 1), item(0, 80, 900, 100, 1),
                                            item(0, 130, 400, 160, 2), item(0, 180, 900, 200, 3)};
  const Case cases[] = {
      {"reference", kLabelReference, {0, 1, 2, 3, 4}},
      {"footnote", kLabelFootnote, {0, 1, 2, 3, 4}},
      {"footer", kLabelFooter, {0, 1, 2, 3, 4}},
      {"text, for comparison", kLabelText, {0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Order order =
        read(items, {region(kLabelParagraphTitle, 0, 0, 400, 30), region(c.label, 0, 50, 900, 100),
                     region(kLabelParagraphTitle, 0, 130, 400, 160), region(kLabelText, 0, 180, 900, 200)});
    EXPECT_EQ(order, c.expected);
  }
}

TEST(ReadingOrder, FootnoteAtTheFootStaysAfterTheBody) {
  // Body above the footnote, only the page number below it: page numbers are not body text.
  const std::vector<OCRResultItem> items = {item(0, 500, 900, 520, 0), item(0, 0, 900, 20, 1), item(0, 40, 900, 60, 1),
                                            item(440, 560, 460, 580, 2)};
  const Order order = read(items, {region(kLabelFootnote, 0, 500, 900, 520), region(kLabelText, 0, 0, 900, 60),
                                   region(kLabelNumber, 440, 560, 460, 580)});
  EXPECT_EQ(order, (Order{1, 2, 3, 0}));
}

// A header region right over a body block is that block's heading only when one of the two
// lies across the other's width and the block holds lines. A left column starting above it
// tells the two apart: a running head is read first, a heading after the left column.
TEST(ReadingOrder, HeaderOverABlockIsItsHeadingOnlyWhenAlignedOverLines) {
  struct Case {
    const char* what;
    int header_x0, header_x1;
    bool block_has_lines;
    bool running_head;
  };
  const Case cases[] = {
      {"aligned over the block: its heading", 600, 900, true, false},
      {"offset sideways past the block: a running head", 650, 1000, true, true},
      {"over a block that holds no line: a running head", 600, 900, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<LayoutBox> layout{region(kLabelText, 0, 10, 500, 300), region(kLabelHeader, c.header_x0, 20,
                                                                                    c.header_x1, 45),
                                        region(kLabelText, 600, 60, 900, 300)};
    std::vector<OCRResultItem> items{item(0, 10, 500, 30, 0), item(0, 60, 500, 80, 0), item(0, 110, 500, 130, 0),
                                     item(c.header_x0, 22, c.header_x1, 42, 1)};
    if (c.block_has_lines) {
      items.push_back(item(600, 60, 900, 80, 2));
      items.push_back(item(600, 110, 900, 130, 2));
    }
    const Order order = read(items, layout);
    ASSERT_TRUE(is_permutation_of_indices(order, items.size()));
    if (c.running_head) {
      EXPECT_EQ(order.front(), 3);
    } else {
      EXPECT_EQ(Order(order.begin(), order.begin() + 4), (Order{0, 1, 2, 3}));
    }
  }
}

// A real page: the layout regions and text items the engine found on a manual page rendered
// at 150 dpi (bench/reading_order_pages.py --dump), and lines that must come in this order.
struct RealPage {
  const char* fixture;
  std::vector<std::string> in_order;
  bool adjacent = false;  // each line right after the one listed before it
};

struct PageData {
  std::vector<LayoutBox> layout;
  std::vector<OCRResultItem> items;
  std::vector<std::string> texts;
};

PageData load_page(const char* fixture) {
  std::ifstream in(norva_test::source_dir() + "/tests/pipeline/unified/data/" + fixture);
  EXPECT_TRUE(in.good()) << fixture;
  const nlohmann::json doc = nlohmann::json::parse(in);
  PageData page;
  for (const auto& r : doc.at("regions")) {
    const auto b = r.at("box").get<std::vector<int>>();
    const std::string name = r.at("label").get<std::string>();
    page.layout.push_back(region(name == "SupplementaryRegion" ? kSupplementaryLabel : layout_label_id(name), b[0],
                                 b[1], b[2], b[3]));
  }
  for (const auto& it : doc.at("items")) {
    const auto b = it.at("box").get<std::vector<int>>();
    page.items.push_back(item(b[0], b[1], b[2], b[3], it.at("layout_id").get<int32_t>()));
    page.texts.push_back(it.at("text").get<std::string>());
  }
  return page;
}

void expect_order_follows(const RealPage& page, const Order& order, const std::vector<std::string>& texts);

void expect_lines_in_order(const RealPage& page) {
  SCOPED_TRACE(page.fixture);
  const PageData data = load_page(page.fixture);
  ASSERT_FALSE(data.items.empty());
  expect_order_follows(page, read(data.items, data.layout), data.texts);
}

void expect_order_follows(const RealPage& page, const Order& order, const std::vector<std::string>& texts) {
  const size_t n = texts.size();
  ASSERT_TRUE(is_permutation_of_indices(order, n));
  std::vector<size_t> rank(n);
  for (size_t r = 0; r < order.size(); ++r) rank[static_cast<size_t>(order[r])] = r;
  size_t previous = 0;
  for (size_t k = 0; k < page.in_order.size(); ++k) {
    const auto it = std::find(texts.begin(), texts.end(), page.in_order[k]);
    ASSERT_NE(it, texts.end()) << page.in_order[k];
    const size_t r = rank[static_cast<size_t>(it - texts.begin())];
    if (k > 0 && page.adjacent) {
      EXPECT_EQ(r, previous + 1) << "'" << page.in_order[k] << "' is not right after '" << page.in_order[k - 1] << "'";
    } else if (k > 0) {
      EXPECT_GT(r, previous) << "'" << page.in_order[k] << "' comes before '" << page.in_order[k - 1] << "'";
    }
    previous = r;
  }
}

TEST(ReadingOrder, RealPagesReadInTheirOwnOrder) {
  const RealPage pages[] = {
      // A two-column index that the layout model boxes as one region over both columns.
      {"reading_order_index.json",
       {"optim..", "outer..", "P", "read.table..", "rm.", "S", "scan.", "seq . .", "shapiro.test..."}},
      // A chapter whose whole body the layout model labels "reference", between its heading
      // and the first section's heading.
      {"reading_order_section_body.json",
       {"9 The standalone Rmath library",
        "The routines supporting the distribution and special¹ functions in R and a few others are",
        "(and USER_NORM' is not available).",
        "9.1 Unix-alikes",
        "If R has not already been made in the directory tree, configure must be run as described"}},
      // A chapter heading right over a section heading, the section heading first in layout
      // order; the chapter's body is labelled "reference" too.
      {"reading_order_stacked_titles.json",
       {"5 Arrays and matrices",
        "5.1 Arrays",
        "An array can be considered as a multiply subscripted collection of data entries, for example",
        "vectors (including when printing), but the exceptions can cause confusion.",
        "5.2 Array indexing. Subsections of an array"}},
      // A slide whose navigation bar and section line lie in no region and whose title the
      // layout model labels "header": the title is under the bar, not at the top margin.
      {"reading_order_slide_title_under_bar.json",
       {"Introduction", "Bad News: Hardness Results", "Good News: Tractability Results", "Summary",
        "The Model and the Problem", "We can do perfect phylogeny haplotyping efficiently, but ..",
        "Data may be missing."}},
      // A slide whose navigation bar, section line and title lie in no region: the bar is one
      // row (its dots and the section line touch it), read before the lines under it.
      {"reading_order_slide_loose_lines.json",
       {"Introduction", "Bad News: Hardness Results", "Good News: Tractability Results", "Summary",
        "The Model and the Problem", "Our formalization of haplotyping.", "Inputs"}},
      // A two-column paper page: a section heading where the column has it, after the
      // paragraph above it and before the block it opens.
      {"reading_order_paper_headings.json",
       {"//www.acm.org/publications/taps/describing-figures/.", "12.1 The \u201cTeaser Figure\"",
        "A \"teaser figure\u201d is an image, or set of images in one figure, that are"},
       true},
      {"reading_order_paper_headings.json",
       {"\\end{teaserfigure}", "13", "CITATIONS AND BIBLIOGRAPHIES",
        "The use of BibTEX for the preparation and formatting of one's"},
       true},
      // A paper's first page: the title over the authors and both columns, and the abstract's
      // heading, on one row with the keywords' heading, read with the abstract's column.
      {"reading_order_paper_title_columns.json",
       {"The Name of the Title Is Hope", "Ben Trovato*", "ABSTRACT",
        "A clear and well-documented TEX document is presented as an",
        "article formatted for publication by ACM in a conference proceed-", "KEYWORDS",
        "datasets, neural networks, gaze detection, text tagging"}},
      // The same page as the layout model boxes it now: the grid of author blocks as one
      // table region. Each block is read whole, the blocks of a row left to right.
      {"reading_order_author_grid.json",
       {"Ben Trovato*", "G.K.M. Tobin*", "trovato@corporation.com", "webmaster@marysville-ohio.com",
        "Institute for Clarity in Documentation", "Dublin, Ohio, USA", "Lars Thørväld"},
       true},
      {"reading_order_author_grid.json",
       {"Aparna Patel", "Rajiv Ġandhi University", "Doimukh, Arunachal Pradesh, India", "Huifen Chan",
        "Tsinghua University", "Haidian Qu, Beijing Shi, China", "Charles Palmer"},
       true},
      // A two-column paper's first page with its notes (labelled "reference") at the foot of
      // the left column, beside the right column's text: read after the left column, before
      // the right one; the page's foot line, under both columns, stays last.
      {"reading_order_column_notes.json",
       {"tive due to quadrupole origin of the excitons.",
        "*This document is the results of the research project funded by the National", "3Yet another author footnote.",
        "Theorem 1. In this work we demonstrate the formation of a", "Preprint submitted to Elsevier",
        "June 8, 2018"}},
      {"reading_order_column_notes.json",
       {"tive due to quadrupole origin of the excitons.",
        "*This document is the results of the research project funded by the National"},
       true},
      // A report's foot: the document's acronym (labelled "reference") and the date (a text
      // region) on one row under the body, read across after the body.
      {"reading_order_margin_row.json",
       {"ing research, commercial, investment, social, environmental, policy making, setting standards, skills and",
        "ACRONYM", "September 19, 2015"},
       true},
      // A slide whose navigation bar lies in no region, each entry with the dots under it,
      // over the slide's title and body: the bar is read across first, and the title, much
      // larger than the entry it stands under, is not read with that entry.
      {"reading_order_slide_nav_bar.json",
       {"Contents", "Research Contents", "Results", "Future Work", "References", "Case 1", "Unnumbered equation",
        "Example of unnumbered equation:"}},
      // A paper's first page whose contents list and first section, side by side under the
      // abstract, the layout model boxes as one table: read column by column, not row by row.
      {"reading_order_contents_beside_text.json",
       {"CONTENTS", "Introduction", "Obtaining and installing the MNRAS package", "Title page",
        "C Additional commands for editors only", "1 INTRODUCTION",
        "The journal Monthly Notices of the Royal Astronomical Society (MN-", "guides.",
        "2 OBTAINING AND INSTALLING THE MNRAS PACKAGE", "ment class at the start of a . tex file:"}},
      {"reading_order_contents_beside_text.json", {"Class options", "5", "Title page", "5.1 Title"}, true},
      // A two-column paper page whose left column opens with a heading the layout model labels
      // a header, on one row with the right column's first heading: the heading is read with
      // the block under it, and the right column after the whole left one.
      {"reading_order_column_heading_at_top.json",
       {"Units", "Units should be written using the standard, roman font,",
        "not the italic font, as shown in Eq. (1). An unbreakable space"},
       true},
      {"reading_order_column_heading_at_top.json",
       {"Units", "in the jacow’ class file.", "PAGE NUMBERS", "DO NOT include any page numbers. They will be added"}},
      // The same with centred headings, both labelled headers, the left one over two lines.
      {"reading_order_centred_column_headings.json",
       {"CHECKLIST FOR ELECTRONIC", "PUBLICATION", "Authors are requested to go over the following checklist"}, true},
      {"reading_order_centred_column_headings.json",
       {"or REFERENCES sections, in that order.", "ACKNOWLEDGEMENTS",
        "Any acknowledgement should be in a separate section"},
       true},
      // A two-column paper's first page with a table at the top of the right column and a
      // figure, narrower than the column and centred in it, lower down: each column is read
      // through, the figure with its column.
      {"reading_order_figure_in_column.json",
       {"abstract and in the rest of the paper.", "SUBMISSION OF PAPERS",
        "Each author should submit the PDF file and all source"},
       true},
      {"reading_order_figure_in_column.json",
       {"• The text located within the margins specified in Table 1.", "Fonts", "† email address",
        "Table 1: Margin Settings", "should flow from top to bottom in each column).",
        "Figure 1: Layout of papers.", "Title and Author List"}},
  };
  for (const auto& page : pages) expect_lines_in_order(page);
}

// A slide on which the layout model finds no region: its lines are not lost from the order
// but form the supplementary region, read line by line as the pipeline does.
TEST(ReadingOrder, RealPageWithoutRegionsKeepsItsLinesInLineOrder) {
  const RealPage page{"reading_order_no_regions.json",
                      {"Bern University", "of Applied Sciences", "TEX-Beamer using BFH CI", "Version 0.4",
                       "November 15, 2022", "Marei Peischl | peiTEX"}};
  SCOPED_TRACE(page.fixture);
  const PageData data = load_page(page.fixture);
  ASSERT_TRUE(data.layout.empty());
  pipeline::OcrPipelineResult result;
  result.items = data.items;
  std::vector<LayoutBox> layout;
  pipeline::assign_items_without_regions(result, layout);
  ASSERT_EQ(layout.size(), 1u);
  EXPECT_EQ(layout[0].label, kSupplementaryLabel);
  for (const auto& it : result.items) EXPECT_EQ(it.layout_id, 0);
  expect_order_follows(page, read(result.items, layout), data.texts);
}

}  // namespace
}  // namespace norva_ocr::layout
