/*
 * Implements the image and tensor kernels on the host with OpenCV. The preprocessing entry points
 * (resize_normalize, warp_crops and preprocess_region) view an 8-bit BGR image as a matrix and
 * resize, letterbox or warp it into per-object scratch matrices. Each of them ends in
 * write_planes_, which writes normalized planar float tensors. threshold, db_postprocess and
 * argmax work on model outputs that the caller supplies. Bad sizes or null pointers make a method
 * return early, leaving its output as it was.
 */
#include "cpu/host_kernels.hpp"

#include <algorithm>
#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/detection/db_postprocess.hpp"
#include "analysis/recognition/text_crop.hpp"
#include "backend/kernel_refusal.hpp"
#include "backend/norm_presets.hpp"
#include "cpu/host_device.hpp"
#include "cpu/image_decode.hpp"

namespace norva_ocr::cpu {

namespace {

// Fixed input sides for preprocess_region; dst must hold 3 × side × side floats for the chosen
// kind, e.g. 1,920,000 for layout.
constexpr int kLayoutSide = 800;
constexpr int kOrientSide = 224;
constexpr int kOrientShort = 256;
constexpr int kTableSide = 488;

// Returns the box's min/max corner bounds as an upright box, which drops any rotation.
Box axis_aligned(const Box& b) {
  const auto [x0, y0, x1, y1] = box_bounds(b);
  return box_from_bounds(x0, y0, x1, y1);
}

// In 64 bits: a far-off region must not overflow its right or bottom edge.
cv::Rect clip_to_image(const backend::Rect& region, int cols, int rows) {
  const int64_t x0 = std::max<int64_t>(region.x, 0);
  const int64_t y0 = std::max<int64_t>(region.y, 0);
  const int64_t x1 = std::min<int64_t>(int64_t{region.x} + region.width, cols);
  const int64_t y1 = std::min<int64_t>(int64_t{region.y} + region.height, rows);
  if (x1 <= x0 || y1 <= y0) return cv::Rect();
  return cv::Rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                  static_cast<int>(y1 - y0));
}

}  // namespace

backend::KernelCaps HostKernels::caps() const {
  backend::KernelCaps c;
  c.kind = backend::kHost;
  for (int i = 0; i < 14; ++i) c.flags[i] = true;
  c.flags[14] = false;
  c.flags[15] = true;
  c.flags[16] = false;
  return c;
}

backend::ImageView HostKernels::decode_image(const uint8_t* data, size_t length,
                                             backend::DeviceQueue&) {
  // The returned view points into decoded_, so it stays valid only until the next decode_image on
  // this object.
  decoded_ = decode_image_bytes(data, length);
  if (decoded_.empty()) return backend::ImageView{};
  return image_view_from_mat(decoded_);
}

void HostKernels::write_planes_(const cv::Mat& img, float* dst, int plane_h, int plane_w,
                                int copy_w, const backend::NormParams& norm) {
  cv::split(img, channels_);
  // Plane p takes source channel src_of_plane[p]. Order 1 swaps the outer two, so the planes come
  // out R, G, B; any other order keeps B, G, R.
  const int src_of_plane[3] = {norm.order == 1 ? 2 : 0, 1, norm.order == 1 ? 0 : 2};
  const int rows = std::min(img.rows, plane_h);
  // Rows and columns past the image or past copy_w are not written at all; callers that need zeros
  // there must clear dst first, as warp_crops does.
  const int cols = std::min({plane_w, copy_w, img.cols});
  if (rows <= 0 || cols <= 0) return;
  for (int p = 0; p < 3; ++p) {
    // convertTo computes pixel*alpha + beta, i.e. (pixel*inv_scale - mean)*inv_std. With inv_scale
    // 1/255, mean 0.5 and inv_std 2, pixel 255 becomes 1.0 and pixel 0 becomes -1.0.
    const double alpha = static_cast<double>(norm.inv_scale) * norm.inv_std[p];
    const double beta = -static_cast<double>(norm.mean[p]) * norm.inv_std[p];
    channels_[src_of_plane[p]].convertTo(plane_, CV_32F, alpha, beta);
    float* base = dst + static_cast<size_t>(p) * plane_h * plane_w;
    for (int r = 0; r < rows; ++r)
      std::memcpy(base + static_cast<size_t>(r) * plane_w, plane_.ptr<float>(r),
                  static_cast<size_t>(cols) * sizeof(float));
  }
}

