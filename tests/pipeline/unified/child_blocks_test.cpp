#include "pipeline/unified/child_blocks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "layout_fixtures.hpp"

namespace norva_ocr::layout {
namespace {

using testing::lined_region;
using testing::region;
using Children = std::vector<int32_t>;

std::vector<Children> children_of(const std::vector<LayoutBox>& layout, int32_t line_height = 20) {
  std::vector<Children> out;
  for (const auto& l : detect_child_blocks(layout, line_height)) out.push_back(l.children);
  return out;
}

LayoutBox text(int x0, int y0, int x1, int y1, int32_t lines = 1, int32_t line_height = 20) {
  return lined_region(kLabelText, x0, y0, x1, y1, lines, line_height);
}

TEST(DetectChildBlocks, NoLinksWithoutAPageLineHeight) {
  const std::vector<LayoutBox> layout{region(kLabelImage, 100, 100, 500, 400), text(105, 410, 400, 430)};
  EXPECT_EQ(children_of(layout, 0), (std::vector<Children>{{}, {}}));
}

TEST(DetectChildBlocks, PictureTakesOneCaptionAndItsFigureTitles) {
  struct Case {
    const char* what;
    std::vector<LayoutBox> layout;
    std::vector<Children> expected;
  };
  const Case cases[] = {
      {"left-aligned single-line caption; the next text stops the walk",
       {region(kLabelImage, 100, 100, 500, 400), text(105, 410, 400, 430), text(100, 440, 500, 600, 5)},
       {{1}, {}, {}}},
      {"caption indented by 10 px is not taken",
       {region(kLabelImage, 100, 100, 500, 400), text(110, 410, 400, 430)},
       {{}, {}}},
      {"figure title above and centred caption below",
       {region(kLabelTable, 100, 100, 500, 400), lined_region(kLabelFigureTitle, 100, 60, 400, 90, 1, 20),
        text(220, 410, 380, 430, 2)},
       {{1, 2}, {}, {}}},
      {"text 95 % inside a chart, far from its edges",
       {region(kLabelChart, 0, 0, 1000, 1000), text(-40, 400, 760, 500, 3), text(-120, 600, 680, 700, 3)},
       {{1}, {}, {}}},
      {"areas beyond the int32 range",
       {region(kLabelChart, 0, 0, 100000, 100000), text(-4000, 40000, 76000, 80000, 3),
        text(-12000, 85000, 68000, 95000, 3)},
       {{1}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(children_of(c.layout), c.expected);
  }
}

TEST(DetectChildBlocks, ClaimedRegionStopsTheNextParentsWalk) {
  // Upper image A, caption T (line height 100: long reach), figure title F, lower image B.
  const LayoutBox a = region(kLabelImage, 0, 0, 400, 200);
  const LayoutBox t = text(0, 210, 300, 230, 1, 100);
  const LayoutBox f = lined_region(kLabelFigureTitle, 0, 240, 400, 260, 1, 20);
  const LayoutBox b = region(kLabelImage, 0, 270, 400, 500);
  EXPECT_EQ(children_of({a, t, f, b}), (std::vector<Children>{{1, 2}, {}, {}, {}}));
  EXPECT_EQ(children_of({t, f, b}), (std::vector<Children>{{}, {}, {1, 0}}));
}

TEST(DetectChildBlocks, ParagraphTitlesStackOnlyWhenLeftAligned) {
  const LayoutBox parent = lined_region(kLabelParagraphTitle, 100, 100, 400, 130, 1, 30);
  EXPECT_EQ(children_of({parent, lined_region(kLabelParagraphTitle, 100, 140, 400, 170, 1, 30)}),
            (std::vector<Children>{{1}, {}}));
  // Indented by 70 px, at least twice the line height.
  EXPECT_EQ(children_of({parent, lined_region(kLabelParagraphTitle, 170, 140, 400, 170, 1, 30)}),
            (std::vector<Children>{{}, {}}));
}

TEST(DetectChildBlocks, StackedTitlesBelongToTheUpperOneWhateverTheLayoutOrder) {
  // A chapter heading over a section heading over a subsection heading, left-aligned and close.
  const LayoutBox chapter = lined_region(kLabelParagraphTitle, 100, 100, 600, 140, 1, 40);
  const LayoutBox section = lined_region(kLabelParagraphTitle, 100, 160, 400, 190, 1, 30);
  const LayoutBox subsection = lined_region(kLabelParagraphTitle, 100, 210, 400, 240, 1, 30);
  EXPECT_EQ(children_of({chapter, section}), (std::vector<Children>{{1}, {}}));
  // The section heading comes first in layout order (the model scored it higher): it must
  // not take the chapter heading above it, which would then be read after it.
  EXPECT_EQ(children_of({section, chapter}), (std::vector<Children>{{}, {0}}));
  EXPECT_EQ(children_of({subsection, section, chapter}), (std::vector<Children>{{}, {0}, {1}}));
}

TEST(DetectChildBlocks, DocumentTitleTakesAShortSubtitle) {
  const LayoutBox title = lined_region(kLabelDocTitle, 100, 100, 900, 160, 1, 60);
  EXPECT_EQ(children_of({title, text(300, 170, 700, 190)}), (std::vector<Children>{{1}, {}}));
  // As long as the title (neither shorter nor half again longer): not a subtitle.
  EXPECT_EQ(children_of({title, text(100, 170, 900, 190)}), (std::vector<Children>{{}, {}}));
  // Only the nearest text below is offered.
  EXPECT_EQ(children_of({title, text(100, 170, 900, 190), text(300, 200, 700, 220)}),
            (std::vector<Children>{{}, {}, {}}));
}

// Areas of regions whose sides approach 2^32 leave int64; the inside test still holds.
TEST(DetectChildBlocks, TextInsideAPageWideImageAtTheInt32Limits) {
  constexpr int kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();
  const std::vector<LayoutBox> layout{region(kLabelImage, kMin, kMin, kMax, kMax), text(0, 0, 400, 20)};
  EXPECT_EQ(children_of(layout), (std::vector<Children>{{1}, {}}));
}

TEST(FlattenDescendants, DepthFirstWithSiblingsByPosition) {
  std::vector<LayoutBox> layout;
  for (int y : {0, 10, 20, 30}) layout.push_back(region(kLabelText, 0, y, 10, y + 5));
  std::vector<ChildLinks> links(4);
  links[0].children = {2, 1};
  links[1].children = {3};
  links[3].children = {0, 7};  // a loop back to the root and an invalid index are ignored
  EXPECT_EQ(flatten_descendants(0, links, layout), (std::vector<int32_t>{1, 3, 2}));
  EXPECT_TRUE(flatten_descendants(4, links, layout).empty());
  EXPECT_TRUE(flatten_descendants(0, std::vector<ChildLinks>(3), layout).empty());
}

TEST(SpliceChildBlocks, MovesChildrenBehindTheirOwners) {
  std::vector<LayoutBox> layout;
  for (int y : {0, 10, 20, 30, 40}) layout.push_back(region(kLabelText, 0, y, 10, y + 5));
  std::vector<ChildLinks> links(5);
  links[0].children = {2};
  links[4].children = {3};  // owner 4 is not in the block list
  std::vector<UnsortedBlock> blocks{{2, {}, 0, kLabelText}, {0, {}, 0, kLabelText}, {1, {}, 0, kLabelText},
                                    {-5, {}, 0, -1}};
  splice_child_blocks(blocks, links, layout);
  std::vector<int32_t> ids;
  for (const auto& b : blocks) ids.push_back(b.id);
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 2, 1, -5, 3}));
  EXPECT_EQ(blocks[1].bbox, (BBox{0, 20, 10, 25}));
}

}  // namespace
}  // namespace norva_ocr::layout
