/*
 * Runs a detection model over each page stretched to 800 x 800 and turns its (N, 7) rows into
 * layout regions. load_model creates the session, records input and output names, checks them
 * through check_inputs and check_outputs, and creates the input tensors once over Impl's buffers.
 * run then refills those buffers through fill_inputs, runs the session and passes the outputs to
 * decode. decode finds the row tensor, decodes rows at or above the threshold into page
 * coordinates, sorts them by score, then suppresses overlaps, drops full-page images, links
 * parents and merges nested regions, in that order. Any failure yields an empty list, with the
 * reason kept in failure_.
 */
#include "analysis/layout/ort_paddle_layout.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <onnxruntime_cxx_api.h>
#include <opencv2/imgproc.hpp>

#include "analysis/layout/layout_postprocess.hpp"
#include "engine/ort_engine.hpp"
#include "engine/ort_env.hpp"
#include "engine/ort_session_policy.hpp"
#include "engine/ort_session_ptr.hpp"
#include "engine/thread_watch.hpp"
#include "norva_ocr/analysis/layout/picodet_decode.hpp"
#include "norva_ocr/env.hpp"
#include "norva_ocr/log.hpp"
#include "norva_ocr/log_ratelimit.hpp"

namespace norva_ocr::layout {

namespace {

constexpr int kSide = 800;
// Intra-op threads unless ORT_NUM_THREADS or a backend's default says otherwise; capped by
// the usable cores.
constexpr int kDefaultIntraOpThreads = engine::kLayoutThreads;
// Floats per channel plane: 800 * 800 = 640000.
constexpr size_t kPlane = static_cast<size_t>(kSide) * kSide;

// check_inputs records one kind per session input, in session order; make_input_tensors uses it to
// bind each input to its buffer.
enum InputKind : int32_t { kImageInput = 0, kImShape = 1, kScaleFactor = 2 };

// A CoreML failure is not fatal: the stage runs on the default CPU provider.
void append_coreml(Ort::SessionOptions& options) {
  // DISABLE_COREML=1 keeps the default CPU provider without trying CoreML.
  if (env::flag_is_one("DISABLE_COREML")) return;
  const uint32_t flags = engine::coreml_flags_setting();
  const std::string error = engine::detail::try_append_coreml(options, flags);
  if (error.empty())
    log::log_msg(log::kInfo, "layout: CoreML enabled", "flags", static_cast<int64_t>(flags));
  else
    log::log_msg(log::kWarn, "layout: CoreML unavailable, continuing on the default CPU provider", "error",
                 error);
}

}  // namespace

// The tensors in inputs point into planes, im_shape and scale_factor, so those buffers must keep
// their storage after make_input_tensors; living behind impl_ keeps their addresses fixed when
// OrtPaddleLayout is moved.
struct OrtPaddleLayout::Impl {
  Ort::Env env = engine::make_runtime_env("CpuLayout");
  engine::SessionPtr session;
  Ort::AllocatorWithDefaultOptions allocator;
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<std::string> input_names, output_names;
  // Pointers into input_names and output_names, filled only after those vectors are complete, so
  // no later growth moves the strings.
  std::vector<const char*> input_ptrs, output_ptrs;
  std::vector<int32_t> input_kinds;
  // Reused from run to run to avoid reallocating per page.
  cv::Mat resized;
  std::vector<cv::Mat> channels;
  std::vector<float> planes = std::vector<float>(3 * kPlane, 0.0f);
  std::array<float, 2> im_shape{static_cast<float>(kSide), static_cast<float>(kSide)};
  std::array<float, 2> scale_factor{1.0f, 1.0f};
  std::vector<Ort::Value> inputs;
  engine::SessionThreads threads;

  std::string check_inputs();
  std::string check_outputs() const;
  void make_input_tensors();
  void fill_inputs(const cv::Mat& page);
  std::vector<LayoutBox> decode(std::vector<Ort::Value>& outputs, const cv::Mat& page,
                                float threshold, std::string& failure);
};

namespace {

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// A declared shape fits when it has the wanted rank and every dimension fixed on both sides
// matches (-1 is dynamic, in the model or in `want`); a tensor declared without a shape
// (rank 0) is left to the run.
bool shape_fits(const std::vector<int64_t>& got, const std::vector<int64_t>& want) {
  // Examples: {-1, 3, 800, 800} fits {1, 3, 800, 800}; {1, 3, 640, 640} does not.
  if (got.empty()) return true;
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] >= 0 && want[i] >= 0 && got[i] != want[i]) return false;
  return true;
}

bool is_float_tensor(const Ort::TypeInfo& info) {
  return info.GetONNXType() == ONNX_TYPE_TENSOR &&
         info.GetTensorTypeAndShapeInfo().GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
}

}  // namespace

