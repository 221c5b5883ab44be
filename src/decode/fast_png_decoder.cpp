#include "decode/fast_png_decoder.hpp"

#include <spng.h>

#include <climits>
#include <memory>

#include <opencv2/imgcodecs.hpp>

#include "norva_ocr/decode_limits.hpp"

namespace norva_ocr::decode {

namespace {

constexpr uint8_t kPngMagic[4] = {0x89, 'P', 'N', 'G'};

uint32_t read_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

bool has_magic(const uint8_t* data, size_t length) {
  return length >= 4 && data[0] == kPngMagic[0] && data[1] == kPngMagic[1] &&
         data[2] == kPngMagic[2] && data[3] == kPngMagic[3];
}

bool too_large(uint32_t width, uint32_t height) {
  return width == 0 || height == 0 || image_too_large(width, height);
}

// Bytes 16..24 are the header's width, height and bit depth.
bool is_sixteen_bit(const uint8_t* data, size_t length) {
  return length >= 26 && has_magic(data, length) && data[24] == 16;
}

cv::Mat decode_sixteen_bit(const uint8_t* data, size_t length) {
  const uint32_t width = read_be32(data + 16);
  const uint32_t height = read_be32(data + 20);
  if (too_large(width, height) || length > static_cast<size_t>(INT_MAX)) return {};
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

cv::Mat decode_eight_bit(const uint8_t* data, size_t length) {
  CtxPtr ctx(spng_ctx_new(0));
  if (!ctx) return {};
  if (spng_set_png_buffer(ctx.get(), data, length) != 0) return {};
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return {};
  if (too_large(ihdr.width, ihdr.height)) return {};

  // Checked in 64 bits before anything is allocated.
  const uint64_t row_bytes = uint64_t{ihdr.width} * 3;
  const uint64_t total = row_bytes * ihdr.height;
  size_t expected = 0;
  if (total > static_cast<uint64_t>(SIZE_MAX) || ihdr.width > INT_MAX || ihdr.height > INT_MAX)
    return {};
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &expected) != 0 || expected != total)
    return {};

  cv::Mat out;
  try {
    out.create(static_cast<int>(ihdr.height), static_cast<int>(ihdr.width), CV_8UC3);
  } catch (...) {
    return {};
  }
  if (out.empty() || !out.isContinuous() || out.total() * out.elemSize() < total) return {};

  const bool ok = ihdr.interlace_method == SPNG_INTERLACE_NONE
                      ? decode_rows(ctx.get(), out, static_cast<size_t>(row_bytes))
                      : decode_interlaced(ctx.get(), out, static_cast<size_t>(total));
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
    if (is_sixteen_bit(data, length)) return decode_sixteen_bit(data, length);
    return decode_eight_bit(data, length);
  } catch (...) {
    return {};  // an allocation failure of the row buffer included
  }
}

}  // namespace norva_ocr::decode
