#pragma once
// The detector sees a page at most DET_MAX_SIDE_LIMIT pixels along its longer side, so a long
// page is shrunk, and its text with it, until the detector no longer finds the lines. A page
// whose shrinking takes text of ordinary height below what the detector finds is said once:
// a warning line and a note on the text stage. Its items stand as found.

#include <cstdint>
#include <string>

#include "norva_ocr/backend/stages.hpp"
#include "pipeline/unified/ocr_pipeline_result.hpp"
#include "pipeline/unified/page_scale.hpp"

namespace norva_ocr::pipeline {

// Text height, in the detector's input pixels, below which the default detector (PP-OCRv6)
// loses lines: receipt lines 32 pixels apart in thin 14-pixel text (cv2.putText, simplex 0.6,
// thickness 1) read 99% of their words seen 6.0 tall, 95% at 5.5 and 5.1, 87% at 4.8 and 78%
// at 4.5; in bolder 20-pixel text (0.8, thickness 2), 97% at 6.4 and 84% at 5.7
// (bench/long_pages.py, bench/detector_text_height.py).
inline constexpr float kDetectableTextHeight = 5.6f;
// The smallest text a page commonly carries, in page pixels: a till receipt's small print
// (14), or, on a larger page, 1% of its shorter side (8-point capitals on a page of A4 or
// Letter width, whatever its resolution).
inline constexpr float kOrdinaryTextHeight = 14.0f;
inline constexpr float kOrdinaryTextShare = 0.01f;

// The detector's largest input side: a limit already there cannot be raised.
inline constexpr int32_t kLargestDetectorSide = 4096;

// What to do about a page shrunk past reading: raise the limit that shrank it (`limit`, the
// setting it answers to, at `limit_value`), or, when none did (the backend's own page-size
// limit) or it is at its largest, cut the page into overlapping pieces.
std::string shrink_hint(const char* limit, int32_t limit_value);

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
