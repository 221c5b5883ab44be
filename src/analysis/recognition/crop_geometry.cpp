/*
 * Turns a four-corner text box into a fixed-height crop. text_aspect measures the box's length
 * along its text over its thickness, and the width functions scale that ratio by the model height.
 * box_crop_geometry orders the corners so that the crop's top-left lands where the text starts,
 * then quad_homography solves for the matrix that maps crop pixels to page pixels. A box counts as
 * vertical when its left edge is at least 1.5 times its top edge; its crop then starts at corner
 * 3.
 */
#include "analysis/recognition/crop_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace norva_ocr::recognition {

namespace {

constexpr float kVerticalRatio = 1.5f;
constexpr float kMaxCropWidth = 4000.0f;
constexpr int kMinCropWidth = 32;
constexpr double kMinPivot = 1e-12;

}  // namespace

float edge_length(const Point& a, const Point& b) {
  const float dx = static_cast<float>(b[0]) - static_cast<float>(a[0]);
  const float dy = static_cast<float>(b[1]) - static_cast<float>(a[1]);
  return std::sqrt(dx * dx + dy * dy);
}

float text_aspect(const Box& box) {
  const float top = edge_length(box[0], box[1]);
  const float left = edge_length(box[0], box[3]);
  // A top edge of 20 and a left edge of 100 give 100 >= 30, so the box is vertical with an aspect
  // of 100 / 20 = 5. A top edge of 200 and a left edge of 40 stay horizontal, also with an aspect
  // of 5.
  const bool vertical = left >= kVerticalRatio * top;
  const float along = vertical ? left : top;
  const float across = vertical ? top : left;
  return across > 0.0f ? along / across : 0.0f;
}

int box_crop_width(const Box& box, int height) {
  const float ratio = text_aspect(box);
  // Clamped while still floating point: a degenerate box can give a ratio far beyond int range.
  const float width = std::clamp(std::ceil(ratio * static_cast<float>(height)), 1.0f, kMaxCropWidth);
  // A ratio of 5 at height 48 gives 240 columns. A ratio of 0.2 gives ceil(9.6) = 10, raised to
  // 32. A box with no height has ratio 0, which clamps to 1 and is then raised to 32.
  return std::max(static_cast<int>(width), kMinCropWidth);
}

CropGeometry line_crop_geometry(const Box& box, int height, int max_width) {
  const float ratio = text_aspect(box);
  // Clamped while still floating point: a sliver of a box gives a ratio far beyond int range.
  const float w = std::clamp(std::ceil(ratio * static_cast<float>(height)), 1.0f,
                             static_cast<float>(std::max(max_width, 1)));
  return box_crop_geometry(box, height, static_cast<int>(w));
}

CropGeometry box_crop_geometry(const Box& box, int height, int width) {
  CropGeometry g;
  g.vertical = edge_length(box[0], box[3]) >= kVerticalRatio * edge_length(box[0], box[1]);
  g.width = std::max(width, 1);
  const float w = static_cast<float>(g.width);
  const float h = static_cast<float>(height);
  const float dst[8] = {0, 0, w, 0, w, h, 0, h};
  // A vertical box maps the crop's corners onto box corners 3, 0, 1, 2, so the crop's top-left is
  // corner 3. A horizontal box keeps the order 0, 1, 2, 3.
  const size_t order[4] = {g.vertical ? 3u : 0u, g.vertical ? 0u : 1u, g.vertical ? 1u : 2u, g.vertical ? 2u : 3u};
  float src[8];
  for (size_t i = 0; i < 4; ++i) {
    src[2 * i] = static_cast<float>(box[order[i]][0]);
    src[2 * i + 1] = static_cast<float>(box[order[i]][1]);
  }
  quad_homography(dst, src, g);
  return g;
}

void quad_homography(const float dst[8], const float src[8], CropGeometry& out) {
  // Augmented 8 x 9 system A h = b for the eight unknowns of the matrix (h8 = 1).
  double a[8][9];
  for (int i = 0; i < 4; ++i) {
    const double x = dst[2 * i], y = dst[2 * i + 1];
    const double u = src[2 * i], v = src[2 * i + 1];
    // Each corner pair gives two linear equations: u = (h0 x + h1 y + h2) / (h6 x + h7 y + 1) is
    // multiplied out, and likewise for v.
    const double row_u[9] = {x, y, 1, 0, 0, 0, -x * u, -y * u, u};
    const double row_v[9] = {0, 0, 0, x, y, 1, -x * v, -y * v, v};
    std::copy(row_u, row_u + 9, a[i]);
    std::copy(row_v, row_v + 9, a[4 + i]);
  }
  // Gauss-Jordan elimination with partial pivoting. For each column, the row with the largest
  // magnitude is swapped up, normalised, and eliminated from every other row, which leaves the
  // identity in the first eight columns.
  for (int k = 0; k < 8; ++k) {
    int best = k;
    for (int r = k + 1; r < 8; ++r)
      if (std::fabs(a[r][k]) > std::fabs(a[best][k])) best = r;
    if (best != k) std::swap(a[best], a[k]);
    double pivot = a[k][k];
    // A collinear quad makes the system singular; a tiny pivot keeps the result finite.
    if (std::fabs(pivot) < kMinPivot) pivot = pivot < 0.0 ? -kMinPivot : kMinPivot;
    for (int c = 0; c < 9; ++c) a[k][c] /= pivot;
    for (int r = 0; r < 8; ++r) {
      if (r == k || a[r][k] == 0.0) continue;
      const double f = a[r][k];
      for (int c = 0; c < 9; ++c) a[r][c] -= f * a[k][c];
    }
  }
  // Column 8 now holds h0..h7 in order, and h8 is fixed at 1.
  for (int i = 0; i < 8; ++i) out.m[i] = static_cast<float>(a[i][8]);
  out.m[8] = 1.0f;
}

}  // namespace norva_ocr::recognition
