// Pairwise contests between overlapping layout regions: a region mostly inside a larger one,
// or overlapping another substantially, is sent back to text.

#include <algorithm>
#include <cmath>

#include "pipeline/unified/region_router.hpp"

namespace norva_ocr::router {

namespace {

constexpr float kContainRatio = 0.8f;
constexpr float kIouLow = 0.3f;
constexpr float kIouHigh = 0.8f;
constexpr float kScoreTie = 0.01f;

int overlap_priority(int32_t label) {
  switch (label) {
    case kLabelTable:
      return 5;
    case kLabelDisplayFormula:
      return 4;
    case kLabelInlineFormula:
      return 3;
    case kLabelChart:
    case kLabelFooterImage:
    case kLabelHeaderImage:
    case kLabelImage:
    case kLabelSeal:
      return 1;
    default:
      return 2;
  }
}

void send_to_text(RouterDecision& d, uint8_t reason) {
  if (d.destination == kToText) return;
  d.destination = kToText;
  d.formula_wrap = kWrapNone;
  d.reason = reason;
}

// Area of the intersection, 0 unless both extents are strictly positive.
uint64_t intersection_area(const RegionBox& a, const RegionBox& b) {
  return bounds_area({std::max(a[0], b[0]), std::max(a[1], b[1]), std::min(a[2], b[2]), std::min(a[3], b[3])});
}

// Index (i or j) of the loser of an IoU contest.
size_t overlap_loser(size_t i, size_t j, const layout::LayoutBox& ri, const layout::LayoutBox& rj,
                     uint64_t area_i, uint64_t area_j) {
  const int pi = overlap_priority(ri.label);
  const int pj = overlap_priority(rj.label);
  if (pi != pj) return pi < pj ? i : j;
  if (std::fabs(ri.score - rj.score) > kScoreTie) return ri.score > rj.score ? j : i;
  if (area_i == area_j) return ri.id < rj.id ? j : i;
  return area_i > area_j ? j : i;
}

void contest(size_t i, size_t j, std::vector<RouterDecision>& decisions,
             const std::vector<layout::LayoutBox>& layout,
             const std::vector<RegionBox>& region_boxes) {
  // Areas are exact in 64 unsigned bits: each side of int32 boxes is below 2^32.
  const uint64_t inter = intersection_area(region_boxes[i], region_boxes[j]);
  if (inter == 0) return;
  const uint64_t area_i = bounds_area(region_boxes[i]);
  const uint64_t area_j = bounds_area(region_boxes[j]);
  if (area_i == 0 || area_j == 0) return;

  const auto inter_f = static_cast<float>(inter);
  if (inter_f / static_cast<float>(area_j) >= kContainRatio && area_i > area_j) {
    if (layout[i].label != kLabelTable) send_to_text(decisions[i], kReasonContained);
    return;
  }
  if (inter_f / static_cast<float>(area_i) >= kContainRatio && area_j > area_i) {
    if (layout[j].label != kLabelTable) send_to_text(decisions[j], kReasonContained);
    return;
  }

  // The union, which lies inside the two boxes' common bounds and so fits 64 unsigned bits;
  // area_i + area_j alone may not.
  const uint64_t union_area = (area_i - inter) + area_j;
  const float iou = inter_f / static_cast<float>(union_area);
  if (iou < kIouLow || iou > kIouHigh) return;
  const size_t loser = overlap_loser(i, j, layout[i], layout[j], area_i, area_j);
  send_to_text(decisions[loser], kReasonOverlap);
}

}  // namespace

void resolve_tie_breakers(std::vector<RouterDecision>& decisions,
                          const std::vector<layout::LayoutBox>& layout,
                          const std::vector<RegionBox>& region_boxes) {
  const size_t n = std::min({decisions.size(), layout.size(), region_boxes.size()});
  if (n < 2) return;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) contest(i, j, decisions, layout, region_boxes);
}

}  // namespace norva_ocr::router
