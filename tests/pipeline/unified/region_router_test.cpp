/*
 * Tests how layout regions, each a label, a score and a box, are routed to the table, formula,
 * visual or text path, and how OCR text boxes are then shared out among them. The decide helper
 * runs the routing steps one at a time: region boxes, overlap stats, the page's confident-formula
 * flag, a route per region, then tie-breaking. Tests check the resulting RouterDecision fields.
 * Other tests run ZanRouter::classify and check the RoutingPlan it fills: text box indices, their
 * owning regions and consumed flags. Tests also call build_overlap_stats,
 * is_formula_salvage_candidate, region_area and the table verifier hook directly, some with
 * hand-built stats.
 */
#include "pipeline/unified/region_router.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace norva_ocr::router {
namespace {

using layout::LayoutBox;

// Corners go top-left, top-right, bottom-right, bottom-left as (x0, y0) to (x0, y1), so a test
// states only two opposite corners.
Box rect(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  return Box{Point{x0, y0}, Point{x1, y0}, Point{x1, y1}, Point{x0, y1}};
}

// Leaves id as LayoutBox initialises it; the "unnumbered" contest cases rely on that, and the
// numbered lambda below sets it.
LayoutBox region(int32_t label, float score, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  LayoutBox r;
  r.label = label;
  r.score = score;
  r.box = rect(x0, y0, x1, y1);
  return r;
}

// Decisions after stats, routing and tie-breaking, as classify makes them.
std::vector<RouterDecision> decide(const std::vector<LayoutBox>& layout,
                                   const std::vector<Box>& text_boxes = {}) {
  const RouterConfig config = default_router_config();
  std::vector<RegionBox> boxes;
  for (const auto& r : layout) boxes.push_back(region_box_of(r.box));
  OverlapStats stats;
  // Stats are built once for the whole page before any region is routed, because route reads each
  // region's count, coverage, aspect and density by its index.
  build_overlap_stats(layout, text_boxes, boxes, stats);
  PageStats page;
  // The flag is set only when some display or inline formula reaches tier 0. It gates salvage of
  // narrow text regions: a display formula at 0.9 sets it, one at 0.5 does not.
  for (const auto& r : layout)
    if ((r.label == kLabelDisplayFormula || r.label == kLabelInlineFormula) &&
        tier_for(r.label, r.score, config) == 0)
      page.has_confident_formula = true;
  std::vector<RouterDecision> decisions;
  // The loop index becomes region_id, so decisions line up with layout order.
  for (size_t i = 0; i < layout.size(); ++i)
    decisions.push_back(route(static_cast<int32_t>(i), layout[i], stats, page, config));
  // Tie-breaking comes after every region has a route, since it compares pairs of decisions and
  // can send the loser of a containment or overlap to text.
  resolve_tie_breakers(decisions, layout, boxes);
  return decisions;
}

// With no layout regions, every box stays on the text path in input order, owned by no region (-1)
// and not consumed.
TEST(RegionRouter, PageWithoutRegionsKeepsEveryBoxOnTheTextPath) {
  ZanRouter router;
  RoutingPlan plan;
  router.classify({rect(0, 0, 10, 10), rect(20, 0, 30, 10), rect(0, 20, 10, 30)}, {}, plan);
  EXPECT_EQ(plan.text_boxes, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(plan.text_box_regions, (std::vector<int32_t>{-1, -1, -1}));
  EXPECT_EQ(plan.consumed, (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_TRUE(plan.table_regions.empty());
  EXPECT_TRUE(plan.formula_regions.empty());
  EXPECT_TRUE(plan.visual_regions.empty());
}

TEST(RegionRouter, RoutesBySingleRegionLabelAndScore) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    int32_t label;
    float score;
    uint8_t destination, tier, reason, wrap;
  };
  // Table tier 0 starts at 0.6 and 0.59 drops to tier 1; 0.24 and NaN send it to text at tier 2.
  // Display formulas keep tier 0 at 0.55 and fall to text at 0.29. Seals at 0.35 and footer images
  // at 0.2 stay visual, yet images at 0.29 are rejected. Text never leaves text, and a low score
  // only lowers its tier.
  const Case cases[] = {
      {kLabelTable, 0.6f, kToTable, 0, kReasonLabel, kWrapNone},
      {kLabelTable, 0.59f, kToTable, 1, kReasonLabel, kWrapNone},
      {kLabelTable, 0.24f, kToText, 2, kReasonTableLowScore, kWrapNone},
      {kLabelTable, nan, kToText, 2, kReasonTableLowScore, kWrapNone},
      {kLabelDisplayFormula, 0.55f, kToFormula, 0, kReasonLabel, kWrapDisplay},
      {kLabelDisplayFormula, 0.29f, kToText, 2, kReasonFormulaLowScore, kWrapNone},
      {kLabelInlineFormula, 0.4f, kToFormula, 1, kReasonLabel, kWrapInline},
      {kLabelSeal, 0.35f, kToVisual, 1, kReasonLabel, kWrapNone},
      {kLabelFooterImage, 0.2f, kToVisual, 1, kReasonLabel, kWrapNone},
      {kLabelImage, 0.29f, kToText, 2, kReasonVisualRejected, kWrapNone},
      {kLabelText, 0.95f, kToText, 0, kReasonLabel, kWrapNone},
      {kLabelText, 0.1f, kToText, 2, kReasonLabel, kWrapNone},
      {layout::kSupplementaryLabel, 0.9f, kToText, 0, kReasonSupplementary, kWrapNone},
      {99, 0.3f, kToText, 1, kReasonLabel, kWrapNone},  // unknown ids use 0.4 / 0.2
  };
  for (const Case& c : cases) {
    // Cases share one loop, so the trace tags any failure with its label and score.
    SCOPED_TRACE(testing::Message() << "label " << c.label << " score " << c.score);
    // A lone 100 x 100 region with no text boxes can meet no overlap, containment or salvage rule,
    // so only label and score decide.
    const auto d = decide({region(c.label, c.score, 0, 0, 100, 100)});
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].region_id, 0);
    EXPECT_EQ(d[0].destination, c.destination);
    EXPECT_EQ(d[0].tier, c.tier);
    EXPECT_EQ(d[0].reason, c.reason);
    EXPECT_EQ(d[0].formula_wrap, c.wrap);
    EXPECT_FALSE(d[0].salvaged);
  }
}

