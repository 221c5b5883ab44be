#pragma once
// The detector sees a page at most DET_MAX_SIDE_LIMIT pixels along its longer side, so a long
// page is shrunk, and its text with it, until the detector no longer finds the lines. A page
// whose shrinking takes text of ordinary height below what the detector finds is said once:
// a warning line and a note on the text stage. Its items stand as found.

#include <cstdint>

#include "norva_ocr/backend/stages.hpp"
#include "pipeline/unified/ocr_pipeline_result.hpp"
#include "pipeline/unified/page_scale.hpp"

namespace norva_ocr::pipeline {

// Capital-letter height, in the detector's input pixels, below which the default detector
// (PP-OCRv6) starts to lose lines: receipt lines 32 pixels apart read 97% of their words at
// 6.4, 84% at 5.7 and none from 4.6 down; lines spaced twice their height read whole down to
// 5.1 and are not found from 3.6 down (bench/detector_text_height.py, bench/long_pages.py).
inline constexpr float kDetectableTextHeight = 6.0f;
// The smallest text a page commonly carries, in page pixels: a till receipt's (20), or, on a
// larger page, 1% of its shorter side (8-point capitals on a page of A4 or Letter width,
// whatever its resolution).
inline constexpr float kOrdinaryTextHeight = 20.0f;
inline constexpr float kOrdinaryTextShare = 0.01f;

// True when, on a rows x cols page seen by the detector at `scale`, text of ordinary height
// is smaller than the detector finds. A scale of 0 (not said) or NaN is never too small.
bool shrinks_ordinary_text(int32_t rows, int32_t cols, float scale);

// Notes a page's detection in `result`: a failed detection (the page was not read), or one
// that saw the page too small for text of ordinary height (`shrinks_ordinary_text`). The
// detection's scale is on the page the detector got; `page` is how the pipeline scaled the
// caller's page before that.
void note_page_detection(OcrPipelineResult& result, const backend::PageDetection& detected,
                         const PageScale& page);

}  // namespace norva_ocr::pipeline
