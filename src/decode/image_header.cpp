#include "decode/image_header.hpp"

#include <webp/decode.h>

#include <cstring>

namespace norva_ocr::decode {

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint32_t kTiffImageWidth = 256;
constexpr uint32_t kTiffImageLength = 257;

uint32_t be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t le16(const uint8_t* p) { return uint32_t{p[0]} | (uint32_t{p[1]} << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }
uint32_t be32(const uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }

bool starts_with(const uint8_t* d, size_t n, const void* sig, size_t len) {
  return n >= len && std::memcmp(d, sig, len) == 0;
}

bool set_dims(int64_t w, int64_t h, ImageHeader& out) {
  if (w <= 0 || h <= 0) return false;
  out.width = w;
  out.height = h;
  return true;
}

// The signature is followed by the 13-byte IHDR chunk; PNG sizes stop at 2^31 - 1.
bool png_dims(const uint8_t* d, size_t n, ImageHeader& out) {
  if (n < 24 || be32(d + 8) != 13 || std::memcmp(d + 12, "IHDR", 4) != 0) return false;
  const uint32_t w = be32(d + 16);
  const uint32_t h = be32(d + 20);
  if (w > 0x7FFFFFFFu || h > 0x7FFFFFFFu) return false;
  return set_dims(w, h, out);
}

bool is_frame_marker(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// Segments the decoder reads or skips by their length: tables, restart interval, line count,
// application data and comments.
bool is_length_marker(uint8_t m) {
  return m == 0xC4 || m == 0xCC || (m >= 0xDB && m <= 0xDD) || (m >= 0xE0 && m <= 0xEF) || m == 0xFE;
}

// Position just past the next marker code, found the way the decoder looks for it: bytes other
// than FF are skipped, a run of FF is fill, and FF 00 is a stuffed zero, not a marker, so the
// search goes on after it. n when the bytes end first.
size_t next_jpeg_marker(const uint8_t* d, size_t n, size_t pos) {
  for (;;) {
    while (pos < n && d[pos] != 0xFF) ++pos;
    while (pos < n && d[pos] == 0xFF) ++pos;
    if (pos >= n) return n;
    if (d[pos++] != 0x00) return pos;
  }
}

// The frame size the decoder takes: it walks the segments from SOI to the first scan with
// the marker search above and acts on the first frame header. Refused here are the files it
// refuses (EOI, a second SOI or a reserved marker before the scan, a second frame header, one
// whose length disagrees with its component count, no scan) and those it could read another
// way (a segment length below 2, which it does not skip).
bool jpeg_dims(const uint8_t* d, size_t n, ImageHeader& out) {
  size_t pos = 2;
  int64_t width = 0, height = 0;
  bool have_frame = false;
  for (;;) {
    pos = next_jpeg_marker(d, n, pos);
    if (pos >= n) return false;
    const uint8_t marker = d[pos - 1];
    if (marker == 0xDA) return have_frame && set_dims(width, height, out);  // start of scan
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no payload
    const bool frame = is_frame_marker(marker);
    if (!frame && !is_length_marker(marker)) return false;
    if (pos + 2 > n) return false;
    const size_t len = be16(d + pos);
    if (len < 2 || len > n - pos) return false;
    if (frame) {
      if (have_frame || len < 8) return false;
      const size_t components = d[pos + 7];
      if (components == 0 || len != 8 + 3 * components) return false;
      height = be16(d + pos + 3);
      width = be16(d + pos + 5);
      have_frame = true;
    }
    pos += len;
  }
}

bool bmp_dims(const uint8_t* d, size_t n, ImageHeader& out) {
  if (n < 18) return false;
  const uint32_t header = le32(d + 14);
  if (header == 12) {  // OS/2 core header: 16-bit sizes
    if (n < 22) return false;
    return set_dims(le16(d + 18), le16(d + 20), out);
  }
  if (n < 26) return false;
  const int64_t w = static_cast<int32_t>(le32(d + 18));
  const int64_t h = static_cast<int32_t>(le32(d + 22));  // negative = rows stored top-down
  return set_dims(w, h < 0 ? -h : h, out);
}

bool gif_dims(const uint8_t* d, size_t n, ImageHeader& out) {
  if (n < 10) return false;
  return set_dims(le16(d + 6), le16(d + 8), out);
}

// Width and length of the first image directory. Each must appear once, as one SHORT or LONG:
// decoders differ on which of two copies counts, so a repeated size tag could let the decoder
// allocate for a size these limits never saw.
bool tiff_dims(const uint8_t* d, size_t n, ImageHeader& out) {
  if (n < 8) return false;
  const bool le = d[0] == 'I';
  auto u16 = [&](size_t off) { return le ? le16(d + off) : be16(d + off); };
  auto u32 = [&](size_t off) { return le ? le32(d + off) : be32(d + off); };
  const size_t ifd = u32(4);
  if (ifd < 8 || ifd > n - 2) return false;
  const size_t entries = u16(ifd);
  int64_t w = 0, h = 0;
  bool seen_w = false, seen_h = false;
  for (size_t i = 0; i < entries; ++i) {
    const size_t e = ifd + 2 + i * 12;
    if (e + 12 > n) return false;
    const uint32_t tag = u16(e);
    if (tag != kTiffImageWidth && tag != kTiffImageLength) continue;
    if (u32(e + 4) != 1) return false;  // count
    const uint32_t type = u16(e + 2);
    int64_t value = 0;
    if (type == 3) value = u16(e + 8);        // SHORT
    else if (type == 4) value = u32(e + 8);   // LONG
    else return false;
    bool& seen = tag == kTiffImageWidth ? seen_w : seen_h;
    if (seen) return false;
    seen = true;
    (tag == kTiffImageWidth ? w : h) = value;
  }
  return set_dims(w, h, out);
}

// The WebP decoder's own header check, so nothing it refuses passes here.
bool webp_dims(const uint8_t* d, size_t n, ImageHeader& out) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(d, n, &features) != VP8_STATUS_OK) return false;
  return set_dims(features.width, features.height, out);
}

}  // namespace

