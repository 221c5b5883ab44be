#pragma once
// Box geometry shared by the router's rules: text-box centres and region containment.

#include <cstdint>
#include <vector>

#include "pipeline/unified/region_router.hpp"

namespace norva_ocr::router::detail {

struct Centre {
  float x = 0.0f;
  float y = 0.0f;
};

// Corners converted to float32 and summed in corner order, so that ties on region edges
// resolve the same way everywhere.
inline Centre box_centre(const Box& box) {
  float sx = 0.0f, sy = 0.0f;
  for (const auto& p : box) {
    sx += static_cast<float>(p[0]);
    sy += static_cast<float>(p[1]);
  }
  return {sx * 0.25f, sy * 0.25f};
}

// Edges count as inside.
inline bool contains(const RegionBox& r, Centre c) {
  return static_cast<float>(r[0]) <= c.x && c.x <= static_cast<float>(r[2]) &&
         static_cast<float>(r[1]) <= c.y && c.y <= static_cast<float>(r[3]);
}

// Lowest region index whose box contains the centre, -1 when none.
inline int32_t first_region_containing(const std::vector<RegionBox>& regions, Centre c) {
  for (size_t r = 0; r < regions.size(); ++r)
    if (contains(regions[r], c)) return static_cast<int32_t>(r);
  return -1;
}

// Extent differences in 64 bits: corners far apart on huge pages overflow int32.
inline int64_t extent(int32_t lo, int32_t hi) {
  return static_cast<int64_t>(hi) - static_cast<int64_t>(lo);
}

}  // namespace norva_ocr::router::detail
