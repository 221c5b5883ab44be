#include "decode/fast_png_decoder.hpp"

#include <spng.h>

#include <climits>
#include <memory>

#include <opencv2/imgcodecs.hpp>

#include "norva_ocr/decode_limits.hpp"

namespace norva_ocr::decode {

namespace {

bool too_large(uint32_t width, uint32_t height) {
  return width == 0 || height == 0 || image_too_large(width, height);
}

// Only reached once spng has validated the 8-byte signature and the IHDR chunk: with the full
// signature OpenCV's format detection picks its PNG reader, and no other decoder sees the bytes.
cv::Mat decode_sixteen_bit(const uint8_t* data, size_t length) {
  if (length > static_cast<size_t>(INT_MAX)) return {};
  try {
    cv::Mat bytes(1, static_cast<int>(length), CV_8UC1, const_cast<uint8_t*>(data));
    return cv::imdecode(bytes, cv::IMREAD_COLOR);
  } catch (...) {
    return {};
  }
}

struct CtxDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using CtxPtr = std::unique_ptr<spng_ctx, CtxDeleter>;

void rgb_to_bgr(const uint8_t* src, uint8_t* dst, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i, src += 3, dst += 3) {
    const uint8_t r = src[0];
    dst[1] = src[1];
    dst[0] = src[2];
    dst[2] = r;
  }
}

// Sequential rows: each row lands in the per-thread buffer and is written once, swapped,
// into the output.
bool decode_rows(spng_ctx* ctx, cv::Mat& out, size_t row_bytes) {
  if (spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGB8, SPNG_DECODE_PROGRESSIVE) != 0) return false;
  std::vector<uint8_t>& row = png_workbuf();
  if (row.size() < row_bytes) row.resize(row_bytes);
  for (int r = 0; r < out.rows; ++r) {
    const int rc = spng_decode_row(ctx, row.data(), row_bytes);
    if (rc != 0 && rc != SPNG_EOI) return false;
    rgb_to_bgr(row.data(), out.ptr<uint8_t>(r), static_cast<size_t>(out.cols));
    if (rc == SPNG_EOI && r != out.rows - 1) return false;
  }
  return true;
}

// Interlaced files revisit rows, so they are decoded whole into the output and swapped there.
bool decode_interlaced(spng_ctx* ctx, cv::Mat& out, size_t total_bytes) {
  if (spng_decode_image(ctx, out.data, total_bytes, SPNG_FMT_RGB8, 0) != 0) return false;
  for (int r = 0; r < out.rows; ++r) {
    uint8_t* p = out.ptr<uint8_t>(r);
    rgb_to_bgr(p, p, static_cast<size_t>(out.cols));
  }
  return true;
}

cv::Mat decode_eight_bit(spng_ctx* ctx, const spng_ihdr& ihdr) {
  // Checked in 64 bits before anything is allocated.
  const uint64_t row_bytes = uint64_t{ihdr.width} * 3;
  const uint64_t total = row_bytes * ihdr.height;
  size_t expected = 0;
  if (total > static_cast<uint64_t>(SIZE_MAX) || ihdr.width > INT_MAX || ihdr.height > INT_MAX)
    return {};
  if (spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &expected) != 0 || expected != total)
    return {};

  cv::Mat out;
  try {
    out.create(static_cast<int>(ihdr.height), static_cast<int>(ihdr.width), CV_8UC3);
  } catch (...) {
    return {};
  }
  if (out.empty() || !out.isContinuous() || out.total() * out.elemSize() < total) return {};

  const bool ok = ihdr.interlace_method == SPNG_INTERLACE_NONE
                      ? decode_rows(ctx, out, static_cast<size_t>(row_bytes))
                      : decode_interlaced(ctx, out, static_cast<size_t>(total));
  return ok ? out : cv::Mat();
}

}  // namespace

std::vector<uint8_t>& png_workbuf() {
  thread_local std::vector<uint8_t> buf;
  return buf;
}

cv::Mat FastPngDecoder::decode(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) return {};
  try {
    CtxPtr ctx(spng_ctx_new(0));
    if (!ctx) return {};
    // spng checks the whole signature, the IHDR chunk, its CRC and its field values here.
    spng_ihdr ihdr{};
    if (spng_set_png_buffer(ctx.get(), data, length) != 0 || spng_get_ihdr(ctx.get(), &ihdr) != 0)
      return {};
    if (too_large(ihdr.width, ihdr.height)) return {};
    if (ihdr.bit_depth == 16) return decode_sixteen_bit(data, length);
    return decode_eight_bit(ctx.get(), ihdr);
  } catch (...) {
    return {};  // an allocation failure of the row buffer included
  }
}

}  // namespace norva_ocr::decode
