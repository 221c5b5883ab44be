#include "decode/tiff_decoder.hpp"

#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>

#include <opencv2/imgproc.hpp>

#include "decode/image_header.hpp"
#include "norva_ocr/decode_limits.hpp"

namespace norva_ocr::decode {

namespace {

// The RGBA reader packs each pixel as R, G, B, A from the low byte up: read as bytes on a
// little-endian host that is R, G, B, A.
static_assert(std::endian::native == std::endian::little);

// No single allocation of libtiff may exceed 8 bytes per pixel of the image (16-bit RGBA), so
// strips and tiles stay in proportion to a size that passed the limits.
constexpr int64_t kBytesPerPixelCap = 8;
constexpr int64_t kMinAllocCap = int64_t{1} << 20;

struct MemoryFile {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
};

tmsize_t read_proc(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemoryFile*>(h);
  if (n <= 0 || f->pos >= f->size) return 0;
  const size_t take = std::min(static_cast<size_t>(n), f->size - f->pos);
  std::memcpy(buf, f->data + f->pos, take);
  f->pos += take;
  return static_cast<tmsize_t>(take);
}

tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }

toff_t seek_proc(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = f->pos;
  else if (whence == SEEK_END) base = f->size;
  else if (whence != SEEK_SET) return static_cast<toff_t>(-1);
  if (off > UINT64_MAX - base || base + off > f->size) return static_cast<toff_t>(-1);
  f->pos = static_cast<size_t>(base + off);
  return f->pos;
}

int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return static_cast<MemoryFile*>(h)->size; }
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

// Diagnostics of hostile files are the caller's business, not standard error's.
int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

TIFF* open_memory(MemoryFile& file, int64_t pixels) {
  std::unique_ptr<TIFFOpenOptions, OptionsFree> opts(TIFFOpenOptionsAlloc());
  if (!opts) return nullptr;
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(),
                                      std::max(kMinAllocCap, pixels * kBytesPerPixelCap));
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), quiet, nullptr);
  // "m": no memory mapping, every read goes through the bounds-checked read_proc.
  return TIFFClientOpenExt("memory", "rm", &file, read_proc, write_proc, seek_proc, close_proc,
                           size_proc, map_proc, unmap_proc, opts.get());
}

}  // namespace

cv::Mat TiffDecoder::decode(const uint8_t* data, size_t length) {
  ImageHeader header;
  if (!read_image_header(data, length, header) || header.format != ImageFormat::kTiff ||
      image_too_large(header.width, header.height))
    return {};
  try {
    MemoryFile file{data, length};
    std::unique_ptr<TIFF, TiffCloser> tif(open_memory(file, header.width * header.height));
    if (!tif) return {};
    uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height))
      return {};
    // The directory libtiff read must be the one the limits were applied to.
    if (width != header.width || height != header.height) return {};
    char message[1024];
    if (!TIFFRGBAImageOK(tif.get(), message)) return {};

    cv::Mat rgba(static_cast<int>(height), static_cast<int>(width), CV_8UC4);
    if (!TIFFReadRGBAImageOriented(tif.get(), width, height, rgba.ptr<uint32_t>(),
                                   ORIENTATION_TOPLEFT, 1))
      return {};
    cv::Mat bgr;
    cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
    return bgr;
  } catch (...) {
    return {};  // allocation failures of the matrices included
  }
}

}  // namespace norva_ocr::decode
