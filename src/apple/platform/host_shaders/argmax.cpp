// "argmax": per row of c values the index of the first maximum and its value; c of 1 gives
// index 0 and the row's value, and c of 0 or less gives index 0 and 0 without reading.

#include <algorithm>

#include "apple/kernels/shader_contract.hpp"
#include "apple/platform/host_shaders/host_shader.hpp"

namespace norva_ocr::apple::platform::detail {

bool argmax_shader(const HostDispatch& d, std::string& error) {
  ArgmaxArgs a;
  if (!d.record(3, a, error)) return false;
  if (a.a < 0 || a.b < 0) {
    error = "argmax: negative row counts";
    return false;
  }
  const uint64_t rows = static_cast<uint64_t>(a.a) * static_cast<uint64_t>(a.b);
  const uint64_t classes = a.c > 0 ? static_cast<uint64_t>(a.c) : 0;
  uint64_t values_in = 0;
  if (!checked_mul(rows, classes, values_in)) {
    error = "argmax: logits size overflows";
    return false;
  }
  // With no classes nothing is read, so the logits need not be bound.
  const float* logits = classes > 0 ? d.array<float>(0, values_in, error) : nullptr;
  if (classes > 0 && logits == nullptr) return false;
  int32_t* indices = d.array<int32_t>(1, rows, error);
  float* values = indices ? d.array<float>(2, rows, error) : nullptr;
  if (values == nullptr) return false;

  const uint64_t ys = std::min<uint64_t>(d.grid.y, static_cast<uint64_t>(a.a));
  const uint64_t xs = std::min<uint64_t>(d.grid.x, static_cast<uint64_t>(a.b));
  for (uint64_t y = 0; y < ys; ++y) {
    for (uint64_t x = 0; x < xs; ++x) {
      const uint64_t r = y * static_cast<uint64_t>(a.b) + x;
      if (classes == 0) {
        indices[r] = 0;
        values[r] = 0.0f;
        continue;
      }
      const float* row = logits + r * classes;
      uint64_t best = 0;
      for (uint64_t c = 1; c < classes; ++c)
        if (row[c] > row[best]) best = c;  // the first maximum wins
      indices[r] = static_cast<int32_t>(best);
      values[r] = row[best];
    }
  }
  return true;
}

}  // namespace norva_ocr::apple::platform::detail