// Empty when the inputs fit the contract: one float image [1, 3, 800, 800] (a name containing
// "image") and optionally the float pairs "im_shape" and "scale_factor" [1, 2]; else why not.
std::string OrtPaddleLayout::Impl::check_inputs() {
  input_kinds.clear();
  int images = 0;
  for (size_t i = 0; i < input_names.size(); ++i) {
    const std::string& name = input_names[i];
    int32_t kind = kImageInput;
    // Any name containing "image" is taken as the page image, tested before the exact names; any
    // other name refuses the model.
    if (name.find("image") != std::string::npos) ++images;
    else if (name == "im_shape") kind = kImShape;
    else if (name == "scale_factor") kind = kScaleFactor;
    else return "input '" + name + "' is none of \"image\", \"im_shape\" and \"scale_factor\"";
    const Ort::TypeInfo info = session->GetInputTypeInfo(i);
    if (!is_float_tensor(info)) return "input '" + name + "' is not a float32 tensor";
    const std::vector<int64_t> want =
        kind == kImageInput ? std::vector<int64_t>{1, 3, kSide, kSide} : std::vector<int64_t>{1, 2};
    const std::vector<int64_t> got = info.GetTensorTypeAndShapeInfo().GetShape();
    if (!shape_fits(got, want))
      return "input '" + name + "' has shape " + shape_text(got) + ", not " + shape_text(want);
    input_kinds.push_back(kind);
  }
  if (images == 0) return "no input is the page image";
  if (images > 1) return "more than one input takes the page image";
  return {};
}

// Empty when some output can be the (N, 7) float32 rows that a run decodes.
std::string OrtPaddleLayout::Impl::check_outputs() const {
  // One fitting output is enough here; decode later takes the first runtime output of width 7.
  for (size_t i = 0; i < output_names.size(); ++i) {
    const Ort::TypeInfo info = session->GetOutputTypeInfo(i);
    if (is_float_tensor(info) &&
        shape_fits(info.GetTensorTypeAndShapeInfo().GetShape(), {-1, kLayoutRowWidth}))
      return {};
  }
  return "no output can be the (N, 7) float32 detection rows";
}

// Created once over the record's buffers: a run only refills them.
void OrtPaddleLayout::Impl::make_input_tensors() {
  static const std::array<int64_t, 4> kImageShape{1, 3, kSide, kSide};
  static const std::array<int64_t, 2> kPairShape{1, 2};
  inputs.clear();
  // One tensor per entry of input_kinds, in the order of input_ptrs, which Run pairs with inputs
  // by index.
  for (int32_t kind : input_kinds) {
    if (kind == kImageInput)
      inputs.push_back(Ort::Value::CreateTensor<float>(memory, planes.data(), planes.size(),
                                                       kImageShape.data(), kImageShape.size()));
    else
      inputs.push_back(Ort::Value::CreateTensor<float>(
          memory, kind == kImShape ? im_shape.data() : scale_factor.data(), 2, kPairShape.data(),
          kPairShape.size()));
  }
}

void OrtPaddleLayout::Impl::fill_inputs(const cv::Mat& page) {
  // The page is stretched to 800 x 800, not letterboxed, so scale_factor differs per axis.
  cv::resize(page, resized, cv::Size(kSide, kSide), 0, 0, cv::INTER_LINEAR);
  cv::split(resized, channels);
  for (int p = 0; p < 3; ++p) {
    cv::Mat plane(kSide, kSide, CV_32FC1, planes.data() + static_cast<size_t>(p) * kPlane);
    // plane wraps a slice of planes with the exact size and type convertTo produces, so the scaled
    // pixels land in place in the tensor buffer; a mismatch would make convertTo allocate its own
    // storage and leave the tensor unchanged.
    channels[static_cast<size_t>(p)].convertTo(plane, CV_32F, 1.0 / 255.0);
  }
  im_shape = {static_cast<float>(kSide), static_cast<float>(kSide)};
  // Height ratio first, then width: a 1600-row by 1200-column page gives {0.5, 0.6667}.
  scale_factor = {static_cast<float>(kSide) / static_cast<float>(page.rows),
                  static_cast<float>(kSide) / static_cast<float>(page.cols)};
}

std::vector<LayoutBox> OrtPaddleLayout::Impl::decode(std::vector<Ort::Value>& outputs,
                                                     const cv::Mat& page, float threshold,
                                                     std::string& failure) {
  const Ort::Value* rows = nullptr;
  int64_t n = 0;
  // The first tensor of width 7 ends the search; if it is not float, rows stays null and the run
  // reports a missing output.
  for (const Ort::Value& v : outputs) {
    if (!v.IsTensor()) continue;
    const auto info = v.GetTensorTypeAndShapeInfo();
    const auto shape = info.GetShape();
    if (shape.size() != 2 || shape[1] != kLayoutRowWidth) continue;
    if (info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      rows = &v;
      n = shape[0];
    }
    break;
  }
  // Zero rows is a page without regions: such a tensor may have no data pointer at all.
  if (rows != nullptr && n < 1) return {};
  // A row count above zero with no data pointer is treated like a missing output.
  if (rows == nullptr || rows->GetTensorData<float>() == nullptr) {
    static log::RateLimitSlot slot;
    log::log_limited(slot, NORVA_LOG_SITE, log::kError,
                     "layout: the model produced no (N,7) detection output; returning an empty layout, "
                     "check the layout model");
    failure = "the layout model gave no (N,7) detection output; no regions were computed";
    return {};
  }
  // Caps the row count so that count * 7 stays within int32 range.
  const int count = static_cast<int>(std::min<int64_t>(n, INT32_MAX / kLayoutRowWidth));
  int32_t non_finite = 0;
  std::vector<LayoutBox> boxes = decode_picodet_rows(rows->GetTensorData<float>(), count, threshold,
                                                     page.rows, page.cols, &non_finite);
  // The total in the message is count capped at kMaxLayoutRows.
  if (non_finite > 0)
    failure = std::to_string(non_finite) + " of " + std::to_string(std::min(count, kMaxLayoutRows)) +
              " model row(s) were not finite and were dropped (the execution provider produced "
              "garbage)";
  // suppress_overlaps needs the highest score first.
  std::sort(boxes.begin(), boxes.end(),
            [](const LayoutBox& a, const LayoutBox& b) { return a.score > b.score; });
  detail::suppress_overlaps(boxes);
  detail::drop_full_page_images(boxes, page.rows, page.cols);
  // An empty list returns early, before nearest_parents and merge_nested run.
  if (boxes.empty()) return boxes;
  // Parents are computed on the list after suppression and filtering, so their indices refer to
  // boxes as passed to merge_nested.
  return detail::merge_nested(boxes, detail::nearest_parents(boxes), layout_merge_mode());
}

