/*
 * Prepares a table region for the table-structure encoder and runs it. `infer` cuts the region out
 * of the page with `detail::table_crop_rect`. `detail::fill_encoder_input` then resamples the crop
 * into a fixed square float tensor, and the encoder session's feature map goes to
 * `slanext_host_decode`. All per-call buffers live in thread-local scratch, so concurrent `infer`
 * calls on one encoder never share memory. `load` must succeed first: it builds the session,
 * decoder weights and dictionary, and checks that the dictionary's size equals the model's class
 * count.
 */
#include "analysis/table/ort_slanext_encoder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "engine/ort_env.hpp"
#include "engine/ort_session_ptr.hpp"
#include "engine/thread_watch.hpp"
#include "engine/usable_cores.hpp"
#include "norva_ocr/log.hpp"
#include "norva_ocr/log_ratelimit.hpp"

namespace norva_ocr::table {

namespace {

constexpr int kSide = kSlanextInputSide;
constexpr size_t kPlane = static_cast<size_t>(kSide) * kSide;
constexpr size_t kInputValues = 3 * kPlane;                               // 714,432
constexpr size_t kOutputValues = kSlanextPositions * kSlanextChannels;   // 24,576

constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
// The reciprocals of the usual 0.229, 0.224 and 0.225 deviations, so normalising is a multiply
// rather than a divide.
constexpr float kInvStd[3] = {4.366812f, 4.4642854f, 4.4444447f};
constexpr float kInvByte = 1.0f / 255.0f;

// Per-thread scratch: the encoder's input and output and the resampling tables.
struct EncoderScratch {
  std::vector<float> input;
  std::vector<float> output;
  std::vector<int> x0, x1;
  std::vector<float> fx;
};

EncoderScratch& scratch() {
  // One instance per thread, reused across calls: vectors keep their capacity, so after a thread's
  // first region no further allocation happens at the fixed sizes.
  thread_local EncoderScratch s;
  return s;
}

// Source index pair and weight of one target coordinate (pixel centres, clamped to 0..n-1).
struct Tap {
  int lo, hi;
  float frac;
};

// Maps a target pixel centre back into the source. With `inv_scale` 2, target 0 gives src = 0.5 *
// 2 - 0.5 = 0.5, so lo 0, hi 1, frac 0.5. With `inv_scale` 0.5, src = -0.25, floor -1, and both
// taps clamp to 0, so the weight no longer matters.
Tap tap(int target, float inv_scale, int n) {
  const float src = std::fma(static_cast<float>(target) + 0.5f, inv_scale, -0.5f);
  const float base = std::floor(src);
  const int i = static_cast<int>(base);
  return {std::clamp(i, 0, n - 1), std::clamp(i + 1, 0, n - 1), src - base};
}

// Crop 1000 x 250 at scale 0.488 gives 488 x 122. A 2000 x 1 strip rounds its short side to 0,
// which the clamp lifts to 1 so the loops always fill at least one row.
int scaled_side(float scale, int side) {
  const int v = static_cast<int>(std::round(scale * static_cast<float>(side)));
  return std::clamp(v, 1, kSide);
}

}  // namespace

struct OrtSlanextEncoder::Impl {
  Ort::Env env = engine::make_runtime_env("slanext_cpu");
  engine::SessionPtr session;
  Ort::MemoryInfo memory{nullptr};
  std::string input_name;
  std::string output_name;
  engine::SessionThreads threads;
};

namespace detail {

// For a page with 100 columns and a box from x 120 to 150: x clamps to 99, and w = 51 is cut to
// 100 - 99 = 1. A box ending left of its clamped start gives w < 1, which is also raised to 1. So
// any non-empty page yields an in-bounds rect of at least 1 x 1.
cv::Rect table_crop_rect(const Box& region, int rows, int cols) {
  if (rows < 1 || cols < 1) return {};
  const auto [min_x, min_y, max_x, max_y] = box_bounds(region);
  const int64_t x = std::clamp<int64_t>(min_x, 0, cols - 1);
  const int64_t y = std::clamp<int64_t>(min_y, 0, rows - 1);
  int64_t w = max_x - x;
  int64_t h = max_y - y;
  w = w < 1 ? 1 : std::min<int64_t>(w, cols - x);
  h = h < 1 ? 1 : std::min<int64_t>(h, rows - y);
  return {static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h)};
}

cv::Size fill_encoder_input(const cv::Mat& crop, float* input) {
  // The whole tensor is cleared first because only the W x H top-left corner is written; the rest
  // must read as zero padding, not as the previous region's pixels.
  std::fill(input, input + kInputValues, 0.0f);
  const int w = crop.cols, h = crop.rows;
  // Scaling by the longer side keeps the aspect ratio and makes that side exactly kSide. This
  // relies on the crop being at least 1 x 1, which table_crop_rect guarantees.
  const float scale = static_cast<float>(kSide) / static_cast<float>(std::max(w, h));
  const int W = scaled_side(scale, w), H = scaled_side(scale, h);
  const float inv_scale = 1.0f / scale;

  EncoderScratch& s = scratch();
  s.x0.resize(static_cast<size_t>(W));
  s.x1.resize(static_cast<size_t>(W));
  s.fx.resize(static_cast<size_t>(W));
  // The column taps depend only on tx, so they are computed once per call rather than once per
  // row. They are stored as byte offsets (pixel index times 3) into a B, G, R row.
  for (int tx = 0; tx < W; ++tx) {
    const Tap t = tap(tx, inv_scale, w);
    s.x0[static_cast<size_t>(tx)] = t.lo * 3;
    s.x1[static_cast<size_t>(tx)] = t.hi * 3;
    s.fx[static_cast<size_t>(tx)] = t.frac;
  }
  for (int ty = 0; ty < H; ++ty) {
    const Tap ry = tap(ty, inv_scale, h);
    const uint8_t* top = crop.ptr<uint8_t>(ry.lo);
    const uint8_t* bottom = crop.ptr<uint8_t>(ry.hi);
    const float fy = ry.frac;
    const size_t row = static_cast<size_t>(ty) * kSide;
    for (int tx = 0; tx < W; ++tx) {
      const size_t i = static_cast<size_t>(tx);
      const float fx = s.fx[i];
      const float wtl = (1.0f - fy) * (1.0f - fx), wtr = (1.0f - fy) * fx;
      const float wbl = fy * (1.0f - fx), wbr = fy * fx;
      const uint8_t* tl = top + s.x0[i];
      const uint8_t* tr = top + s.x1[i];
      const uint8_t* bl = bottom + s.x0[i];
      const uint8_t* br = bottom + s.x1[i];
      for (int p = 0; p < 3; ++p) {
        const int c = 2 - p;  // plane 0 is R, the third byte of a B, G, R pixel
        const float v = wtl * tl[c] + wtr * tr[c] + wbl * bl[c] + wbr * br[c];
        // Plane-major (CHW) layout: plane p starts at p * kPlane, and row ty starts at ty * kSide,
        // not at ty * W, because the tensor's rows are always kSide wide.
        input[static_cast<size_t>(p) * kPlane + row + i] = (v * kInvByte - kMean[p]) * kInvStd[p];
      }
    }
  }
  return {W, H};
}

}  // namespace detail

