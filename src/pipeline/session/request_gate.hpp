#pragma once
// The request-option gate as a layout request from the Python module meets it.

#include <cstdint>

#include "pipeline/unified/ocr_pipeline_result.hpp"
#include "validation/options_core.hpp"

namespace norva_ocr::pipeline {

// What the gate's refusals tell a Python caller to do.
extern const validation::RefusalHints python_hints;

// Runs the five flags through the shared gate against the capability bits (checking layout,
// tables and formulas) and returns the flags the engine runs with: a request for tables,
// formulas or reading order also runs layout. A refusal throws std::invalid_argument with the
// gate's message: its opening words are those the HTTP and gRPC front ends answer, its hint
// is python_hints.
RunFlags resolve_layout_request(const RunFlags& asked, int32_t capability_bits);

}  // namespace norva_ocr::pipeline
