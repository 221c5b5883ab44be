#pragma once
// The region router: sends each layout region of a page to text, table, formula or visual
// handling and decides which detected text boxes those regions consume.

#include <array>
#include <cstdint>
#include <vector>

#include "norva_ocr/analysis/layout/layout_box.hpp"
#include "norva_ocr/types.hpp"

namespace norva_ocr::router {

// Layout label ids the router treats specially.
inline constexpr int32_t kLabelChart = 3;
inline constexpr int32_t kLabelDisplayFormula = 5;
inline constexpr int32_t kLabelFooterImage = 9;
inline constexpr int32_t kLabelHeaderImage = 13;
inline constexpr int32_t kLabelImage = 14;
inline constexpr int32_t kLabelInlineFormula = 15;
inline constexpr int32_t kLabelSeal = 20;
inline constexpr int32_t kLabelTable = 21;
inline constexpr int32_t kLabelText = 22;
inline constexpr int kLabelCount = 25;

enum Destination : uint8_t { kToText = 0, kToTable = 1, kToFormula = 2, kToVisual = 3 };
enum FormulaWrap : uint8_t { kWrapNone = 0, kWrapInline = 1, kWrapDisplay = 2 };

enum Reason : uint8_t {
  kReasonLabel = 0,             // routed by its label with a usable score
  kReasonSalvaged = 1,          // text region salvaged as an inline formula
  kReasonNotTable = 2,          // a table verdict said the region is not a table
  kReasonContained = 3,         // lost a containment contest
  kReasonOverlap = 4,           // lost an overlap (IoU) contest
  kReasonTableLowScore = 5,     // table region below its low threshold
  kReasonFormulaLowScore = 6,   // formula region below its low threshold
  kReasonVisualRejected = 7,    // visual region below its low threshold, or too much text
  kReasonSupplementary = 8,     // the supplementary region (label -1)
};

struct RouterConfig {
  std::array<float, kLabelCount> high_threshold{};
  std::array<float, kLabelCount> low_threshold{};
  bool formula_salvage = true;
  bool overlap_rules = true;
};

// The thresholds and switches a router starts with.
RouterConfig default_router_config();

struct RouterDecision {
  int32_t region_id = -1;
  uint8_t destination = kToText;
  uint8_t formula_wrap = kWrapNone;
  uint8_t tier = 2;  // 0 score >= high, 1 score >= low, 2 otherwise (NaN included)
  uint8_t reason = kReasonLabel;
  uint8_t table_kind = 0;
  bool table_verified = false;
  bool salvaged = false;
};

// Per-region text statistics, four arrays of the region count's length (empty = overlap and
// salvage rules off).
struct OverlapStats {
  std::vector<int32_t> text_count;  // text boxes whose centre falls first in the region
  std::vector<float> coverage;      // their summed area / region area, at most 1
  std::vector<float> mean_aspect;   // mean width / height of those boxes
  std::vector<float> density;       // region_symbol_density_hint
};

struct PageStats {
  bool has_confident_formula = false;
  float area_hint = 0.0f;
};

struct TableClsVerdict {
  uint8_t is_table = 0;
  uint8_t kind = 0;
};

// min x, min y, max x, max y of a region's corners.
using RegionBox = std::array<int32_t, 4>;

// One page's routing. clear() keeps capacity so a reused plan stops allocating once warm.
struct RoutingPlan {
  std::vector<int32_t> text_boxes;        // text box indices on the text path, ascending
  std::vector<int32_t> table_regions;     // layout indices, layout order
  std::vector<int32_t> formula_regions;
  std::vector<int32_t> visual_regions;
  std::vector<int32_t> text_box_regions;  // parallel to text_boxes: containing region or -1
  std::vector<uint8_t> consumed;          // one per input text box

  void clear() {
    text_boxes.clear();
    table_regions.clear();
    formula_regions.clear();
    visual_regions.clear();
    text_box_regions.clear();
    consumed.clear();
  }
};

uint8_t default_destination(int32_t label);
uint8_t tier_for(int32_t label, float score, const RouterConfig& config);
uint8_t formula_wrap_for(int32_t label);

RegionBox region_box_of(const Box& box);

// max(w, 0) x max(h, 0); saturates at the int64 maximum, which sides near 2^32 exceed.
int64_t region_area(const RegionBox& box);

// count / log1p(area), in [0, 1].
float region_symbol_density_hint(const RegionBox& box, int32_t count);

void build_overlap_stats(const std::vector<layout::LayoutBox>& layout,
                         const std::vector<Box>& text_boxes,
                         const std::vector<RegionBox>& region_boxes, OverlapStats& stats);

bool is_formula_salvage_candidate(const layout::LayoutBox& region, int32_t index,
                                  const OverlapStats& stats, const PageStats& page,
                                  const RouterConfig& config);

RouterDecision route(int32_t index, const layout::LayoutBox& region, const OverlapStats& stats,
                     const PageStats& page, const RouterConfig& config);

// Pairwise containment and overlap contests; losers go to text.
void resolve_tie_breakers(std::vector<RouterDecision>& decisions,
                          const std::vector<layout::LayoutBox>& layout,
                          const std::vector<RegionBox>& region_boxes);

RouterDecision apply_verify_result(const RouterDecision& decision, const TableClsVerdict& verdict);

// Hook for a separate table verifier: a table whose score lies between its two thresholds.
struct VerifyTablePath {
  static bool should_invoke(const RouterDecision& decision) {
    return decision.destination == kToTable && decision.tier == 1;
  }
};

class ZanRouter {
 public:
  ZanRouter();
  explicit ZanRouter(const RouterConfig& config);

  // Fills plan for one page. Rewrites the router's scratch, so one router serves one page at
  // a time.
  void classify(const std::vector<Box>& text_boxes, const std::vector<layout::LayoutBox>& layout,
                RoutingPlan& plan) const;

  const RouterConfig& config() const { return config_; }

 private:
  void reserve_scratch_(size_t regions);

  RouterConfig config_;
  mutable std::vector<RegionBox> region_boxes_;
  mutable std::vector<RouterDecision> decisions_;
  mutable OverlapStats stats_;
  mutable PageStats page_;
};

}  // namespace norva_ocr::router
