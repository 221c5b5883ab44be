#pragma once
// The output contract of the two classifier stages: one row of class scores per image of the
// batch. It is checked once at load, so that a model of another kind (a detector given as
// the page-orientation model, say) is refused there rather than answering "upright" for every
// page or leaving every line unturned.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norva_ocr::engine {
class OrtEngine;
}

namespace norva_ocr::classification {

inline constexpr int64_t kClsClasses = 2;
inline constexpr int64_t kOrientationClasses = 4;

inline constexpr std::string_view kClsRefusal =
    "angle classifier: model REFUSED, it does not give one row of 2 class scores per line";
inline constexpr std::string_view kOrientationRefusal =
    "page orientation: model REFUSED, it does not give one row of 4 class scores per page";

// Runs zeros of `input` through the loaded `engine`: true when the output is
// [input[0], classes]; otherwise the refusal line (engine/load_probe.hpp), with the output's
// shape or the run's error.
bool gives_score_rows(engine::OrtEngine& engine, const std::vector<int64_t>& input, int64_t classes,
                      std::string_view refusal);

}  // namespace norva_ocr::classification
