#pragma once
// The canvas policy of the Apple detector. A compiled graph has one input size, so pages are
// resized into canvases: either the exported canvas whose aspect ratio is nearest the page's
// resize target, or a canvas made just in time on a 128-pixel grid around the target.

#include <cstdint>
#include <vector>

#include "analysis/detection/det_params.hpp"

namespace norva_ocr::apple {

struct CanvasSize {
  int32_t height = 0;
  int32_t width = 0;
  bool operator==(const CanvasSize&) const = default;
};

// The detectors' resize target for a rows x cols page: the limit rule, sides rounded to
// multiples of 32 (at least 32), then scaled under the maximum side.
CanvasSize det_resize_target(int rows, int cols, const detection::DetResizeParams& params);

// The canvas whose aspect ratio is nearest (in log ratio) to the page's resize target; on a
// tie the larger canvas, then the earlier one. Canvases with a zero side are skipped (the
// first is returned when none other is usable); with no canvas the target itself.
CanvasSize nearest_det_canvas(int rows, int cols, const std::vector<CanvasSize>& canvases,
                              const detection::DetResizeParams& params);

// The largest side of a just-in-time canvas: `max_side_limit` clamped to 32..4096, replaced
// by DET_MAX_SIDE (clamped alike) when that is set to a number, rounded up to a multiple of 32.
// DET_MAX_SIDE is read on every call, so a change applies from the next page.
int32_t det_jit_side_cap(int32_t max_side_limit);

// The just-in-time canvas for a resize target: each side rounded up to a multiple of 128,
// then at most `cap`.
CanvasSize det_jit_canvas_size(CanvasSize target, int32_t cap);

}  // namespace norva_ocr::apple
