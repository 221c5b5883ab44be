/*
 * Decides for one page where each layout region goes (text, table, formula or visual) and which
 * text boxes those regions take off the text path. A region starts from its label's destination
 * and its score's tier. Text-count statistics may then reject charts and images, and small text
 * regions may be salvaged as inline formulas on a page that has a confident formula. Pairwise
 * contests follow, and only then are text boxes matched to regions. ZanRouter reuses mutable
 * scratch vectors across calls.
 */
#include "pipeline/unified/region_router.hpp"

#include "pipeline/unified/region_geometry.hpp"

namespace norva_ocr::router {

namespace {

constexpr float kDefaultHigh = 0.4f;
constexpr float kDefaultLow = 0.2f;
constexpr size_t kReservedRegions = 64;

bool label_in_range(int32_t label) { return label >= 0 && label < kLabelCount; }

void thresholds_for(int32_t label, const RouterConfig& config, float& high, float& low) {
  if (!label_in_range(label)) {
    high = kDefaultHigh;
    low = kDefaultLow;
    return;
  }
  high = config.high_threshold[static_cast<size_t>(label)];
  low = config.low_threshold[static_cast<size_t>(label)];
}

// Empty statistics mean classify skipped them, so the overlap and salvage rules stay off instead
// of indexing past the vectors.
bool stats_cover(const OverlapStats& stats, int32_t index) {
  return index >= 0 && !stats.text_count.empty() &&
         static_cast<size_t>(index) < stats.text_count.size();
}

bool is_formula_label(int32_t label) {
  return label == kLabelDisplayFormula || label == kLabelInlineFormula;
}

// Labels whose presence makes the per-region text statistics worth computing.
bool needs_overlap_stats(int32_t label) {
  return label == kLabelChart || label == kLabelImage || label == kLabelTable ||
         is_formula_label(label);
}

RouterDecision make_decision(int32_t index, uint8_t destination, uint8_t wrap, uint8_t tier,
                             uint8_t reason, bool salvaged) {
  RouterDecision d;
  d.region_id = index;
  d.destination = destination;
  d.formula_wrap = wrap;
  d.tier = tier;
  d.reason = reason;
  d.salvaged = salvaged;
  return d;
}

}  // namespace

// Example: a table scoring 0.5 misses 0.6 but reaches 0.25, so it is tier 1, which is the case
// VerifyTablePath selects.
RouterConfig default_router_config() {
  RouterConfig c;
  c.high_threshold.fill(kDefaultHigh);
  c.low_threshold.fill(kDefaultLow);
  auto set = [&c](int32_t label, float high, float low) {
    c.high_threshold[static_cast<size_t>(label)] = high;
    c.low_threshold[static_cast<size_t>(label)] = low;
  };
  set(kLabelChart, 0.5f, 0.3f);
  set(kLabelDisplayFormula, 0.55f, 0.3f);
  set(kLabelImage, 0.5f, 0.3f);
  set(kLabelInlineFormula, 0.55f, 0.3f);
  set(kLabelSeal, 0.5f, 0.3f);
  set(kLabelTable, 0.6f, 0.25f);
  return c;
}

uint8_t default_destination(int32_t label) {
  switch (label) {
    case kLabelTable:
      return kToTable;
    case kLabelDisplayFormula:
    case kLabelInlineFormula:
      return kToFormula;
    case kLabelChart:
    case kLabelFooterImage:
    case kLabelHeaderImage:
    case kLabelImage:
    case kLabelSeal:
      return kToVisual;
    default:
      return kToText;
  }
}

uint8_t tier_for(int32_t label, float score, const RouterConfig& config) {
  float high = 0.0f, low = 0.0f;
  thresholds_for(label, config, high, low);
  if (score >= high) return 0;
  if (score >= low) return 1;
  return 2;  // also NaN
}

uint8_t formula_wrap_for(int32_t label) {
  if (label == kLabelDisplayFormula) return kWrapDisplay;
  if (label == kLabelInlineFormula) return kWrapInline;
  return kWrapNone;
}

// Only a text-labelled region qualifies, and only on a page holding a tier-0 formula. It needs at
// most three boxes and a density above 0.4; the negated test also fails a NaN density. Example:
// three boxes in a 40 by 40 region give density 3 / log1p(1600) ≈ 0.41 and pass, and a mean aspect
// of at least 6 or at most 1/6 then accepts the region.
bool is_formula_salvage_candidate(const layout::LayoutBox& region, int32_t index,
                                  const OverlapStats& stats, const PageStats& page,
                                  const RouterConfig& config) {
  if (!config.formula_salvage || !page.has_confident_formula || region.label != kLabelText)
    return false;
  if (!stats_cover(stats, index)) return false;
  const auto i = static_cast<size_t>(index);
  if (stats.text_count[i] > 3 || !(stats.density[i] > 0.4f)) return false;

  const float aspect = stats.mean_aspect[i];
  if (aspect >= 6.0f) return true;
  if (aspect > 0.0f && aspect <= 1.0f / 6.0f) return true;
  // This rule is skipped while area_hint is not positive; otherwise it accepts regions smaller
  // than 1.5 times the hint.
  if (page.area_hint > 0.0f) {
    const int64_t area = region_area(region_box_of(region.box));
    if (1.5f * page.area_hint > static_cast<float>(area)) return true;
  }
  return false;
}

RouterDecision route(int32_t index, const layout::LayoutBox& region, const OverlapStats& stats,
                     const PageStats& page, const RouterConfig& config) {
  float high = 0.0f, low = 0.0f;
  thresholds_for(region.label, config, high, low);
  uint8_t destination = default_destination(region.label);
  uint8_t reason = region.label == layout::kSupplementaryLabel ? kReasonSupplementary : kReasonLabel;
  const uint8_t tier = tier_for(region.label, region.score, config);
  uint8_t wrap = formula_wrap_for(region.label);

  bool straight_to_salvage = false;
  // A chart holding more than one text box skips the score checks. An image with more than two
  // boxes covering at least 15% of it is redirected to text but still goes through those checks.
  if (config.overlap_rules && stats_cover(stats, index)) {
    const auto i = static_cast<size_t>(index);
    const int32_t n = stats.text_count[i];
    if (region.label == kLabelChart && n > 1) {
      reason = kReasonVisualRejected;
      straight_to_salvage = true;
    } else if (region.label == kLabelImage && n > 2 && stats.coverage[i] >= 0.15f) {
      destination = kToText;
      reason = kReasonVisualRejected;
    }
  }

  if (!straight_to_salvage) {
    const bool usable = region.score >= high || region.score >= low;
    // Usable non-text routes return here, so salvage is tried only for regions headed to text.
    if (usable && destination != kToText)
      return make_decision(index, destination, wrap, tier, reason, false);
    // Here the destination only selects the reason; an unusable region still leaves through one of
    // the two returns below.
    if (!usable) {
      if (destination == kToFormula) wrap = kWrapNone;
      if (destination == kToTable) reason = kReasonTableLowScore;
      if (destination == kToFormula) reason = kReasonFormulaLowScore;
      if (destination == kToVisual) reason = kReasonVisualRejected;
    }
  }

  if (is_formula_salvage_candidate(region, index, stats, page, config))
    return make_decision(index, kToFormula, kWrapInline, tier, kReasonSalvaged, true);
  // Every path reaching here carries kWrapNone, since formula labels either returned above or had
  // their wrap cleared.
  return make_decision(index, kToText, wrap, tier, reason, false);
}

// A zero verdict sends the region to text and clears verification. Any other verdict keeps the
// destination and records the kind. Nothing here checks that the decision was a table.
RouterDecision apply_verify_result(const RouterDecision& decision, const TableClsVerdict& verdict) {
  RouterDecision d = decision;
  if (verdict.is_table == 0) {
    d.destination = kToText;
    d.formula_wrap = kWrapNone;
    d.reason = kReasonNotTable;
    d.table_verified = false;
    return d;
  }
  d.table_kind = verdict.kind;
  d.table_verified = true;
  return d;
}

ZanRouter::ZanRouter() : ZanRouter(default_router_config()) {}

ZanRouter::ZanRouter(const RouterConfig& config) : config_(config) {
  reserve_scratch_(kReservedRegions);
}

void ZanRouter::reserve_scratch_(size_t regions) {
  region_boxes_.reserve(regions);
  decisions_.reserve(regions);
  stats_.text_count.reserve(regions);
  stats_.coverage.reserve(regions);
  stats_.mean_aspect.reserve(regions);
  stats_.density.reserve(regions);
}

void ZanRouter::classify(const std::vector<Box>& text_boxes,
                         const std::vector<layout::LayoutBox>& layout, RoutingPlan& plan) const {
  plan.clear();
  plan.consumed.assign(text_boxes.size(), 0);

  if (layout.empty()) {
    for (size_t i = 0; i < text_boxes.size(); ++i) {
      plan.text_boxes.push_back(static_cast<int32_t>(i));
      plan.text_box_regions.push_back(-1);
    }
    return;
  }

  region_boxes_.clear();
  bool wants_stats = false;
  // Reset per page so a confident formula seen on an earlier call cannot enable salvage here.
  page_ = PageStats{};
  for (const auto& region : layout) {
    region_boxes_.push_back(region_box_of(region.box));
    wants_stats = wants_stats || needs_overlap_stats(region.label);
    if (is_formula_label(region.label) && tier_for(region.label, region.score, config_) == 0)
      page_.has_confident_formula = true;
  }

  // Without any chart, image, table or formula region the statistics are emptied, which switches
  // their rules off through stats_cover.
  if (wants_stats) {
    build_overlap_stats(layout, text_boxes, region_boxes_, stats_);
  } else {
    stats_.text_count.clear();
    stats_.coverage.clear();
    stats_.mean_aspect.clear();
    stats_.density.clear();
  }

  decisions_.clear();
  for (size_t i = 0; i < layout.size(); ++i)
    decisions_.push_back(route(static_cast<int32_t>(i), layout[i], stats_, page_, config_));
  // Contests run after routing and can only move a decision to text.
  resolve_tie_breakers(decisions_, layout, region_boxes_);

  for (const auto& d : decisions_) {
    if (d.destination == kToTable) plan.table_regions.push_back(d.region_id);
    if (d.destination == kToFormula) plan.formula_regions.push_back(d.region_id);
    if (d.destination == kToVisual) plan.visual_regions.push_back(d.region_id);
  }

  for (size_t i = 0; i < text_boxes.size(); ++i) {
    // Uses the same first-containing-region rule as the statistics, so a box is judged against the
    // region whose counts it joined.
    const int32_t r = detail::first_region_containing(region_boxes_, detail::box_centre(text_boxes[i]));
    if (r >= 0) {
      const RouterDecision& d = decisions_[static_cast<size_t>(r)];
      // Only unsalvaged table and formula regions consume boxes. Boxes in visual, text or salvaged
      // regions stay on the text path with their region index.
      if ((d.destination == kToTable || d.destination == kToFormula) && !d.salvaged) {
        plan.consumed[i] = 1;
        continue;
      }
    }
    plan.text_boxes.push_back(static_cast<int32_t>(i));
    plan.text_box_regions.push_back(r);
  }
}

}  // namespace norva_ocr::router