TEST(RegionRouter, TextHeavyChartsAndImagesGoToText) {
  // Chart: more than one centre inside sends it to text whatever its score.
  auto d = decide({region(kLabelChart, 0.99f, 0, 0, 100, 100)},
                  {rect(10, 10, 20, 20), rect(30, 30, 40, 40)});
  EXPECT_EQ(d[0].destination, kToText);
  EXPECT_EQ(d[0].reason, kReasonVisualRejected);
  // One centre inside is not enough, so the chart stays visual.
  d = decide({region(kLabelChart, 0.99f, 0, 0, 100, 100)}, {rect(10, 10, 20, 20)});
  EXPECT_EQ(d[0].destination, kToVisual);

  // Image: three 50 x 10 boxes cover exactly 15 % of 100 x 100.
  const std::vector<Box> three = {rect(0, 0, 50, 10), rect(0, 20, 50, 30), rect(0, 40, 50, 50)};
  // 3 x 500 = 1500 of 10000 is exactly 15 % and already rejects; two boxes, 10 %, keep the image
  // visual.
  d = decide({region(kLabelImage, 0.9f, 0, 0, 100, 100)}, three);
  EXPECT_EQ(d[0].destination, kToText);
  EXPECT_EQ(d[0].reason, kReasonVisualRejected);
  d = decide({region(kLabelImage, 0.9f, 0, 0, 100, 100)}, {three[0], three[1]});
  EXPECT_EQ(d[0].destination, kToVisual);
  EXPECT_EQ(d[0].reason, kReasonLabel);
}

