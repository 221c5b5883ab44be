/*
 * Decodes a WebP file into an 8-bit BGR matrix. libwebp's feature probe checks the header, the
 * size limits and the animation flag first; the matrix is then allocated at that size, and libwebp
 * decodes straight into its rows.
 */
#include "decode/webp_decoder.hpp"

#include <webp/decode.h>

#include "norva_ocr/decode_limits.hpp"

namespace norva_ocr::decode {

cv::Mat WebpDecoder::decode(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) return {};
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, length, &features) != VP8_STATUS_OK || features.has_animation ||
      features.width <= 0 || features.height <= 0 ||
      image_too_large(features.width, features.height))
    return {};
  try {
    cv::Mat out(features.height, features.width, CV_8UC3);
    // The buffer size is the row stride times the rows, and the stride is passed as well, so
    // libwebp writes each row at its place in the matrix and checks that the output fits in this
    // size.
    const size_t size = out.step[0] * static_cast<size_t>(out.rows);
    if (WebPDecodeBGRInto(data, length, out.data, size, static_cast<int>(out.step[0])) == nullptr)
      return {};
    return out;
  } catch (...) {
    return {};
  }
}

}  // namespace norva_ocr::decode
