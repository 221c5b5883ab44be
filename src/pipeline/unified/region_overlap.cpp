// Per-region text statistics used by the router's overlap and salvage rules.

#include <algorithm>
#include <cmath>
#include <limits>

#include "pipeline/unified/region_geometry.hpp"
#include "pipeline/unified/region_router.hpp"

namespace norva_ocr::router {

RegionBox region_box_of(const Box& box) { return box_bounds(box); }

// Clamps the unsigned area to the int64 maximum so the signed result never wraps negative.
int64_t region_area(const RegionBox& box) {
  return static_cast<int64_t>(std::min<uint64_t>(bounds_area(box), std::numeric_limits<int64_t>::max()));
}

// The area is floored at 1 before log1p, so a degenerate box divides by about 0.69 rather than
// zero. Example: 3 boxes in a 40 by 40 region give 3 / log1p(1600) ≈ 0.41.
float region_symbol_density_hint(const RegionBox& box, int32_t count) {
  const auto w = static_cast<float>(std::max<int64_t>(detail::extent(box[0], box[2]), 0));
  const auto h = static_cast<float>(std::max<int64_t>(detail::extent(box[1], box[3]), 0));
  const float d = static_cast<float>(count) / std::log1p(std::max(w * h, 1.0f));
  if (d < 0.0f) return 0.0f;
  return std::min(d, 1.0f);
}

void build_overlap_stats(const std::vector<layout::LayoutBox>& layout,
                         const std::vector<Box>& text_boxes,
                         const std::vector<RegionBox>& region_boxes, OverlapStats& stats) {
  const size_t n = layout.size();
  stats.text_count.assign(n, 0);
  stats.coverage.assign(n, 0.0f);
  stats.mean_aspect.assign(n, 0.0f);  // holds the aspect sum until the last pass
  stats.density.assign(n, 0.0f);

  // Each text box joins only the lowest-indexed region containing its centre. It adds its bounds
  // area and, when both sides are positive, its aspect.
  for (const Box& box : text_boxes) {
    const RegionBox e = region_box_of(box);
    const int64_t w = detail::extent(e[0], e[2]);
    const int64_t h = detail::extent(e[1], e[3]);
    const float area = static_cast<float>(std::max<int64_t>(w, 0)) *
                       static_cast<float>(std::max<int64_t>(h, 0));
    const float aspect = (w > 0 && h > 0) ? static_cast<float>(w) / static_cast<float>(h) : 0.0f;
    const int32_t r = detail::first_region_containing(region_boxes, detail::box_centre(box));
    // Boxes outside every region, or matched past the end of layout, are dropped.
    if (r < 0 || static_cast<size_t>(r) >= n) continue;
    const auto ri = static_cast<size_t>(r);
    stats.text_count[ri] += 1;
    stats.coverage[ri] += area;
    if (aspect > 0.0f) stats.mean_aspect[ri] += aspect;
  }

  for (size_t i = 0; i < n && i < region_boxes.size(); ++i) {
    const uint64_t area = bounds_area(region_boxes[i]);
    // Overlapping boxes can sum past the region area, hence the cap at 1. Example: two 50 by 20
    // boxes in a 100 by 100 region give 0.2.
    stats.coverage[i] =
        area != 0 ? std::min(stats.coverage[i] / static_cast<float>(area), 1.0f) : 0.0f;
    const int32_t count = stats.text_count[i];
    // A region without boxes keeps aspect 0, which neither salvage aspect test accepts.
    stats.mean_aspect[i] = count >= 1 ? stats.mean_aspect[i] / static_cast<float>(count) : 0.0f;
    stats.density[i] = region_symbol_density_hint(region_boxes[i], count);
  }
}

}  // namespace norva_ocr::router
