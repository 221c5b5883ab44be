#include "analysis/recognition/text_crop.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <utility>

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

// OpenCV's remap, behind every warp, takes sources and destinations below this many pixels a
// side.
constexpr int kRemapLimit = SHRT_MAX;
// Page pixels kept around the sampled points: the bilinear taps and the rounding of the map.
constexpr double kSourceMargin = 2.0;

// Page position of crop pixel (x, y) under `m`.
cv::Point2d map_point(const double m[9], double x, double y) {
  const double den = m[6] * x + m[7] * y + m[8];
  return {(m[0] * x + m[1] * y + m[2]) / den, (m[3] * x + m[4] * y + m[5]) / den};
}

// Clamped to 0..last before the conversion: corners near or past the int32 limits, or a
// vanishing denominator, are out of int range.
int page_index(double v, int last) {
  if (!(v == v)) return 0;
  return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(last)));
}

// The page region the crop pixels of `part` sample: the bounds of its corner pixels mapped onto
// the page, widened by the margin and kept on the page. A single pixel's region is the margin
// around one point, so halving a part always ends with regions the remap takes.
cv::Rect source_region(const cv::Mat& page, const double m[9], const cv::Rect& part) {
  double min_x = HUGE_VAL, max_x = -HUGE_VAL, min_y = HUGE_VAL, max_y = -HUGE_VAL;
  for (const int x : {part.x, part.x + part.width - 1})
    for (const int y : {part.y, part.y + part.height - 1}) {
      const cv::Point2d p = map_point(m, x, y);
      min_x = std::min(min_x, p.x);
      max_x = std::max(max_x, p.x);
      min_y = std::min(min_y, p.y);
      max_y = std::max(max_y, p.y);
    }
  int x0 = page_index(std::floor(min_x) - kSourceMargin, page.cols - 1);
  int x1 = page_index(std::ceil(max_x) + kSourceMargin, page.cols - 1);
  int y0 = page_index(std::floor(min_y) - kSourceMargin, page.rows - 1);
  int y1 = page_index(std::ceil(max_y) + kSourceMargin, page.rows - 1);
  // No corner maps to a number when the matrix has no finite point there.
  if (x1 < x0) std::swap(x0, x1);
  if (y1 < y0) std::swap(y0, y1);
  return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// How far apart on the page the two ends of `part` lie, along crop x or along crop y.
double page_span(const double m[9], const cv::Rect& part, bool along_x) {
  const cv::Point2d a = map_point(m, part.x, part.y);
  const cv::Point2d b =
      along_x ? map_point(m, part.x + part.width - 1, part.y) : map_point(m, part.x, part.y + part.height - 1);
  const double span = std::max(std::fabs(b.x - a.x), std::fabs(b.y - a.y));
  return span == span ? span : HUGE_VAL;
}

// Warps the crop pixels of `part` into the same pixels of `warped`, from the page region they
// sample only, so a page tens of thousands of pixels across costs nothing here. A part whose
// region the remap refuses is halved across the crop direction that moves further on the page.
void warp_part(const cv::Mat& page, const double m[9], const cv::Rect& part, cv::Mat& warped) {
  const cv::Rect region = source_region(page, m, part);
  const bool fits = region.width < kRemapLimit && region.height < kRemapLimit;
  if (!fits && (part.width > 1 || part.height > 1)) {
    const bool along_x =
        part.height == 1 || (part.width > 1 && page_span(m, part, true) >= page_span(m, part, false));
    cv::Rect first = part, second = part;
    if (along_x) {
      first.width = part.width / 2;
      second.x += first.width;
      second.width -= first.width;
    } else {
      first.height = part.height / 2;
      second.y += first.height;
      second.height -= first.height;
    }
    warp_part(page, m, first, warped);
    warp_part(page, m, second, warped);
    return;
  }
  // `m` from the part's own pixels to the region's.
  double local[9];
  for (int i = 0; i < 9; ++i) local[i] = m[i];
  for (int r = 0; r < 3; ++r) local[3 * r + 2] += local[3 * r] * part.x + local[3 * r + 1] * part.y;
  for (int i = 0; i < 3; ++i) {
    local[i] -= region.x * local[6 + i];
    local[3 + i] -= region.y * local[6 + i];
  }
  cv::Mat out = warped(part);
  cv::warpPerspective(page(region), out, cv::Mat(3, 3, CV_64FC1, local), part.size(),
                      cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
}

}  // namespace

void warp_crop(const cv::Mat& page, const CropGeometry& geom, int height, cv::Mat& warped) {
  const int width = std::max(geom.width, 1);
  if (page.empty()) {
    warped.create(height, width, CV_8UC3);
    warped.setTo(cv::Scalar::all(0));
    return;
  }
  // Each part warps into its own pixels of the crop, which must therefore exist already.
  warped.create(height, width, page.type());
  double m[9];
  for (int i = 0; i < 9; ++i) m[i] = geom.m[i];
  warp_part(page, m, cv::Rect(0, 0, width, height), warped);
}

int warp_text_crop(const cv::Mat& page, const Box& box, int height, int max_width, cv::Mat& warped) {
  const CropGeometry geom = line_crop_geometry(box, height, max_width);
  warp_crop(page, geom, height, warped);
  return geom.width;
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
