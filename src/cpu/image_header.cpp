/*
 * Reads width and height from the header of a JPEG, BMP, GIF, TIFF or WebP buffer without decoding
 * any pixels. read_header_dims picks one reader from the leading signature. Each reader takes
 * fixed-position or walked fields through the byte-order helpers and passes them to set_dims,
 * which is the only place the output is written.
 */
#include "cpu/image_header.hpp"

#include <cstring>

namespace norva_ocr::cpu::detail {

namespace {

// Assemble unsigned integers from bytes: be16 of 0x01 0x2C is 300, and le16 of the same two bytes
// is 11265.
uint32_t be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t le16(const uint8_t* p) { return uint32_t{p[0]} | (uint32_t{p[1]} << 8); }
uint32_t le24(const uint8_t* p) { return le16(p) | (uint32_t{p[2]} << 16); }
uint32_t le32(const uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }
uint32_t be32(const uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }

// Zero or negative sizes are refused and leave out untouched, so a failed read never half-fills
// it.
bool set_dims(int64_t w, int64_t h, HeaderDims& out) {
  if (w <= 0 || h <= 0) return false;
  out.width = w;
  out.height = h;
  return true;
}

// Walks the marker segments up to the first start-of-frame.
bool jpeg_dims(const uint8_t* d, size_t n, HeaderDims& out) {
  // Starts after the two-byte start marker. Each step expects FF and skips fill. It then either
  // passes a marker with no payload or skips the segment by its big-endian length, which counts
  // its own two bytes.
  size_t pos = 2;
  while (pos + 1 < n) {
    if (d[pos] != 0xFF) return false;
    while (pos < n && d[pos] == 0xFF) ++pos;  // fill bytes
    if (pos >= n) return false;
    const uint8_t marker = d[pos++];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no payload
    if (marker == 0xD9 || marker == 0xDA) return false;  // end or scan before any frame
    if (pos + 2 > n) return false;
    const size_t len = be16(d + pos);
    if (len < 2) return false;
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                     marker != 0xCC;
    if (sof) {
      if (pos + 7 > n) return false;
      // Height sits at +3 and width at +5 after the length, hence the swapped order in the call.
      return set_dims(be16(d + pos + 5), be16(d + pos + 3), out);
    }
    pos += len;
  }
  return false;
}

bool bmp_dims(const uint8_t* d, size_t n, HeaderDims& out) {
  if (n < 18) return false;
  const uint32_t header = le32(d + 14);
  if (header == 12) {  // OS/2 core header: 16-bit sizes
    if (n < 22) return false;
    return set_dims(le16(d + 18), le16(d + 20), out);
  }
  if (n < 26) return false;
  const int64_t w = static_cast<int32_t>(le32(d + 18));
  const int64_t h = static_cast<int32_t>(le32(d + 22));  // negative = rows stored top-down
  // A top-down image of 480 rows stores -480; keeping the magnitude gives height 480 for both row
  // orders.
  return set_dims(w, h < 0 ? -h : h, out);
}

bool gif_dims(const uint8_t* d, size_t n, HeaderDims& out) {
  if (n < 10) return false;
  return set_dims(le16(d + 6), le16(d + 8), out);
}

// Width and length tags of the first image directory.
bool tiff_dims(const uint8_t* d, size_t n, HeaderDims& out) {
  if (n < 8) return false;
  const bool le = d[0] == 'I';
  auto u16 = [&](size_t off) { return le ? le16(d + off) : be16(d + off); };
  auto u32 = [&](size_t off) { return le ? le32(d + off) : be32(d + off); };
  const size_t ifd = u32(4);
  // The directory must start after the 8-byte header and leave room for its 2-byte entry count;
  // each 12-byte entry is bounds-checked in the loop.
  if (ifd < 8 || ifd > n - 2) return false;
  const size_t entries = u16(ifd);
  int64_t w = 0, h = 0;
  for (size_t i = 0; i < entries; ++i) {
    const size_t e = ifd + 2 + i * 12;
    if (e + 12 > n) return false;
    const uint32_t tag = u16(e);
    if (tag != 256 && tag != 257) continue;
    const uint32_t type = u16(e + 2);
    int64_t value = 0;
    // A SHORT sits in the first two bytes of the 4-byte value field. A size tag that never appears
    // leaves 0, which set_dims refuses.
    if (type == 3) value = u16(e + 8);        // SHORT
    else if (type == 4) value = u32(e + 8);   // LONG
    else return false;
    (tag == 256 ? w : h) = value;
  }
  return set_dims(w, h, out);
}

bool webp_dims(const uint8_t* d, size_t n, HeaderDims& out) {
  if (n < 30) return false;
  if (std::memcmp(d + 12, "VP8 ", 4) == 0) {
    if (d[23] != 0x9D || d[24] != 0x01 || d[25] != 0x2A) return false;
    // The top two bits of each 16-bit size field are masked off, leaving 14-bit sizes.
    return set_dims(le16(d + 26) & 0x3FFF, le16(d + 28) & 0x3FFF, out);
  }
  if (std::memcmp(d + 12, "VP8L", 4) == 0) {
    if (d[20] != 0x2F) return false;
    const uint32_t bits = le32(d + 21);
    // Width and height minus one are packed as two 14-bit fields; all-ones fields give 16384 each.
    return set_dims((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1, out);
  }
  if (std::memcmp(d + 12, "VP8X", 4) == 0) {
    // Width and height minus one as 24-bit fields, so the largest is 16777216.
    return set_dims(int64_t{le24(d + 24)} + 1, int64_t{le24(d + 27)} + 1, out);
  }
  return false;
}

}  // namespace

// The first matching signature picks the reader; PNG or unrecognised bytes give false.
bool read_header_dims(const uint8_t* d, size_t n, HeaderDims& out) {
  if (d == nullptr) return false;
  if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return jpeg_dims(d, n, out);
  if (n >= 2 && d[0] == 'B' && d[1] == 'M') return bmp_dims(d, n, out);
  if (n >= 6 && (std::memcmp(d, "GIF87a", 6) == 0 || std::memcmp(d, "GIF89a", 6) == 0))
    return gif_dims(d, n, out);
  if (n >= 4 && (std::memcmp(d, "MM\0*", 4) == 0 || std::memcmp(d, "II*\0", 4) == 0))
    return tiff_dims(d, n, out);
  if (n >= 12 && std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "WEBP", 4) == 0)
    return webp_dims(d, n, out);
  return false;
}

}  // namespace norva_ocr::cpu::detail
