#include "analysis/recognition/text_crop.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "analysis/recognition/crop_geometry.hpp"

namespace norva_ocr::recognition {

namespace {

// value = byte x 2/255 - 1, formed in double like a float conversion of the crop would be.
const std::array<float, 256>& byte_to_unit() {
  static const std::array<float, 256> lut = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) t[static_cast<size_t>(i)] = static_cast<float>(i * (2.0 / 255.0) - 1.0);
    return t;
  }();
  return lut;
}

}  // namespace

int warp_text_crop(const cv::Mat& page, const Box& box, int height, int max_width, cv::Mat& warped) {
  const float left = edge_length(box[0], box[3]);
  const float top = edge_length(box[0], box[1]);
  const bool vertical = left >= 1.5f * top;
  const std::array<int, 4> order = vertical ? std::array<int, 4>{3, 0, 1, 2} : std::array<int, 4>{0, 1, 2, 3};
  const float along = vertical ? left : top;
  const float across = vertical ? top : left;
  const float ratio = across > 0.0f ? along / across : 0.0f;
  // Clamped while still floating point: a thin box far across the page gives a ratio beyond
  // the int range.
  const int width = static_cast<int>(
      std::clamp(std::ceil(static_cast<float>(height) * ratio), 1.0f, static_cast<float>(std::max(1, max_width))));

  if (page.empty()) {
    warped.create(height, width, CV_8UC3);
    warped.setTo(cv::Scalar::all(0));
    return width;
  }

  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float dst[8] = {0, 0, w, 0, w, h, 0, h};
  float src[8];
  for (int i = 0; i < 4; ++i) {
    src[2 * i] = static_cast<float>(box[static_cast<size_t>(order[static_cast<size_t>(i)])][0]);
    src[2 * i + 1] = static_cast<float>(box[static_cast<size_t>(order[static_cast<size_t>(i)])][1]);
  }
  CropGeometry geom;
  quad_homography(dst, src, geom);

  // Warp from the box's neighbourhood only: the remap behind the warp refuses sources of
  // 32767 pixels or more across, which a wide page reaches.
  float min_x = src[0], max_x = src[0], min_y = src[1], max_y = src[1];
  for (int i = 1; i < 4; ++i) {
    min_x = std::min(min_x, src[2 * i]);
    max_x = std::max(max_x, src[2 * i]);
    min_y = std::min(min_y, src[2 * i + 1]);
    max_y = std::max(max_y, src[2 * i + 1]);
  }
  // Clamped to the page before the conversion: corners near the int32 limits are out of int
  // range once widened by the margin (or rounded to float32).
  const auto to_index = [](float v, int last) {
    return static_cast<int>(std::clamp(v, 0.0f, static_cast<float>(last)));
  };
  const int x0 = to_index(std::floor(min_x) - 2.0f, page.cols - 1);
  const int x1 = to_index(std::ceil(max_x) + 2.0f, page.cols - 1);
  const int y0 = to_index(std::floor(min_y) - 2.0f, page.rows - 1);
  const int y1 = to_index(std::ceil(max_y) + 2.0f, page.rows - 1);
  double m[9];
  for (int i = 0; i < 9; ++i) m[i] = geom.m[i];
  for (int i = 0; i < 3; ++i) {
    m[i] -= x0 * m[6 + i];
    m[3 + i] -= y0 * m[6 + i];
  }
  const cv::Mat map(3, 3, CV_64FC1, m);
  cv::warpPerspective(page(cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1)), warped, map, cv::Size(width, height),
                      cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
  return width;
}

void crop_to_planes(const cv::Mat& warped, int stride, float* out) {
  const auto& lut = byte_to_unit();
  const size_t plane = static_cast<size_t>(warped.rows) * static_cast<size_t>(stride);
  float* r_plane = out;
  float* g_plane = out + plane;
  float* b_plane = out + 2 * plane;
  for (int y = 0; y < warped.rows; ++y) {
    const uint8_t* px = warped.ptr<uint8_t>(y);
    const size_t row = static_cast<size_t>(y) * static_cast<size_t>(stride);
    for (int x = 0; x < warped.cols; ++x, px += 3) {
      b_plane[row + static_cast<size_t>(x)] = lut[px[0]];
      g_plane[row + static_cast<size_t>(x)] = lut[px[1]];
      r_plane[row + static_cast<size_t>(x)] = lut[px[2]];
    }
  }
}

}  // namespace norva_ocr::recognition
