/*
 * Helpers for probing a loaded engine. probe_run runs the engine once on an all-zero input of a
 * given shape and turns any exception into failure text. log_refusal logs a refused model together
 * with the input shape and what the output gave.
 */
#include "engine/load_probe.hpp"

#include <exception>
#include <functional>
#include <numeric>

#include "engine/ort_engine.hpp"
#include "norva_ocr/log.hpp"

namespace norva_ocr::engine {

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string s = "[";
  // Example: {1, -1} becomes "[1, -1]".
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

bool probe_run(OrtEngine& engine, const std::vector<int64_t>& input, OrtOutput& output, std::string& failure) {
  try {
    // The element count is the product of the dimensions, and 1 for an empty shape. For [1, 3, 32,
    // 100] that is 9600 zeros.
    const int64_t count = std::accumulate(input.begin(), input.end(), int64_t{1}, std::multiplies<>());
    const std::vector<float> zeros(static_cast<size_t>(count), 0.0f);
    output = engine.infer(zeros.data(), input);
    return true;
  } catch (const std::exception& e) {  // the runtime's errors, and memory it could not get
    failure = std::string("the run failed: ") + e.what();
    return false;
  }
}

void log_refusal(std::string_view refusal, std::string_view model, const std::vector<int64_t>& input,
                 std::string_view gave) {
  log::log_msg(log::kError, refusal, "model", model, "input", shape_text(input), "output", gave);
}

}  // namespace norva_ocr::engine