TEST(RegionRouter, OverlapStatsCountBoxesInTheirFirstRegionOnly) {
  const std::vector<LayoutBox> layout = {region(kLabelText, 0.9f, 0, 0, 100, 100),
                                         region(kLabelTable, 0.9f, 50, 0, 200, 100)};
  std::vector<RegionBox> boxes = {region_box_of(layout[0].box), region_box_of(layout[1].box)};
  OverlapStats stats;
  // Centre (75, 5) lies in both: counted in region 0. A 0-height box counts with aspect 0.
  build_overlap_stats(layout, {rect(60, 0, 90, 10), rect(150, 50, 170, 50), rect(120, 0, 140, 10)},
                      boxes, stats);
  // Region 1 holds centres (160, 50) and (130, 5). Its coverage counts the 20 x 0 box as area 0
  // beside the 200 of the 20 x 10 box, over 150 x 100 = 15000. Density is count over log1p(area).
  EXPECT_EQ(stats.text_count, (std::vector<int32_t>{1, 2}));
  EXPECT_FLOAT_EQ(stats.coverage[0], 300.0f / 10000.0f);
  EXPECT_FLOAT_EQ(stats.coverage[1], 200.0f / 15000.0f);
  EXPECT_FLOAT_EQ(stats.mean_aspect[0], 3.0f);
  EXPECT_FLOAT_EQ(stats.mean_aspect[1], 1.0f);  // (2 + 0) / 2
  EXPECT_FLOAT_EQ(stats.density[1], 2.0f / std::log1p(15000.0f));

  EXPECT_FLOAT_EQ(region_symbol_density_hint({0, 0, 0, 0}, 5), 1.0f);  // area floor 1, capped
  // No boxes give zero density whatever the area.
  EXPECT_FLOAT_EQ(region_symbol_density_hint({0, 0, 10, 10}, 0), 0.0f);
}

