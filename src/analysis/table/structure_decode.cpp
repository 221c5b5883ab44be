#include "analysis/table/structure_decode.hpp"

#include <algorithm>
#include <limits>

namespace norva_ocr::table {

namespace {

// Locations are fractions of the encoder input: anything outside [0, 1] would put a cell
// outside its crop, and NaN (broken weights) counts as 0.
float unit_location(float v) { return v > 0.0f ? std::min(v, 1.0f) : 0.0f; }

// Truncation toward zero; an out-of-range product must not reach an undefined conversion.
int to_pixel(float v) {
  if (!(v > -2.0e9f && v < 2.0e9f)) return 0;
  return static_cast<int>(v);
}

}  // namespace

StructureResult decode_structure(const float* probabilities, const float* locations,
                                 size_t steps, size_t classes, const CharDict& dict,
                                 int input_width, int input_height, int crop_width,
                                 int crop_height) {
  StructureResult out;
  // The crop was scaled by r into the input; 488 / r is the crop's longer side.
  const float ratio = std::min(static_cast<float>(input_height) / static_cast<float>(crop_height),
                               static_cast<float>(input_width) / static_cast<float>(crop_width));
  const float multiplier = static_cast<float>(input_width) / ratio;
  const size_t end_class = dict.size() - 1;

  out.tokens.reserve(steps + 6);
  out.tokens.insert(out.tokens.end(), {"<html>", "<body>", "<table>"});
  size_t counted = 0;
  float sum = 0.0f;
  for (size_t j = 0; j < steps && classes > 0; ++j) {
    const float* row = probabilities + j * classes;
    const size_t k = detail::top_class(row, classes);
    if (j > 0 && k == end_class) break;
    if (k == 0 || k == end_class) continue;
    if (k < dict.size()) {
      if (dict.is_td_token(k)) {
        std::array<int, 8> quad{};
        for (size_t i = 0; i < 8; ++i)
          quad[i] = to_pixel(unit_location(locations[j * 8 + i]) * multiplier);
        out.cell_quads.push_back(quad);
      }
      out.tokens.emplace_back(dict.token(k));
    } else {
      out.tokens.emplace_back();
    }
    ++counted;
    sum += row[k];
  }
  out.tokens.insert(out.tokens.end(), {"</table>", "</body>", "</html>"});
  out.score = counted > 0 ? sum / static_cast<float>(counted) : 0.0f;
  return out;
}

}  // namespace norva_ocr::table
