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

}  // namespace decode_test
