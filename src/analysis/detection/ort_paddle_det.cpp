/*
 * Runs a DB text detector through an ORT stage engine. load_model resolves the resize and DB
 * parameters against the DET_ variables, builds the engine, and keys the settings. run scales the
 * page to sides that are multiples of 32, normalises it into a 1x3xHxW float tensor, infers, and
 * decodes the probability map into boxes in page pixels. run keeps its scratch buffers on the
 * object and reuses them page after page, and it records the input scale, the limit that shrank
 * the page and whether the page was dropped.
 */
#include "analysis/detection/ort_paddle_det.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "analysis/detection/db_postprocess.hpp"
#include "norva_ocr/env.hpp"
#include "norva_ocr/log.hpp"
#include "norva_ocr/log_ratelimit.hpp"
#include "norva_ocr/prof.hpp"

namespace norva_ocr::detection {

namespace {

constexpr int kAlign = 32;  // the detector downsamples 32x
constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};
// Shortest rectangle side a raw contour needs before scoring; the next value is the same limit for
// the grown contour after unclip.
constexpr float kMinBoxSize = 3.0f;
constexpr float kMinBoxSizeAfterUnclip = 5.0f;

// The nearest multiple of 32 (halves away from zero), at least 32 and at most the largest
// multiple of 32 an int holds: any side or setting converts without overflow.
int64_t align_side(double side) {
  // 67108863 blocks; times 32 that is 2147483616, the largest multiple of 32 in int32.
  constexpr double kMaxBlocks = static_cast<double>(INT32_MAX / kAlign);
  // Nearest block count: 700 gives 21.875, so 22 blocks and 704; 15 rounds to 0 and is raised to
  // 32 below.
  const double blocks = std::round(side / kAlign);
  if (!(blocks >= 1.0)) return kAlign;  // also NaN
  return static_cast<int64_t>(std::min(blocks, kMaxBlocks)) * kAlign;
}

bool fused_preprocessing() {
  // Read once per process; later changes to NORVA_DET_FUSED_PRE have no effect.
  static const bool fused = env::flag_is_one("NORVA_DET_FUSED_PRE");
  return fused;
}

// Some providers ignore the dynamic input shape; said once per process.
std::atomic<bool> g_geometry_noted{false};

}  // namespace