OrtSlanextEncoder::OrtSlanextEncoder() = default;
OrtSlanextEncoder::~OrtSlanextEncoder() = default;

engine::SessionThreads OrtSlanextEncoder::threads() const {
  return impl_ ? impl_->threads : engine::SessionThreads{};
}

bool OrtSlanextEncoder::load(const std::string& encoder, const std::string& decoder,
                             const std::string& dictionary) {
  try {
    // A fresh Impl replaces any earlier one. On an encoder failure it is reset, so `threads()`
    // reports zeros and `infer` returns empty.
    impl_ = std::make_unique<Impl>();
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // By default every usable core: the runtime's own default counts the machine's cores and
    // knows nothing of a cgroup quota.
    impl_->threads = engine::apply_session_threads(options, engine::usable_cores());
    impl_->session = engine::make_session(impl_->threads, impl_->env, encoder, options);
    // Used by `infer` to wrap the thread-local buffers as tensors without allocating.
    impl_->memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::AllocatorWithDefaultOptions allocator;
    // Only the first input and output are used; `infer` binds exactly one tensor to each name.
    impl_->input_name = impl_->session->GetInputNameAllocated(0, allocator).get();
    impl_->output_name = impl_->session->GetOutputNameAllocated(0, allocator).get();
  } catch (const engine::SessionThreadsError& e) {
    engine::log_session_threads_failure(e, encoder);
    impl_.reset();
    return false;
  } catch (const std::exception& e) {
    log::log_msg(log::kError, "table: encoder load failed", "encoder", encoder, "error", e.what());
    impl_.reset();
    return false;
  }
  // Reached only after the encoder session exists: a decoder or dictionary failure returns false
  // with the session still held.
  if (!weights_.load(decoder)) return false;
  try {
    dict_ = dictionary.empty() ? CharDict::from_text(DEFAULT_DICT_TEXT)
                               : CharDict::from_path(dictionary);
  } catch (const std::exception& e) {
    log::log_msg(log::kError, "table: structure dictionary load failed", "dictionary", dictionary, "error",
                 e.what());
    return false;
  }
  // Classes map to tokens by position: a list of another length would put wrong tags, or none,
  // in every table, and an end class the decoder never stops on.
  if (dict_.size() != kSlanextClasses) {
    log::log_msg(log::kError,
                 "table: the structure dictionary does not fit the structure model (its tokens, sos + lines + "
                 "eos with \"<td>\" made \"<td></td>\", must be the model's classes)",
                 "dictionary", dictionary, "tokens", static_cast<int64_t>(dict_.size()), "classes",
                 static_cast<int64_t>(kSlanextClasses));
    return false;
  }
  return true;
}

