// libFuzzer harness: the image header reader and the host decode entry point on arbitrary
// bytes. Beyond the sanitizers it checks that nothing decodes to a size the header did not
// declare, or to one over the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cpu/image_decode.hpp"
#include "decode/image_header.hpp"
#include "norva_ocr/decode_limits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norva_ocr::decode::ImageHeader header;
  const bool known = norva_ocr::decode::read_image_header(data, size, header);
  const cv::Mat img = norva_ocr::cpu::decode_image_bytes(data, size);
  if (img.empty()) return 0;
  if (!known || img.type() != CV_8UC3) std::abort();
  if (norva_ocr::decode::image_too_large(img.cols, img.rows)) std::abort();
  // JPEG orientation tags may swap the sides.
  const bool same = img.cols == header.width && img.rows == header.height;
  const bool swapped = img.cols == header.height && img.rows == header.width;
  if (!same && !(swapped && header.format == norva_ocr::decode::ImageFormat::kJpeg)) std::abort();
  return 0;
}
