#pragma once
// Small encoded images made in the tests: real files through OpenCV's encoders, and hand-made
// headers for the cases no encoder writes.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace decode_test {

// A page of one colour (B 10, G 120, R 240); empty when OpenCV cannot write the format.
inline std::vector<uint8_t> encode(const std::string& ext, int cols, int rows) {
  cv::Mat img(rows, cols, CV_8UC3, cv::Scalar(10, 120, 240));
  std::vector<uint8_t> out;
  if (!cv::imencode(ext, img, out)) out.clear();
  return out;
}

inline std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> v;
  for (int b : list) v.push_back(static_cast<uint8_t>(b));
  return v;
}

inline void put_le32(std::vector<uint8_t>& v, size_t off, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[off + i] = static_cast<uint8_t>(x >> (8 * i));
}

// A BMP file header and info header only: no pixel data follows.
inline std::vector<uint8_t> bmp_header(int32_t w, int32_t h) {
  std::vector<uint8_t> v(54, 0);
  v[0] = 'B';
  v[1] = 'M';
  put_le32(v, 14, 40);
  put_le32(v, 18, static_cast<uint32_t>(w));
  put_le32(v, 22, static_cast<uint32_t>(h));
  v[26] = 1;
  v[28] = 24;
  return v;
}

struct TiffEntry {
  uint16_t tag;
  uint16_t type;  // 1 BYTE, 3 SHORT, 4 LONG
  uint32_t count;
  uint32_t value;
};

// One directory at offset 8 holding `entries` in the given order; no pixel data.
inline std::vector<uint8_t> tiff_file(const std::vector<TiffEntry>& entries, bool little) {
  std::vector<uint8_t> v;
  auto put = [&](uint32_t x, int n) {
    for (int i = 0; i < n; ++i)
      v.push_back(static_cast<uint8_t>(little ? x >> (8 * i) : x >> (8 * (n - 1 - i))));
  };
  if (little) v = {'I', 'I', 42, 0};
  else v = {'M', 'M', 0, 42};
  put(8, 4);
  put(static_cast<uint32_t>(entries.size()), 2);
  for (const TiffEntry& e : entries) {
    put(e.tag, 2);
    put(e.type, 2);
    put(e.count, 4);
    if (e.type == 3) {
      put(e.value, 2);
      put(0, 2);
    } else {
      put(e.value, 4);
    }
  }
  put(0, 4);  // no next directory
  return v;
}
inline std::vector<uint8_t> tiff_le(const std::vector<TiffEntry>& e) { return tiff_file(e, true); }
inline std::vector<uint8_t> tiff_be(const std::vector<TiffEntry>& e) { return tiff_file(e, false); }

// 0x89 "PNG" and a 16-bit depth at byte 24, but not the rest of the PNG signature.
inline std::vector<uint8_t> png16_magic_only() {
  std::vector<uint8_t> v(40, 0);
  v[0] = 0x89;
  v[1] = 'P';
  v[2] = 'N';
  v[3] = 'G';
  v[19] = 10;
  v[23] = 10;
  v[24] = 16;
  return v;
}

// `head` padded with zeros to 132 bytes, with "DICM" at offset 128: the marker OpenCV's DICOM
// reader claims, whose library aborts the process on a truncated file.
inline std::vector<uint8_t> with_dicom_marker(std::vector<uint8_t> head) {
  head.resize(132, 0);
  std::memcpy(head.data() + 128, "DICM", 4);
  return head;
}

// JPEG pieces for crafted files. `segment` is FF, the marker, the 16-bit length and the payload.
inline std::vector<uint8_t> jpeg_segment(uint8_t marker, const std::vector<uint8_t>& payload) {
  const size_t len = payload.size() + 2;
  std::vector<uint8_t> v = {0xFF, marker, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  v.insert(v.end(), payload.begin(), payload.end());
  return v;
}

// A baseline frame header of three components.
inline std::vector<uint8_t> jpeg_frame(uint16_t w, uint16_t h) {
  return jpeg_segment(0xC0, bytes({8, h >> 8, h & 0xFF, w >> 8, w & 0xFF, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}));
}

// Offset of the first `marker` in an encoder's well-formed file; 0 when there is none before
// the scan.
inline size_t jpeg_marker_offset(const std::vector<uint8_t>& file, uint8_t marker) {
  size_t pos = 2;
  while (pos + 4 <= file.size() && file[pos] == 0xFF) {
    if (file[pos + 1] == marker) return pos;
    if (file[pos + 1] == 0xDA) break;
    pos += 2 + ((size_t{file[pos + 2]} << 8) | file[pos + 3]);
  }
  return 0;
}

// `file` with `bytes` inserted right after SOI.
inline std::vector<uint8_t> after_soi(std::vector<uint8_t> file, const std::vector<uint8_t>& inserted) {
  file.insert(file.begin() + 2, inserted.begin(), inserted.end());
  return file;
}

// `file` whose frame header declares w x h; its scan still holds the encoder's few blocks,
// so a decoder fills the rest of a larger frame.
inline std::vector<uint8_t> with_jpeg_frame_size(std::vector<uint8_t> file, uint16_t w, uint16_t h) {
  const size_t sof = jpeg_marker_offset(file, 0xC0);
  if (sof == 0) return {};
  file[sof + 5] = static_cast<uint8_t>(h >> 8);
  file[sof + 6] = static_cast<uint8_t>(h);
  file[sof + 7] = static_cast<uint8_t>(w >> 8);
  file[sof + 8] = static_cast<uint8_t>(w);
  return file;
}

// The bytes FF 00 00 06 after SOI, then a comment holding a 16 x 16 frame header. A reader
// that takes FF 00 for a marker with a length lands in the comment and reads 16 x 16; the
// decoder skips FF 00 as a stuffed zero, skips the comment and decodes the real frame.
inline std::vector<uint8_t> jpeg_stuffed_zero_decoy(std::vector<uint8_t> file) {
  std::vector<uint8_t> decoy = {0xFF, 0x00, 0x00, 0x06};
  const std::vector<uint8_t> comment = jpeg_segment(0xFE, jpeg_frame(16, 16));
  decoy.insert(decoy.end(), comment.begin(), comment.end());
  return after_soi(std::move(file), decoy);
}

}  // namespace decode_test