StructureResult OrtSlanextEncoder::infer(const cv::Mat& page, const Box& region) const {
  // The resampler reads three bytes per pixel: any other matrix would be read out of bounds.
  if (!impl_ || !impl_->session || page.empty() || page.type() != CV_8UC3) return {};
  const cv::Rect rect = detail::table_crop_rect(region, page.rows, page.cols);
  const cv::Mat crop = page(rect);

  EncoderScratch& s = scratch();
  s.input.resize(kInputValues);
  // The input buffer must be sized before filling, because `fill_encoder_input` writes through a
  // raw pointer across all kInputValues floats.
  detail::fill_encoder_input(crop, s.input.data());
  s.output.resize(kOutputValues);
  try {
    static const std::array<int64_t, 4> kInputShape{1, 3, kSide, kSide};
    static const std::array<int64_t, 3> kOutputShape{1, static_cast<int64_t>(kSlanextPositions),
                                                     static_cast<int64_t>(kSlanextChannels)};
    // Both tensors wrap the scratch vectors in place, so `Run` reads the input and writes the
    // output directly into this thread's scratch. The vectors must not be resized until decoding
    // below has read them.
    Ort::Value in = Ort::Value::CreateTensor<float>(impl_->memory, s.input.data(), s.input.size(),
                                                    kInputShape.data(), kInputShape.size());
    Ort::Value out = Ort::Value::CreateTensor<float>(impl_->memory, s.output.data(),
                                                     s.output.size(), kOutputShape.data(),
                                                     kOutputShape.size());
    const char* in_name = impl_->input_name.c_str();
    const char* out_name = impl_->output_name.c_str();
    const engine::SessionRun running(impl_->threads.intra_op);
    impl_->session->Run(Ort::RunOptions{nullptr}, &in_name, &in, 1, &out_name, &out, 1);
  } catch (const std::exception& e) {
    static log::RateLimitSlot slot;
    const std::string where = "[" + std::to_string(rect.x) + "," + std::to_string(rect.y) + "," +
                              std::to_string(rect.width) + "x" + std::to_string(rect.height) + "]";
    log::log_limited(slot, NORVA_LOG_SITE, log::kError, "table: encoder run failed, region DROPPED", "region",
                     where, "error", e.what());
    return {};
  }
  StructureResult result =
      slanext_host_decode(s.output.data(), weights_, dict_, rect.width, rect.height);
  result.origin_x = rect.x;
  result.origin_y = rect.y;
  return result;
}

}  // namespace norva_ocr::table
