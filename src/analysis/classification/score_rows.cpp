#include "analysis/classification/score_rows.hpp"

#include "engine/load_probe.hpp"
#include "engine/ort_engine.hpp"

namespace norva_ocr::classification {

bool gives_score_rows(engine::OrtEngine& engine, const std::vector<int64_t>& input, int64_t classes,
                      std::string_view refusal) {
  engine::OrtOutput out;
  std::string gave;
  if (engine::probe_run(engine, input, out, gave)) {
    if (out.shape == std::vector<int64_t>{input.front(), classes}) return true;
    // A scalar float output has no dimensions but one value; a dropped output has neither.
    gave = out.shape.empty() && out.data.empty() ? "no float tensor" : engine::shape_text(out.shape);
  }
  engine::log_refusal(refusal, engine.model_path(), input, gave);
  return false;
}

}  // namespace norva_ocr::classification
