#pragma once
// The trial run a model stage makes when it loads, to learn or check what its model gives. It
// runs under the same limits as every later run, so it can fail for reasons that have nothing
// to do with the model (an arena that cannot grow under an address-space limit, say): a failed
// trial is a failed load, said in one error line, never an exception out of the loader.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norva_ocr::engine {

class OrtEngine;
struct OrtOutput;

// "[2, 3, 80, 160]".
std::string shape_text(const std::vector<int64_t>& shape);

// Runs zeros of `input` through the loaded `engine` into `output`. False when the run failed,
// with `failure` = "the run failed: " and the runtime's message.
bool probe_run(OrtEngine& engine, const std::vector<int64_t>& input, OrtOutput& output, std::string& failure);

// One error line: `refusal`, the model, the input it was given and what it gave.
void log_refusal(std::string_view refusal, std::string_view model, const std::vector<int64_t>& input,
                 std::string_view gave);

}  // namespace norva_ocr::engine
