/*
 * Chooses the input size of the detector graph for a page. It picks either the exported canvas
 * whose aspect ratio is nearest the page's resize target, or a just-in-time canvas rounded up to a
 * 128-pixel grid and capped by a side limit. det_resize_target delegates to the shared detection
 * sizing and reorders the result as height, width.
 */
#include "apple/stages/det_canvas.hpp"

#include <algorithm>
#include <cmath>

#include "analysis/detection/ort_paddle_det.hpp"
#include "norva_ocr/env.hpp"

namespace norva_ocr::apple {

namespace {

constexpr int32_t kJitGrid = 128;
constexpr int32_t kSideAlign = 32;
constexpr int32_t kSideMin = 32;
constexpr int32_t kSideMax = 4096;
constexpr double kTieTolerance = 1e-9;

// This rounds up for positive values: round_up(100, 32) = 128 and round_up(128, 32) = 128.
int32_t round_up(int32_t value, int32_t step) { return (value + step - 1) / step * step; }

}  // namespace

CanvasSize det_resize_target(int rows, int cols, const detection::DetResizeParams& params) {
  const cv::Size size = detection::detail::det_target_size(rows, cols, params);
  return {size.height, size.width};
}

CanvasSize nearest_det_canvas(int rows, int cols, const std::vector<CanvasSize>& canvases,
                              const detection::DetResizeParams& params) {
  const CanvasSize target = det_resize_target(rows, cols, params);
  if (canvases.empty()) return target;
  CanvasSize best = canvases.front();
  // The huge starting score makes the first canvas with positive sides always win over the front.
  double best_score = 1e18;
  const double aspect = static_cast<double>(target.width) / static_cast<double>(target.height);
  for (const CanvasSize& c : canvases) {
    if (c.height <= 0 || c.width <= 0) continue;
    // Aspect mismatch is scored symmetrically: 2:1 and 1:2 against a 1:1 target both score log 2.
    const double score = std::fabs(std::log((static_cast<double>(c.width) / c.height) / aspect));
    const bool better = score < best_score - kTieTolerance;
    const bool tie_larger = std::fabs(score - best_score) <= kTieTolerance &&
                            static_cast<int64_t>(c.height) * c.width > static_cast<int64_t>(best.height) * best.width;
    if (better || tie_larger) {
      best = c;
      best_score = score;
    }
  }
  return best;
}

int32_t det_jit_side_cap(int32_t max_side_limit) {
  int32_t cap = std::clamp(max_side_limit, kSideMin, kSideMax);
  // A set DET_MAX_SIDE replaces the cap derived from the argument.
  cap = env::get_int_clamped("DET_MAX_SIDE", cap, kSideMin, kSideMax);
  return round_up(cap, kSideAlign);
}

CanvasSize det_jit_canvas_size(CanvasSize target, int32_t cap) {
  // For example, target 700 x 1000 with cap 960 rounds to 768 x 1024, and the width is capped to
  // give 768 x 960.
  return {std::min(cap, round_up(target.height, kJitGrid)), std::min(cap, round_up(target.width, kJitGrid))};
}

}  // namespace norva_ocr::apple
