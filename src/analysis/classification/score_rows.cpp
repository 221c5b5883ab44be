#include "analysis/classification/score_rows.hpp"

#include <exception>
#include <functional>
#include <numeric>

#include "engine/ort_engine.hpp"
#include "norva_ocr/log.hpp"

namespace norva_ocr::classification {

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

void log_refusal(std::string_view refusal, std::string_view model, const std::vector<int64_t>& input,
                 std::string_view gave) {
  log::log_msg(log::kError, refusal, "model", model, "input", shape_text(input), "output", gave);
}

bool gives_score_rows(engine::OrtEngine& engine, const std::vector<int64_t>& input, int64_t classes,
                      std::string_view refusal) {
  const int64_t count = std::accumulate(input.begin(), input.end(), int64_t{1}, std::multiplies<>());
  std::string gave;
  try {
    const std::vector<float> zeros(static_cast<size_t>(count), 0.0f);
    const engine::OrtOutput out = engine.infer(zeros.data(), input);
    if (out.shape == std::vector<int64_t>{input.front(), classes}) return true;
    // A scalar float output has no dimensions but one value; a dropped output has neither.
    gave = out.shape.empty() && out.data.empty() ? "no float tensor" : shape_text(out.shape);
  } catch (const std::exception& e) {
    gave = std::string("the run failed: ") + e.what();
  }
  log_refusal(refusal, engine.model_path(), input, gave);
  return false;
}

}  // namespace norva_ocr::classification
