// libFuzzer harness: the image header reader and the host decode entry point on arbitrary
// bytes. Beyond the sanitizers it checks that nothing decodes to a size the header did not
// declare, or to one over the limits, and that OpenCV's JPEG reader finds the frame size the
// header reader reports for every JPEG it accepts within the limits (over them nothing decodes,
// and the check's own decode would need the memory the limits keep from the engine).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <opencv2/imgcodecs.hpp>

#include "cpu/image_decode.hpp"
#include "decode/image_header.hpp"
#include "norva_ocr/decode_limits.hpp"

namespace {

// At an eighth of each side, in grey and as stored, so a frame the limits would refuse still
// decodes cheaply; the decoder rounds the eighth up.
void check_jpeg_size(const uint8_t* data, size_t size, const norva_ocr::decode::ImageHeader& header) {
  const cv::Mat buf(1, static_cast<int>(size), CV_8UC1, const_cast<uint8_t*>(data));
  cv::Mat reduced;
  try {
    reduced = cv::imdecode(buf, cv::IMREAD_REDUCED_GRAYSCALE_8 | cv::IMREAD_IGNORE_ORIENTATION);
  } catch (const cv::Exception&) {
    return;
  }
  if (reduced.empty()) return;
  if (reduced.cols != (header.width + 7) / 8 || reduced.rows != (header.height + 7) / 8) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norva_ocr::decode::ImageHeader header;
  const bool known = norva_ocr::decode::read_image_header(data, size, header);
  if (known && header.format == norva_ocr::decode::ImageFormat::kJpeg &&
      !norva_ocr::decode::image_too_large(header.width, header.height))
    check_jpeg_size(data, size, header);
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