namespace detail {

namespace {

// The input size before the cap: the limit rule's scale, each side aligned.
std::pair<int64_t, int64_t> det_ruled_size(int rows, int cols, const DetResizeParams& params) {
  float scale = 1.0f;
  const float side = static_cast<float>(params.limit_side_len);
  // A "max" rule only shrinks a page whose longer side exceeds the side length, and a "min" rule
  // only enlarges one whose shorter side falls below it; otherwise the scale stays 1.
  if (limit_is_max(params.limit_type)) {
    const int longer = std::max(rows, cols);
    if (longer > params.limit_side_len) scale = side / static_cast<float>(longer);
  } else {
    const int shorter = std::min(rows, cols);
    if (shorter < params.limit_side_len) scale = side / static_cast<float>(shorter);
  }
  // Each side is aligned on its own, so the aspect ratio is only approximate: 1000 x 3000 under
  // "min" 64 becomes 992 x 3008.
  return {align_side(static_cast<double>(static_cast<float>(rows) * scale)),
          align_side(static_cast<double>(static_cast<float>(cols) * scale))};
}

}  // namespace

cv::Size det_target_size(int rows, int cols, const DetResizeParams& params) {
  auto [h, w] = det_ruled_size(rows, cols, params);
  const int64_t larger = std::max(h, w);
  // Both sides are scaled by one ratio and aligned again: 992 x 3008 under a cap of 1280 gives a
  // ratio of 0.4255, so 422.1 becomes 416 and 3008 becomes 1280, and the result is Size(1280,
  // 416), width first.
  if (larger > params.max_side_limit) {
    const double ratio = static_cast<double>(params.max_side_limit) / static_cast<double>(larger);
    h = align_side(static_cast<double>(h) * ratio);
    w = align_side(static_cast<double>(w) * ratio);
  }
  return {static_cast<int>(w), static_cast<int>(h)};
}

ShrinkLimit det_shrink_limit(int rows, int cols, const DetResizeParams& params, const DetLimitSettings& settings) {
  const auto [h, w] = det_ruled_size(rows, cols, params);
  // The cap is checked first: when it binds, raising the side length alone would not enlarge the
  // input.
  if (std::max(h, w) > params.max_side_limit) return {settings.cap, params.max_side_limit};
  // Under "max" a page longer than the side length was shrunk by the rule itself; a "min" rule
  // never shrinks a page.
  if (limit_is_max(params.limit_type) && std::max(rows, cols) > params.limit_side_len)
    return {settings.side, params.limit_side_len};
  return {};
}

std::string det_batch_key(const std::string& path, const DetResizeParams& resize,
                          const DbParams& db, const backend::EpConfig* ep) {
  // Floats by their bits: the key must tell apart values that print alike.
  const auto bits = [](float v) { return std::to_string(std::bit_cast<uint32_t>(v)); };
  std::string key = path;
  // The key records the rule that limit_is_max selects, so any two texts that select the same rule
  // give the same key.
  key += '\n' + std::string(limit_is_max(resize.limit_type) ? "max" : "min") + ' ' +
         std::to_string(resize.limit_side_len) + ' ' + std::to_string(resize.max_side_limit) +
         ' ' + bits(db.thresh) + ' ' + bits(db.box_thresh) + ' ' + bits(db.unclip_ratio);
  if (ep != nullptr)
    key += '\n' + ep->provider + '\n' + ep->device + '\n' + std::to_string(ep->device_id) +
           (ep->fp16 ? " fp16" : " fp32");
  return key;
}

void normalize_det_planes(const cv::Mat& resized, float* planes, bool fused,
                          std::vector<cv::Mat>& channel_scratch) {
  const int h = resized.rows;
  const int w = resized.cols;
  const size_t plane = static_cast<size_t>(h) * static_cast<size_t>(w);
  // convertTo writes straight into the tensor, because `out` wraps the plane's memory; alpha
  // 1/(255·std) and beta −mean/std equal (v/255 − mean)/std, the formula of the table path.
  if (fused) {
    cv::split(resized, channel_scratch);
    for (int p = 0; p < 3; ++p) {
      cv::Mat out(h, w, CV_32FC1, planes + p * plane);
      channel_scratch[static_cast<size_t>(p)].convertTo(out, CV_32F, 1.0f / (255.0f * kStd[p]),
                                                        -kMean[p] / kStd[p]);
    }
    return;
  }
  // One pass over the bytes through a table per channel: no float copy of the page.
  static const auto luts = [] {
    std::array<std::array<float, 256>, 3> t{};
    for (size_t p = 0; p < 3; ++p)
      for (int v = 0; v < 256; ++v) t[p][static_cast<size_t>(v)] = (static_cast<float>(v) / 255.0f - kMean[p]) / kStd[p];
    return t;
  }();
  // Interleaved bytes go to planes 0, 1 and 2 by their position in the pixel: a byte of 255 at
  // position 0 gives (1 − 0.485)/0.229 ≈ 2.249.
  for (int y = 0; y < h; ++y) {
    const uint8_t* px = resized.ptr<uint8_t>(y);
    const size_t row = static_cast<size_t>(y) * static_cast<size_t>(w);
    float* p0 = planes + row;
    float* p1 = planes + plane + row;
    float* p2 = planes + 2 * plane + row;
    for (int x = 0; x < w; ++x, px += 3) {
      p0[x] = luts[0][px[0]];
      p1[x] = luts[1][px[1]];
      p2[x] = luts[2][px[2]];
    }
  }
}

}  // namespace detail

OrtPaddleDet::OrtPaddleDet() = default;
OrtPaddleDet::~OrtPaddleDet() = default;
OrtPaddleDet::OrtPaddleDet(OrtPaddleDet&&) noexcept = default;
OrtPaddleDet& OrtPaddleDet::operator=(OrtPaddleDet&&) noexcept = default;

bool OrtPaddleDet::load_model(const std::string& path, const DetResizeParams& resize,
                              const DbParams& db) {
  // Variables are applied over the caller's parameters on every load, and limit_settings_ takes
  // the names used in shrink hints.
  resize_ = detail::det_resize_from_env(resize, &limit_settings_);
  db_ = detail::det_db_from_env(db);
  // Cleared first, so a failed load leaves no key from an earlier model.
  batch_key_.clear();
  engine_ = engine::make_stage_engine(path, use_ep, ep);
  if (!engine_->load()) return false;
  // Built from the resolved parameters, so equal keys mean equal effective settings rather than
  // equal arguments.
  batch_key_ = detail::det_batch_key(path, resize_, db_, use_ep ? &ep : nullptr);
  return true;
}

