#pragma once
// The host layer's own implementations of the shader library's compute functions, and what
// a dispatch hands them. Each function checks its bindings against what it will touch
// before touching anything: on a GPU a stray access faults the command buffer, here it would
// corrupt host memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "apple/platform/compute.hpp"
#include "apple/platform/host_detail.hpp"

namespace norva_ocr::apple::platform::detail {

// A bound buffer from its offset to its end, or an inline bytes record.
struct HostBinding {
  uint8_t* data = nullptr;
  size_t length = 0;
  bool is_bytes = false;
};

struct HostDispatch {
  std::array<HostTexture, ComputeEncoder::kMaxTextures> textures{};
  std::array<HostBinding, ComputeEncoder::kMaxBuffers> buffers{};
  Size3 grid;
  Size3 threadgroup;

  // The bytes record at `index`, which must be exactly a T.
  template <typename T>
  bool record(uint32_t index, T& out, std::string& error) const {
    const HostBinding& b = buffers[index];
    if (!b.is_bytes || b.length != sizeof(T)) {
      error = "bytes " + std::to_string(index) + ": expected a record of " +
              std::to_string(sizeof(T)) + " bytes";
      return false;
    }
    std::memcpy(&out, b.data, sizeof(T));
    return true;
  }

  // The buffer at `index` as `count` elements of T; null (with `error`) when it is not bound,
  // is shorter, or is not aligned for T.
  template <typename T>
  T* array(uint32_t index, uint64_t count, std::string& error) const {
    const HostBinding& b = buffers[index];
    if (b.is_bytes || b.data == nullptr) {
      error = "buffer " + std::to_string(index) + " is not bound";
      return nullptr;
    }
    if (count > b.length / sizeof(T)) {
      error = "buffer " + std::to_string(index) + " holds " + std::to_string(b.length) +
              " bytes, fewer than " + std::to_string(count) + " elements of " +
              std::to_string(sizeof(T)) + " bytes";
      return nullptr;
    }
    if (reinterpret_cast<uintptr_t>(b.data) % alignof(T) != 0) {
      error = "buffer " + std::to_string(index) + " is misaligned for its elements";
      return nullptr;
    }
    return reinterpret_cast<T*>(b.data);
  }

  // The texture at `index`; false (with `error`) when none is bound.
  bool texture(uint32_t index, HostTexture& out, std::string& error) const {
    out = textures[index];
    if (out.pixels != nullptr) return true;
    error = "texture " + std::to_string(index) + " is not bound";
    return false;
  }
};

using HostShader = bool (*)(const HostDispatch& dispatch, std::string& error);

// The host implementation of a compute function, or null when the host layer has none.
HostShader find_host_shader(std::string_view name);

bool resize_normalize_shader(const HostDispatch& d, std::string& error);
bool warp_crops_shader(const HostDispatch& d, std::string& error);
bool threshold_u8_shader(const HostDispatch& d, std::string& error);
bool argmax_shader(const HostDispatch& d, std::string& error);
bool pack_bgr8_to_rgba_shader(const HostDispatch& d, std::string& error);

// Bilinear read of R, G, B at (x, y) in pixel coordinates (pixel centres at integers), edge
// pixels replicated; a coordinate that is not finite reads as 0.
void sample_bilinear_rgb(const HostTexture& t, float x, float y, float rgb[3]);

// a x b, false when it does not fit in 64 bits.
inline bool checked_mul(uint64_t a, uint64_t b, uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

}  // namespace norva_ocr::apple::platform::detail
