#pragma once
// Per-stage degradation notes of a page result: a stage that loses regions inside a
// request records why instead of throwing.

#include <cstdint>
#include <string>
#include <string_view>

namespace norva_ocr::pipeline {

// Appends `note` to `warning`, notes of one stage joined by "; ".
void append_note(std::string& warning, std::string_view note);

// Sets the flag and appends `note` to `warning`.
void append_stage_note(bool& degraded, std::string& warning, std::string_view note);

// Appends "<stage> stage degraded: <missing> of <total> region(s) <reason>".
void note_stage_degraded(bool& degraded, std::string& warning, std::string_view stage,
                         int64_t missing, int64_t total, std::string_view reason);

}  // namespace norva_ocr::pipeline
