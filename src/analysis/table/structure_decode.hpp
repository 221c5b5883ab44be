#pragma once
// Per-step class probabilities and cell locations of the structure decoder -> HTML structure
// tokens, one quad per cell (crop pixels) and the structure score.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "analysis/table/char_dict.hpp"

namespace norva_ocr::table {

// No tokens at all = a region without structure (the encoder failed).
struct StructureResult {
  std::vector<std::string> tokens;             // wrapped in <html><body><table> ... </html>
  std::vector<std::array<int, 8>> cell_quads;  // one per cell token, crop pixels
  float score = 0.0f;                          // mean top probability over counted steps
  // The crop's top-left corner in page pixels: the quads' origin on the page. Set by the
  // encoder from the same clamped rectangle it cut, so crop and cells cannot disagree.
  int32_t origin_x = 0;
  int32_t origin_y = 0;
};

// `probabilities`: steps x classes; `locations`: steps x 8 values in 0..1 of the encoder
// input. Coordinates come back scaled to the crop (the input is the crop scaled to fit).
namespace detail {

// Lowest index of the largest value; NaN never wins, so a row of NaN gives 0.
inline size_t top_class(const float* row, size_t classes) {
  size_t best = 0;
  float best_value = -std::numeric_limits<float>::infinity();
  for (size_t k = 0; k < classes; ++k) {
    if (row[k] > best_value) {
      best_value = row[k];
      best = k;
    }
  }
  return best;
}

}  // namespace detail

StructureResult decode_structure(const float* probabilities, const float* locations,
                                 size_t steps, size_t classes, const CharDict& dict,
                                 int input_width, int input_height, int crop_width,
                                 int crop_height);

}  // namespace norva_ocr::table
