#pragma once
// The contract between the engine and the shader library: the compute functions it must
// provide and the parameter records passed to them by value. The records are little-endian
// and laid out exactly as the functions read them; every binary this code runs on is.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace norva_ocr::apple {

static_assert(std::endian::native == std::endian::little, "parameter records are little-endian");

inline constexpr const char* kFnResizeNormalize = "resize_normalize";
inline constexpr const char* kFnWarpCrops = "warp_crops";
inline constexpr const char* kFnThresholdU8 = "threshold_u8";
inline constexpr const char* kFnArgmax = "argmax";
inline constexpr const char* kFnPackBgr8ToRgba = "pack_bgr8_to_rgba";

// "resize_normalize": texture 0 the page; buffer 0 the destination (3 float planes of
// dst_height x dst_width); bytes 1 this record; grid (dst_width, dst_height, 1).
struct ResizeNormalizeArgs {
  int32_t dst_width = 0;
  int32_t dst_height = 0;
  uint32_t src_width = 0;   // view columns
  uint32_t src_height = 0;  // view rows
  float mean[3] = {0, 0, 0};
  float inv_std[3] = {1, 1, 1};
  int32_t order = 0;      // 1 = planes R, G, B; 0 = B, G, R
  int32_t letterbox = 0;  // always 0 when dispatched
  int32_t content_width = 0;   // both 0: the content is the whole destination
  int32_t content_height = 0;
};
static_assert(sizeof(ResizeNormalizeArgs) == 56);
static_assert(offsetof(ResizeNormalizeArgs, mean) == 16);
static_assert(offsetof(ResizeNormalizeArgs, inv_std) == 28);
static_assert(offsetof(ResizeNormalizeArgs, order) == 40);
static_assert(offsetof(ResizeNormalizeArgs, content_width) == 48);

// "warp_crops": texture 0 the page; buffer 0 the destination (count x 3 x height x width
// float32); buffer 1 count x 9 float32 matrices; bytes 2 this record; buffer 3 count int32
// crop widths; grid (width, height, count).
struct WarpCropsArgs {
  int32_t count = 0;
  int32_t channels = 3;
  int32_t height = 0;
  int32_t width = 0;
};
static_assert(sizeof(WarpCropsArgs) == 16);

// "threshold_u8": buffer 0 float32 map; buffer 1 uint8 mask; bytes 2 a float32 threshold;
// bytes 3 an int32 element count; grid (count, 1, 1).

// "argmax": buffer 0 float32 a x b x c; buffer 1 int32 a x b; buffer 2 float32 a x b;
// bytes 3 this record; grid (b, a, 1).
struct ArgmaxArgs {
  int32_t a = 0;
  int32_t b = 0;
  int32_t c = 0;
};
static_assert(sizeof(ArgmaxArgs) == 12);

// "pack_bgr8_to_rgba": texture 0 the target; buffer 0 page rows of 8-bit B, G, R; bytes 1
// this record; grid (cols, rows, 1).
struct PackBgr8Args {
  uint32_t cols = 0;
  uint32_t rows = 0;
  uint32_t stride = 0;  // row stride in bytes
};
static_assert(sizeof(PackBgr8Args) == 12);

}  // namespace norva_ocr::apple