engine::SessionThreads OrtPaddleLayout::threads() const {
  return impl_ ? impl_->threads : engine::SessionThreads{};
}

OrtPaddleLayout::OrtPaddleLayout() = default;
OrtPaddleLayout::~OrtPaddleLayout() = default;
OrtPaddleLayout::OrtPaddleLayout(OrtPaddleLayout&&) noexcept = default;
OrtPaddleLayout& OrtPaddleLayout::operator=(OrtPaddleLayout&&) noexcept = default;

bool OrtPaddleLayout::load_model(const std::string& path) {
  // A fresh Impl replaces any earlier one, and every failure resets it, so a failed reload leaves
  // nothing loaded.
  impl_ = std::make_unique<Impl>();
  Impl& im = *impl_;
  Ort::SessionOptions options;
  im.threads = engine::apply_session_threads(options, kDefaultIntraOpThreads);
  options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  // want_coreml must be set before this call to take effect.
  if (want_coreml != 0) append_coreml(options);
  try {
    im.session = engine::make_session(im.threads, im.env, path, options);
  } catch (const engine::SessionThreadsError& e) {
    engine::log_session_threads_failure(e, path);
    impl_.reset();
    return false;
  } catch (const std::exception& e) {  // the runtime's errors, and a path that is no model file
    log::log_msg(log::kError, "layout: failed to load the model", "model", path, "error", e.what());
    impl_.reset();
    return false;
  }
  for (size_t i = 0; i < im.session->GetInputCount(); ++i)
    im.input_names.emplace_back(im.session->GetInputNameAllocated(i, im.allocator).get());
  for (size_t i = 0; i < im.session->GetOutputCount(); ++i)
    im.output_names.emplace_back(im.session->GetOutputNameAllocated(i, im.allocator).get());
  for (const auto& s : im.input_names) im.input_ptrs.push_back(s.c_str());
  for (const auto& s : im.output_names) im.output_ptrs.push_back(s.c_str());
  // A model the stage cannot feed or decode is refused here, so the caller switches layout
  // off, instead of being kept to fail every page.
  std::string mismatch = im.check_inputs();
  if (mismatch.empty()) mismatch = im.check_outputs();
  if (!mismatch.empty()) {
    log::log_msg(log::kError, "layout: model REFUSED, it does not fit the layout model contract", "model", path,
                 "mismatch", mismatch);
    impl_.reset();
    return false;
  }
  // Tensors are created only after the checks pass, over buffers that later runs refill.
  im.make_input_tensors();
  log::log_msg(log::kDebug, "layout: model loaded", "model", path);
  return true;
}

std::vector<LayoutBox> OrtPaddleLayout::run(const cv::Mat& page, float threshold) {
  // Cleared each run so failure() describes only the latest page.
  failure_.clear();
  if (!impl_ || !impl_->session) {
    failure_ = "the layout model is not loaded; no regions were computed";
    return {};
  }
  Impl& im = *impl_;
  // Refills the buffers the input tensors already point at; no tensor is recreated per page.
  im.fill_inputs(page);
  std::vector<Ort::Value> outputs;
  try {
    const engine::SessionRun running(im.threads.intra_op);
    outputs = im.session->Run(Ort::RunOptions{nullptr}, im.input_ptrs.data(), im.inputs.data(),
                              im.inputs.size(), im.output_ptrs.data(), im.output_ptrs.size());
  } catch (const Ort::Exception& e) {
    static log::RateLimitSlot slot;
    log::log_limited(slot, NORVA_LOG_SITE, log::kError, "layout: model run failed", "error", e.what());
    failure_ = std::string("the layout model run failed (") + e.what() + "); no regions were computed";
    return {};
  }
  // decode may set failure_ while still returning regions, when some rows were not finite.
  return im.decode(outputs, page, threshold, failure_);
}

}  // namespace norva_ocr::layout