TEST(RegionRouter, NarrowTextRegionIsSalvagedAsInlineFormulaOnlyBesideAConfidentFormula) {
  // 10 x 10 region with two 1 x 8 boxes: density 2 / log1p(100) > 0.4, mean aspect 1/8.
  const std::vector<Box> boxes = {rect(202, 201, 203, 209), rect(206, 201, 207, 209)};
  // The formula at 0.9 is tier 0, so the page flag is set; the text region is 200..210 on both
  // axes and holds both box centres.
  std::vector<LayoutBox> layout = {region(kLabelDisplayFormula, 0.9f, 0, 0, 100, 50),
                                   region(kLabelText, 0.8f, 200, 200, 210, 210)};
  ZanRouter router;
  RoutingPlan plan;
  router.classify(boxes, layout, plan);
  // Region 1 joins the formula list only through salvage.
  EXPECT_EQ(plan.formula_regions, (std::vector<int32_t>{0, 1}));
  // A salvaged region does not consume its boxes.
  EXPECT_EQ(plan.text_boxes, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(plan.text_box_regions, (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(plan.consumed, (std::vector<uint8_t>{0, 0}));

  // decide reproduces classify's choice with the salvaged reason and an inline wrap.
  const auto d = decide(layout, boxes);
  EXPECT_EQ(d[1].destination, kToFormula);
  EXPECT_EQ(d[1].formula_wrap, kWrapInline);
  EXPECT_EQ(d[1].reason, kReasonSalvaged);
  EXPECT_TRUE(d[1].salvaged);

  // The same page once more with an unconfident formula: the confidence of the previous page
  // must not carry over in the router's scratch.
  layout[0].score = 0.5f;
  router.classify(boxes, layout, plan);
  // At 0.5 the display formula still routes to formula, but not at tier 0, so salvage of region 1
  // is off.
  EXPECT_EQ(plan.formula_regions, (std::vector<int32_t>{0}));
  EXPECT_EQ(decide(layout, boxes)[1].destination, kToText);

  // Wide boxes (aspect 1) are not salvaged either.
  layout[0].score = 0.9f;
  // Both 4 x 4 boxes centre inside region 1, but an aspect of 1 is not narrow enough.
  EXPECT_EQ(decide(layout, {rect(201, 201, 205, 205), rect(205, 205, 209, 209)})[1].destination,
            kToText);
}

TEST(RegionRouter, SalvageAcceptsACallerAreaHint) {
  const RouterConfig config = default_router_config();
  const LayoutBox text = region(kLabelText, 0.9f, 0, 0, 10, 10);
  OverlapStats stats;
  stats.text_count = {1};
  stats.coverage = {0.5f};
  stats.mean_aspect = {2.0f};
  stats.density = {0.5f};
  // Sets the confident-formula flag with an area hint of 0, so the area test alone decides the
  // next two checks on this 10 x 10 region.
  PageStats page{true, 0.0f};
  EXPECT_FALSE(is_formula_salvage_candidate(text, 0, stats, page, config));
  page.area_hint = 70.0f;  // 1.5 x 70 > 100
  EXPECT_TRUE(is_formula_salvage_candidate(text, 0, stats, page, config));
  EXPECT_FALSE(is_formula_salvage_candidate(text, 1, stats, page, config));  // outside stats
  // Turning formula_salvage off in the config vetoes a region that just passed.
  RouterConfig off = config;
  off.formula_salvage = false;
  EXPECT_FALSE(is_formula_salvage_candidate(text, 0, stats, page, off));
}

TEST(RegionRouter, ContainmentAndOverlapContests) {
  struct Case {
    const char* what;
    std::vector<LayoutBox> layout;
    std::vector<uint8_t> destinations;
    std::vector<uint8_t> reasons;
  };
  // Gives a region an explicit id, which the id tie-break below uses.
  auto numbered = [](LayoutBox r, int32_t id) {
    r.id = id;
    return r;
  };
  // Worked IoU: image 40..160 against table 0..120 share 80 x 100 = 8000 of a 16000 union, 0.5.
  // Boxes 0..100 and 80..180 share 2000 of 18000, about 0.11, too little for a contest. Identical
  // boxes have IoU 1 and neither counts as containing the other, so both survive.
  const Case cases[] = {
      {"identical boxes: neither contained nor IoU <= 0.8",
       {region(kLabelImage, 0.9f, 0, 0, 100, 100), region(kLabelImage, 0.9f, 0, 0, 100, 100)},
       {kToVisual, kToVisual},
       {kReasonLabel, kReasonLabel}},
      {"formula inside a larger image: the image loses",
       {region(kLabelImage, 0.9f, 0, 0, 100, 100), region(kLabelDisplayFormula, 0.9f, 10, 10, 50, 50)},
       {kToText, kToFormula},
       {kReasonContained, kReasonLabel}},
      {"containment tested with either order",
       {region(kLabelDisplayFormula, 0.9f, 10, 10, 50, 50), region(kLabelImage, 0.9f, 0, 0, 100, 100)},
       {kToFormula, kToText},
       {kReasonLabel, kReasonContained}},
      {"formula inside a table: the table stays",
       {region(kLabelTable, 0.9f, 0, 0, 100, 100), region(kLabelDisplayFormula, 0.9f, 10, 10, 50, 50)},
       {kToTable, kToFormula},
       {kReasonLabel, kReasonLabel}},
      {"table and image at IoU 0.5: the lower priority loses",
       {region(kLabelImage, 0.9f, 40, 0, 160, 100), region(kLabelTable, 0.7f, 0, 0, 120, 100)},
       {kToText, kToTable},
       {kReasonOverlap, kReasonLabel}},
      {"equal priority: the lower score loses",
       {region(kLabelImage, 0.9f, 0, 0, 120, 100), region(kLabelSeal, 0.6f, 40, 0, 160, 100)},
       {kToVisual, kToText},
       {kReasonLabel, kReasonOverlap}},
      {"equal priority, scores within 0.01, unnumbered: the first loses",
       {region(kLabelImage, 0.9f, 0, 0, 120, 100), region(kLabelImage, 0.905f, 40, 0, 160, 100)},
       {kToText, kToVisual},
       {kReasonOverlap, kReasonLabel}},
      {"equal priority, scores within 0.01, numbered: the higher id loses",
       {numbered(region(kLabelImage, 0.9f, 0, 0, 120, 100), 0),
        numbered(region(kLabelImage, 0.9f, 40, 0, 160, 100), 1)},
       {kToVisual, kToText},
       {kReasonLabel, kReasonOverlap}},
      {"equal priority and score, unequal areas: the smaller loses",
       {region(kLabelImage, 0.9f, 0, 0, 100, 100), region(kLabelImage, 0.9f, 30, 0, 150, 100)},
       {kToText, kToVisual},
       {kReasonOverlap, kReasonLabel}},
      {"IoU below 0.3: no contest",
       {region(kLabelImage, 0.9f, 0, 0, 100, 100), region(kLabelImage, 0.5f, 80, 0, 180, 100)},
       {kToVisual, kToVisual},
       {kReasonLabel, kReasonLabel}},
      {"touching boxes do not overlap",
       {region(kLabelTable, 0.9f, 0, 0, 100, 100), region(kLabelImage, 0.9f, 100, 0, 200, 100)},
       {kToTable, kToVisual},
       {kReasonLabel, kReasonLabel}},
      {"a text region still wins against a lower priority",
       {region(kLabelText, 0.9f, 0, 0, 120, 100), region(kLabelImage, 0.9f, 40, 0, 160, 100)},
       {kToText, kToText},
       {kReasonLabel, kReasonOverlap}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto d = decide(c.layout);
    ASSERT_EQ(d.size(), c.destinations.size());
    for (size_t i = 0; i < d.size(); ++i) {
      EXPECT_EQ(d[i].destination, c.destinations[i]) << "region " << i;
      EXPECT_EQ(d[i].reason, c.reasons[i]) << "region " << i;
      // A region sent to text carries no formula wrap, whichever rule sent it there.
      if (d[i].destination == kToText) {
        EXPECT_EQ(d[i].formula_wrap, kWrapNone);
      }
    }
  }
}

TEST(RegionRouter, BoxesAreConsumedByTheFirstRegionContainingTheirCentre) {
  const std::vector<LayoutBox> layout = {
      region(kLabelText, 0.9f, 0, 0, 100, 100),
      region(kLabelTable, 0.9f, 50, 200, 150, 300),   // overlaps nothing
      region(kLabelTable, 0.9f, 0, 90, 40, 110),      // below the text region, lower overlap
      region(kLabelDisplayFormula, 0.9f, 300, 0, 400, 50),
      region(kLabelImage, 0.9f, 300, 200, 400, 300)};
  const std::vector<Box> boxes = {
      rect(140, 240, 160, 260),  // centre (150, 250): on the table's right edge -> consumed
      rect(10, 95, 30, 105),     // centre in the text region first, also in region 2 -> text
      rect(310, 10, 390, 40),    // formula -> consumed
      rect(310, 210, 390, 240),  // image -> stays text, region 4
      rect(500, 500, 510, 510),  // nowhere
  };
  ZanRouter router;
  RoutingPlan plan;
  // A box goes to the first region in layout order that holds its centre, edges included. Box 1,
  // centre (20, 100), lies on the text region's edge and inside region 2, and goes to region 0.
  // Region 2 overlaps region 0 by only 400 of a 10400 union, so both tables survive.
  router.classify(boxes, layout, plan);
  EXPECT_EQ(plan.table_regions, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(plan.formula_regions, (std::vector<int32_t>{3}));
  EXPECT_EQ(plan.visual_regions, (std::vector<int32_t>{4}));
  // Only the table and formula regions consume boxes; boxes in the text and image regions, and box
  // 4 outside every region, stay unconsumed.
  EXPECT_EQ(plan.consumed, (std::vector<uint8_t>{1, 0, 1, 0, 0}));
  // text_boxes lists the unconsumed boxes in order, and text_box_regions pairs each with its
  // owning region or -1.
  EXPECT_EQ(plan.text_boxes, (std::vector<int32_t>{1, 3, 4}));
  EXPECT_EQ(plan.text_box_regions, (std::vector<int32_t>{0, 4, -1}));
}

// Areas of regions on pages near 100000 pixels a side exceed int32.
TEST(RegionRouter, HugePagesDoNotOverflowAreas) {
  // The image's area is 10^10, beyond int32, yet containment still sends it to text.
  auto d = decide({region(kLabelImage, 0.9f, 0, 0, 100000, 100000),
                   region(kLabelDisplayFormula, 0.9f, 1000, 1000, 99000, 99000)});
  EXPECT_EQ(d[0].destination, kToText);
  EXPECT_EQ(d[0].reason, kReasonContained);
  EXPECT_EQ(d[1].destination, kToFormula);

  // IoU 0.5 at this scale: the lower-priority image loses.
  d = decide({region(kLabelImage, 0.9f, 40000, 0, 160000, 100000),
              region(kLabelTable, 0.9f, 0, 0, 120000, 100000)});
  EXPECT_EQ(d[0].destination, kToText);
  EXPECT_EQ(d[0].reason, kReasonOverlap);
  EXPECT_EQ(d[1].destination, kToTable);

  // region_area returns a 64-bit area.
  EXPECT_EQ(region_area({0, 0, 100000, 100000}), 10000000000LL);
  // Corners at opposite int32 ends.
  EXPECT_EQ(region_area({-2147483647 - 1, 0, 2147483647, 1}), 4294967295LL);

  // Sides near 2^32, whose areas leave int64: the contests stay exact and region_area saturates.
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();
  // Both areas are near 2^64, past int64, yet containment is still found.
  d = decide({region(kLabelImage, 0.9f, kMin, kMin, kMax, kMax),
              region(kLabelDisplayFormula, 0.9f, kMin + 100, kMin + 100, kMax - 100, kMax - 100)});
  EXPECT_EQ(d[0].reason, kReasonContained);
  EXPECT_EQ(d[1].destination, kToFormula);
  d = decide({region(kLabelImage, 0.9f, kMin, kMin, 1000000000, kMax),  // IoU 0.47
              region(kLabelTable, 0.9f, -1000000000, kMin, kMax, kMax)});
  EXPECT_EQ(d[0].reason, kReasonOverlap);
  EXPECT_EQ(d[1].destination, kToTable);
  // The full int32 square saturates to the int64 maximum instead of wrapping.
  EXPECT_EQ(region_area({kMin, kMin, kMax, kMax}), std::numeric_limits<int64_t>::max());

  // Image coverage: three boxes of 50000 x 10000 in a 100000 x 100000 image cover 15 %.
  d = decide({region(kLabelImage, 0.9f, 0, 0, 100000, 100000)},
             {rect(0, 0, 50000, 10000), rect(0, 20000, 50000, 30000), rect(0, 40000, 50000, 50000)});
  EXPECT_EQ(d[0].destination, kToText);
  EXPECT_EQ(d[0].reason, kReasonVisualRejected);
}

TEST(RegionRouter, TableVerifierHook) {
  // A table at 0.4 sits in tier 1, the band that calls for verification; a tier-0 table at 0.9
  // does not.
  auto d = decide({region(kLabelTable, 0.4f, 0, 0, 100, 100)})[0];
  ASSERT_EQ(d.tier, 1);
  EXPECT_TRUE(VerifyTablePath::should_invoke(d));
  EXPECT_FALSE(VerifyTablePath::should_invoke(decide({region(kLabelTable, 0.9f, 0, 0, 100, 100)})[0]));

  // Result {0, 7} sends the region to text as not a table, keeps tier 1 and ignores the 7:
  // table_kind stays 0 and table_verified false.
  const RouterDecision rejected = apply_verify_result(d, {0, 7});
  EXPECT_EQ(rejected.destination, kToText);
  EXPECT_EQ(rejected.reason, kReasonNotTable);
  EXPECT_EQ(rejected.tier, 1);
  EXPECT_EQ(rejected.table_kind, 0);
  EXPECT_FALSE(rejected.table_verified);

  // Result {1, 3} keeps the table path and its label reason, records kind 3 and marks it verified.
  const RouterDecision confirmed = apply_verify_result(d, {1, 3});
  EXPECT_EQ(confirmed.destination, kToTable);
  EXPECT_EQ(confirmed.table_kind, 3);
  EXPECT_TRUE(confirmed.table_verified);
  EXPECT_EQ(confirmed.reason, kReasonLabel);
}

}  // namespace
}  // namespace norva_ocr::router