void HostKernels::letterbox_(const cv::Mat& img, int width, int height, cv::Mat& out) {
  // The scale fits the image inside both sides. A 500-row, 1000-column image going into 800x800
  // gets s = min(1.6, 0.8) = 0.8 and becomes 400 rows by 800 columns, with 400 zero rows added at
  // the bottom.
  const double s = std::min(static_cast<double>(height) / img.rows,
                            static_cast<double>(width) / img.cols);
  const int new_cols = std::max(1, static_cast<int>(s * img.cols));
  const int new_rows = std::max(1, static_cast<int>(s * img.rows));
  cv::resize(img, resized_, cv::Size(new_cols, new_rows), 0, 0, cv::INTER_LINEAR);
  cv::copyMakeBorder(resized_, out, 0, std::max(0, height - new_rows), 0,
                     std::max(0, width - new_cols), cv::BORDER_CONSTANT, cv::Scalar::all(0));
}

void HostKernels::resize_normalize(const backend::ImageView& src, float* dst, int width,
                                   int height, const backend::NormParams& norm,
                                   backend::DeviceQueue&) {
  const cv::Mat img = mat_from_view(src);
  if (width <= 0 || height <= 0 || img.empty() || dst == nullptr) return;
  if (norm.letterbox) {
    letterbox_(img, width, height, padded_);
    write_planes_(padded_, dst, height, width, width, norm);
    return;
  }
  // Without letterboxing, the image is stretched to width x height and its aspect ratio is
  // ignored.
  cv::resize(img, resized_, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
  write_planes_(resized_, dst, height, width, width, norm);
}

void HostKernels::warp_crops(const backend::ImageView& src, const float* matrices,
                             const int* widths, float* dst, int count, int height, int width,
                             const backend::NormParams& norm, backend::DeviceQueue&) {
  if (dst == nullptr || count <= 0 || height <= 0 || width <= 0) return;
  const cv::Mat img = mat_from_view(src);
  // dst holds count consecutive crops, each three planes of height x width; matrices holds nine
  // floats per crop.
  const size_t crop_floats = static_cast<size_t>(height) * width * 3;
  for (int i = 0; i < count; ++i) {
    float* out = dst + static_cast<size_t>(i) * crop_floats;
    // Cleared first, so columns past the crop's width, and crops skipped below, read as zero.
    std::fill(out, out + crop_floats, 0.0f);
    // A width above the tensor width is cut to it; a zero or negative width leaves the crop all
    // zero.
    const int w = std::min(widths[i], width);
    if (img.empty() || w <= 0) continue;
    recognition::CropGeometry geom;
    std::copy_n(matrices + static_cast<size_t>(i) * 9, 9, geom.m);
    geom.width = w;
    // Only the crop's own region of the page is warped, whatever the page's size.
    recognition::warp_crop(img, geom, height, warped_);
    write_planes_(warped_, out, height, width, w, norm);
  }
}

void HostKernels::threshold(const float* prob, uint8_t* mask, int width, int height, int count,
                            float thresh, backend::DeviceQueue&) {
  if (prob == nullptr || mask == nullptr || width <= 0 || height <= 0 || count <= 0) return;
  const size_t n = static_cast<size_t>(width) * height * count;
  // The test is strictly greater, so a probability equal to thresh maps to 0. All count maps are
  // treated as one contiguous array.
  for (size_t i = 0; i < n; ++i) mask[i] = prob[i] > thresh ? 255 : 0;
}

std::vector<Box> HostKernels::db_postprocess(const float* prob, const uint8_t* bitmap, int width,
                                             int height, const backend::DbPostParams& params,
                                             backend::DeviceQueue&) {
  constexpr const char* kOp = "HostKernels::db_postprocess";
  // Unsupported parameters end the call with no boxes before any input is looked at.
  if (!backend::db_post_params_supported(kOp, params)) return {};
  if (prob == nullptr || bitmap == nullptr || width <= 0 || height <= 0) return {};

  const cv::Mat prob_map(height, width, CV_32F, const_cast<float*>(prob));
  // Contour finding works on a copy, so the caller's bitmap is left as it was.
  cv::Mat(height, width, CV_8U, const_cast<uint8_t*>(bitmap)).copyTo(bitmap_);
  std::vector<Box> boxes = detection::extract_boxes_from_bitmap(
      prob_map, bitmap_, height, width, height, width, params.box_thresh, params.unclip_ratio,
      params.min_size, params.min_size_after, score_points_, score_mask_, contours_, hierarchy_);
  // Without oriented output, each box is replaced by its upright bounds.
  if (!params.oriented)
    for (Box& b : boxes) b = axis_aligned(b);
  return boxes;
}

void HostKernels::argmax(const float* logits, int* indices, float* values, int a, int b,
                         int classes, backend::DeviceQueue&) {
  if (logits == nullptr || indices == nullptr || values == nullptr || a <= 0 || b <= 0) return;
  // There are a x b rows of classes logits each; e.g. row {0.2, 0.7, 0.7} gives index 1 and value
  // 0.7.
  const size_t rows = static_cast<size_t>(a) * b;
  for (size_t r = 0; r < rows; ++r) {
    if (classes < 1) {  // no values to read
      indices[r] = 0;
      values[r] = 0.0f;
      continue;
    }
    const float* row = logits + r * static_cast<size_t>(classes);
    int best = 0;
    for (int c = 1; c < classes; ++c)
      if (row[c] > row[best]) best = c;  // the first maximum wins
    indices[r] = best;
    values[r] = row[best];
  }
}

void HostKernels::preprocess_region(const backend::ImageView& src, const backend::Rect& region,
                                    backend::PreprocKind kind, float* dst,
                                    backend::DeviceQueue&) {
  const cv::Mat img = mat_from_view(src);
  if (img.empty() || dst == nullptr) return;
  // The part of the region inside the image; a region reaching past the top-left edge is
  // cut there rather than shifted.
  const cv::Rect r = clip_to_image(region, img.cols, img.rows);
  // Nothing is written when the region misses the image entirely.
  if (r.width < 1 || r.height < 1) return;
  const cv::Mat crop = img(r);

  // Kinds not listed below leave dst untouched.
  switch (kind) {
    case backend::kPreprocLayout: {
      backend::NormParams n;
      n.inv_scale = 1.0f / 255.0f;
      // The layout input is stretched to a square, not letterboxed.
      cv::resize(crop, resized_, cv::Size(kLayoutSide, kLayoutSide), 0, 0, cv::INTER_LINEAR);
      write_planes_(resized_, dst, kLayoutSide, kLayoutSide, kLayoutSide, n);
      return;
    }
    case backend::kPreprocOrientation: {
      // The short side is scaled to 256, then the centre 224 square is taken. A 512-row,
      // 1024-column crop becomes 256x512, and the window starts at column 144, row 16.
      const double s = static_cast<double>(kOrientShort) / std::min(crop.rows, crop.cols);
      cv::resize(crop, resized_, cv::Size(), s, s, cv::INTER_LINEAR);
      const int ox = std::max(0, (resized_.cols - kOrientSide) / 2);
      const int oy = std::max(0, (resized_.rows - kOrientSide) / 2);
      const cv::Rect win(ox, oy, std::min(resized_.cols - ox, kOrientSide),
                         std::min(resized_.rows - oy, kOrientSide));
      cv::resize(resized_(win), window_, cv::Size(kOrientSide, kOrientSide), 0, 0,
                 cv::INTER_LINEAR);
      write_planes_(window_, dst, kOrientSide, kOrientSide, kOrientSide, backend::imagenet_norm(0));
      return;
    }
    case backend::kPreprocTable:
    case backend::kPreprocTableRgb:
      // Both table kinds letterbox to 488x488; only the normalization preset differs, with the RGB
      // kind passing 1 to imagenet_norm.
      letterbox_(crop, kTableSide, kTableSide, padded_);
      write_planes_(padded_, dst, kTableSide, kTableSide, kTableSide,
                    backend::imagenet_norm(kind == backend::kPreprocTableRgb ? 1 : 0));
      return;
  }
}

}  // namespace norva_ocr::cpu