std::vector<Box> OrtPaddleDet::run(const cv::Mat& img) {
  CV_Assert(img.type() == CV_8UC3);
  CV_Assert(!img.empty());  // a zero-sized B, G, R matrix has no side to scale by
  // Every early return below leaves this true; only a usable output shape in decode_map_ clears
  // it.
  page_dropped_ = true;  // until a map is decoded
  const cv::Size target = detail::det_target_size(img.rows, img.cols, resize_);
  const int h = target.height;
  const int w = target.width;
  // Tensor height over page height: 416 / 1000 = 0.416 for the page traced above.
  input_scale_ = static_cast<float>(h) / static_cast<float>(img.rows);
  shrink_limit_ = detail::det_shrink_limit(img.rows, img.cols, resize_, limit_settings_);
  input_.resize(static_cast<size_t>(3) * h * w);

  prof::ScopedStageTimer pre(prof::kDetPre);
  cv::resize(img, resized_, target, 0, 0, cv::INTER_LINEAR);
  detail::normalize_det_planes(resized_, input_.data(), fused_preprocessing(), channels_);
  shape_.assign({1, 3, h, w});
  pre.stop();

  if (!engine_) return {};
  engine::OrtOutput out;
  {
    prof::ScopedStageTimer infer(prof::kDetInfer);
    out = engine_->infer(input_.data(), shape_);
  }
  // No output at all (no session); an output of zero elements still gets the shape check.
  if (out.data.empty() && out.shape.empty()) return {};
  prof::ScopedStageTimer post(prof::kDetPost);
  return decode_map_(out, img.rows, img.cols, h, w);
}

std::vector<Box> OrtPaddleDet::decode_map_(const engine::OrtOutput& out, int page_rows,
                                           int page_cols, int h, int w) {
  int64_t map_h = h;
  int64_t map_w = w;
  // The last two dimensions are the map, so [1, 1, 416, 1280] and [416, 1280] both read as 416 x
  // 1280; shorter shapes keep the requested size.
  if (out.shape.size() >= 2) {
    map_h = out.shape[out.shape.size() - 2];
    map_w = out.shape[out.shape.size() - 1];
  }
  const uint64_t floats = out.data.size();
  // Each side must fit an int for cv::Mat, and their product must not exceed the floats returned:
  // 416 x 1280 needs 532480.
  if (map_h < 1 || map_w < 1 || map_h > INT32_MAX || map_w > INT32_MAX ||
      static_cast<uint64_t>(map_h) * static_cast<uint64_t>(map_w) > floats) {
    static log::RateLimitSlot slot;
    log::log_limited(slot, NORVA_LOG_SITE, log::kError,
                     "detection: the engine returned an unusable output shape; dropping this page rather "
                     "than decoding garbage",
                     "map_h", map_h, "map_w", map_w, "floats", static_cast<int64_t>(floats));
    return {};
  }
  page_dropped_ = false;
  // exchange lets only the first detector, on any thread, log this warning.
  if ((map_h != h || map_w != w) && !g_geometry_noted.exchange(true)) {
    log::log_msg(log::kWarn,
                 "detection: the engine's output geometry differs from the requested input; using the "
                 "ENGINE's (this provider is not honouring the dynamic input shape)",
                 "output", std::to_string(map_h) + "x" + std::to_string(map_w), "requested",
                 std::to_string(h) + "x" + std::to_string(w));
  }
  // Wraps the engine's buffer without copying; the const_cast only satisfies cv::Mat's
  // constructor.
  const cv::Mat prob(static_cast<int>(map_h), static_cast<int>(map_w), CV_32FC1,
                     const_cast<float*>(out.data.data()));
  // bitmap_ gets 255 where the probability exceeds thresh; NaN compares false and stays 0.
  cv::compare(prob, db_.thresh, bitmap_, cv::CMP_GT);
  // The page's rows and columns are the destination, so boxes come back in the caller's page
  // pixels, not in map coordinates.
  return extract_boxes_from_bitmap(prob, bitmap_, page_rows, page_cols, static_cast<int>(map_h),
                                   static_cast<int>(map_w), db_.box_thresh, db_.unclip_ratio,
                                   kMinBoxSize, kMinBoxSizeAfterUnclip, score_points_, score_mask_,
                                   contours_, hierarchy_);
}

}  // namespace norva_ocr::detection
