#include "analysis/classification/ort_doc_orientation.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "analysis/classification/score_rows.hpp"

namespace norva_ocr::classification {

namespace {

constexpr int kAngles[4] = {0, 90, 180, 270};
constexpr float kMargin = 0.25f;
const std::vector<int64_t> kInputShape{1, 3, kOrientationSide, kOrientationSide};
// Planes R, G, B; the page is B, G, R.
constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};

using Lut = std::array<float, 256>;

// The page pixels that bilinear sampling of the window starting at source (sx0, sy0) with
// steps (fx, fy) reads, one pixel of margin on each side, clipped to the page.
cv::Rect source_region(double sx0, double sy0, double fx, double fy, int cols, int rows) {
  const double last = kOrientationSide - 1;
  const int x0 = std::max(0, static_cast<int>(std::floor(sx0)) - 1);
  const int y0 = std::max(0, static_cast<int>(std::floor(sy0)) - 1);
  const int x1 = std::min(cols - 1, static_cast<int>(std::ceil(sx0 + last * fx)) + 1);
  const int y1 = std::min(rows - 1, static_cast<int>(std::ceil(sy0 + last * fy)) + 1);
  return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

const std::array<Lut, 3>& plane_luts() {
  static const std::array<Lut, 3> luts = [] {
    std::array<Lut, 3> t{};
    for (size_t p = 0; p < 3; ++p)
      for (int v = 0; v < 256; ++v) t[p][static_cast<size_t>(v)] = (static_cast<float>(v) / 255.0f - kMean[p]) / kStd[p];
    return t;
  }();
  return luts;
}

}  // namespace

namespace detail {

void orientation_input(const cv::Mat& page, std::vector<float>& planes, cv::Mat& window) {
  // The page scaled so its shorter side is 256, then the centred 224 x 224 window of it.
  const double scale = static_cast<double>(kOrientationShortSide) / std::min(page.rows, page.cols);
  const double resized_cols = std::round(scale * page.cols);
  const double resized_rows = std::round(scale * page.rows);
  const int64_t x0 = (static_cast<int64_t>(resized_cols) - kOrientationSide) / 2;
  const int64_t y0 = (static_cast<int64_t>(resized_rows) - kOrientationSide) / 2;
  // A bilinear resize reads destination pixel x at source (x + 0.5) * fx - 0.5; only the
  // source region under the window (plus the interpolation taps) is touched.
  const double fx = page.cols / resized_cols;
  const double fy = page.rows / resized_rows;
  const double sx0 = (static_cast<double>(x0) + 0.5) * fx - 0.5;
  const double sy0 = (static_cast<double>(y0) + 0.5) * fy - 0.5;
  const cv::Rect region = source_region(sx0, sy0, fx, fy, page.cols, page.rows);
  const cv::Mat src = page(region);
  if (src.cols < SHRT_MAX && src.rows < SHRT_MAX) {
    const cv::Matx23d map(fx, 0, sx0 - region.x, 0, fy, sy0 - region.y);
    cv::warpAffine(src, window, map, cv::Size(kOrientationSide, kOrientationSide),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
  } else {
    // Past the remap limit (a window over more than 32767 source pixels): resize the region.
    cv::resize(src, window, cv::Size(kOrientationSide, kOrientationSide), 0, 0, cv::INTER_LINEAR);
  }

  const size_t plane = static_cast<size_t>(kOrientationSide) * kOrientationSide;
  planes.resize(3 * plane);
  const auto& luts = plane_luts();
  for (int y = 0; y < kOrientationSide; ++y) {
    const uint8_t* px = window.ptr<uint8_t>(y);
    const size_t row = static_cast<size_t>(y) * kOrientationSide;
    for (int x = 0; x < kOrientationSide; ++x, px += 3) {
      planes[row + static_cast<size_t>(x)] = luts[0][px[2]];
      planes[plane + row + static_cast<size_t>(x)] = luts[1][px[1]];
      planes[2 * plane + row + static_cast<size_t>(x)] = luts[2][px[0]];
    }
  }
}

int orientation_from_scores(const float* scores, size_t count) {
  if (scores == nullptr || count < 4) return 0;
  int best = 0;
  for (int i = 1; i < 4; ++i)
    if (scores[i] > scores[best]) best = i;
  if (best == 0) return 0;
  float second = 0.0f;
  for (int i = 0; i < 4; ++i)
    if (i != best) second = std::max(second, scores[i]);
  return scores[best] - second >= kMargin ? kAngles[best] : 0;
}

}  // namespace detail

OrtDocOrientation::OrtDocOrientation() = default;
OrtDocOrientation::~OrtDocOrientation() = default;
OrtDocOrientation::OrtDocOrientation(OrtDocOrientation&&) noexcept = default;
OrtDocOrientation& OrtDocOrientation::operator=(OrtDocOrientation&&) noexcept = default;

bool OrtDocOrientation::load_model(const std::string& path) {
  engine_ = engine::make_stage_engine(path, use_ep, ep);
  if (engine_->load() && gives_score_rows(*engine_, kInputShape, kOrientationClasses, kOrientationRefusal))
    return true;
  engine_.reset();
  return false;
}

int OrtDocOrientation::detect(const cv::Mat& page) {
  if (!engine_ || page.empty() || page.type() != CV_8UC3) return 0;
  detail::orientation_input(page, planes_, window_);
  const engine::OrtOutput out = engine_->infer(planes_.data(), kInputShape);
  return detail::orientation_from_scores(out.data.data(), out.data.size());
}

}  // namespace norva_ocr::classification
