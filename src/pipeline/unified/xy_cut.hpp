#pragma once
// Recursive XY-cut: orders axis-aligned boxes by columns (strips) and then bands.

#include <cstdint>
#include <utility>
#include <vector>

#include "pipeline/unified/layout_geometry.hpp"

namespace norva_ocr::layout {

// Half-open [start, end).
using Interval = std::pair<int, int>;

inline constexpr int kMaxProfileBins = 4096;
inline constexpr int kMaxCutDepth = 64;

// Box counts per bin along axis 0 (x) or 1 (y); bins coarsen so there are at most 4096.
// Any other axis, or no positive max coordinate, gives an empty profile.
std::vector<int> projection_by_bboxes(const std::vector<BBox>& boxes, int axis);

// Runs of bins whose count exceeds min_value; a run ends where consecutive such bins are
// more than min_gap apart. Bounds are in bins.
std::vector<Interval> split_projection_profile(const std::vector<int>& profile, int min_value, int min_gap);

// Appends to `out` the positions of `indices` (distinct positions into `boxes`) in reading
// order: strips left to right, bands top to bottom, recursively. Positions whose box falls
// in no strip or band are not appended; the caller places them.
void recursive_xy_cut(const std::vector<BBox>& boxes, const std::vector<int>& indices,
                      std::vector<int>& out, int min_gap);

}  // namespace norva_ocr::layout