ImageFormat sniff_image_format(const uint8_t* d, size_t n) {
  if (d == nullptr) return ImageFormat::kUnknown;
  if (starts_with(d, n, kPngSignature, sizeof kPngSignature)) return ImageFormat::kPng;
  if (starts_with(d, n, "\xFF\xD8\xFF", 3)) return ImageFormat::kJpeg;
  if (starts_with(d, n, "BM", 2)) return ImageFormat::kBmp;
  if (starts_with(d, n, "GIF87a", 6) || starts_with(d, n, "GIF89a", 6)) return ImageFormat::kGif;
  if (starts_with(d, n, "MM\0*", 4) || starts_with(d, n, "II*\0", 4)) return ImageFormat::kTiff;
  if (n >= 12 && starts_with(d, n, "RIFF", 4) && std::memcmp(d + 8, "WEBP", 4) == 0)
    return ImageFormat::kWebp;
  return ImageFormat::kUnknown;
}

bool read_image_header(const uint8_t* d, size_t n, ImageHeader& out) {
  ImageHeader h;
  h.format = sniff_image_format(d, n);
  bool ok = false;
  switch (h.format) {
    case ImageFormat::kPng: ok = png_dims(d, n, h); break;
    case ImageFormat::kJpeg: ok = jpeg_dims(d, n, h); break;
    case ImageFormat::kBmp: ok = bmp_dims(d, n, h); break;
    case ImageFormat::kGif: ok = gif_dims(d, n, h); break;
    case ImageFormat::kTiff: ok = tiff_dims(d, n, h); break;
    case ImageFormat::kWebp: ok = webp_dims(d, n, h); break;
    case ImageFormat::kUnknown: break;
  }
  if (ok) out = h;
  return ok;
}

const char* image_format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::kPng: return "PNG";
    case ImageFormat::kJpeg: return "JPEG";
    case ImageFormat::kBmp: return "BMP";
    case ImageFormat::kGif: return "GIF";
    case ImageFormat::kTiff: return "TIFF";
    case ImageFormat::kWebp: return "WebP";
    case ImageFormat::kUnknown: break;
  }
  return "unknown";
}

}  // namespace norva_ocr::decode
