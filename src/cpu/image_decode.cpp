#include "cpu/image_decode.hpp"

#include <climits>
#include <cstring>

#include <opencv2/imgcodecs.hpp>

#include "cpu/image_header.hpp"
#include "decode/fast_png_decoder.hpp"
#include "norva_ocr/decode_limits.hpp"

namespace norva_ocr::cpu {

namespace {

bool is_png(const uint8_t* d, size_t n) {
  return n > 7 && d[0] == 0x89 && d[1] == 'P' && d[2] == 'N' && d[3] == 'G';
}

}  // namespace

cv::Mat decode_image_bytes(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) return cv::Mat();
  if (is_png(data, length)) return decode::FastPngDecoder::decode(data, length);
  if (length > static_cast<size_t>(INT_MAX)) return cv::Mat();

  // The header decides before OpenCV allocates anything: a few bytes may declare gigapixels.
  detail::HeaderDims dims;
  if (!detail::read_header_dims(data, length, dims)) return cv::Mat();
  if (decode::image_too_large(dims.width, dims.height)) return cv::Mat();

  try {
    const cv::Mat buf(1, static_cast<int>(length), CV_8UC1, const_cast<uint8_t*>(data));
    cv::Mat img = cv::imdecode(buf, cv::IMREAD_COLOR);
    if (img.empty() || decode::image_too_large(img.cols, img.rows)) return cv::Mat();
    return img;
  } catch (const cv::Exception&) {
    return cv::Mat();
  }
}

}  // namespace norva_ocr::cpu
