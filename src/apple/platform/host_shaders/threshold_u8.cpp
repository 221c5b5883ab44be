// "threshold_u8": mask 255 where the map value is greater than the threshold, else 0.

#include <algorithm>

#include "apple/platform/host_shaders/host_shader.hpp"

namespace norva_ocr::apple::platform::detail {

bool threshold_u8_shader(const HostDispatch& d, std::string& error) {
  float thresh = 0.0f;
  int32_t count = 0;
  // Records 2 and 3 hold the threshold and the element count; buffers 0 (float map) and 1 (byte
  // mask) are fetched, sized by count, only once count is known to be non-negative.
  if (!d.record(2, thresh, error) || !d.record(3, count, error)) return false;
  if (count < 0) {
    error = "threshold_u8: negative element count";
    return false;
  }
  const float* map = d.array<float>(0, static_cast<uint64_t>(count), error);
  uint8_t* mask = map ? d.array<uint8_t>(1, static_cast<uint64_t>(count), error) : nullptr;
  if (mask == nullptr) return false;
  // Only min(grid.x, count) elements are written; with grid.x 100 and count 60, elements 0..59.
  const uint64_t n = std::min<uint64_t>(d.grid.x, static_cast<uint64_t>(count));
  for (uint64_t i = 0; i < n; ++i) mask[i] = map[i] > thresh ? 255 : 0;
  return true;
}

}  // namespace norva_ocr::apple::platform::detail
