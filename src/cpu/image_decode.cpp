#include "cpu/image_decode.hpp"

#include <climits>

#include <opencv2/imgcodecs.hpp>

#include "decode/fast_png_decoder.hpp"
#include "decode/image_header.hpp"
#include "decode/tiff_decoder.hpp"
#include "decode/webp_decoder.hpp"
#include "norva_ocr/decode_limits.hpp"
#include "norva_ocr/log_ratelimit.hpp"

namespace norva_ocr::cpu {

namespace {

// For JPEG and BMP only. OpenCV picks a reader by trying each one's signature in a fixed
// order, and the readers ahead of these two (BMP first, then HDR "#?") cannot claim bytes
// that begin FF D8 FF or "BM"; the reader that claims the bytes is the only one that runs.
cv::Mat opencv_decode(const uint8_t* data, size_t length) {
  if (length > static_cast<size_t>(INT_MAX)) return {};
  try {
    const cv::Mat buf(1, static_cast<int>(length), CV_8UC1, const_cast<uint8_t*>(data));
    return cv::imdecode(buf, cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    return {};
  }
}

cv::Mat refuse_unsupported(decode::ImageFormat format) {
  static log::RateLimitSlot slot;
  log::log_limited(slot, NORVA_LOG_SITE, log::kWarn,
                   "image format is not supported by the host decoder; page REFUSED", "format",
                   decode::image_format_name(format));
  return {};
}

}  // namespace

cv::Mat decode_image_bytes(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) return {};
  decode::ImageHeader header;
  if (!decode::read_image_header(data, length, header)) return {};
  if (decode::image_too_large(header.width, header.height)) return {};

  cv::Mat img;
  switch (header.format) {
    case decode::ImageFormat::kPng: img = decode::FastPngDecoder::decode(data, length); break;
    case decode::ImageFormat::kJpeg:
    case decode::ImageFormat::kBmp: img = opencv_decode(data, length); break;
    case decode::ImageFormat::kTiff: img = decode::TiffDecoder::decode(data, length); break;
    case decode::ImageFormat::kWebp: img = decode::WebpDecoder::decode(data, length); break;
    case decode::ImageFormat::kGif:
    case decode::ImageFormat::kUnknown: return refuse_unsupported(header.format);
  }
  // JPEG orientation tags may turn the page: the limits hold for the decoded size too.
  if (img.empty() || decode::image_too_large(img.cols, img.rows)) return {};
  return img;
}

}  // namespace norva_ocr::cpu
