#include "analysis/layout/ort_paddle_layout.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include <onnxruntime_cxx_api.h>
#include <opencv2/imgproc.hpp>

#include "analysis/layout/layout_postprocess.hpp"
#include "engine/ort_engine.hpp"
#include "engine/ort_env.hpp"
#include "engine/ort_session_policy.hpp"
#include "engine/ort_threads.hpp"
#include "norva_ocr/analysis/layout/picodet_decode.hpp"
#include "norva_ocr/env.hpp"

namespace norva_ocr::layout {

namespace {

constexpr int kSide = 800;
constexpr size_t kPlane = static_cast<size_t>(kSide) * kSide;

enum InputKind : int32_t { kImageInput = 0, kImShape = 1, kScaleFactor = 2 };

// A CoreML failure is not fatal: the stage runs on the default CPU provider.
void append_coreml(Ort::SessionOptions& options) {
  if (env::flag_is_one("DISABLE_COREML")) return;
  const std::string text = env::get_string("COREML_FLAGS", "");
  const uint32_t flags = engine::detail::parse_coreml_flags(text.c_str());
  const std::string error = engine::detail::try_append_coreml(options, flags);
  if (error.empty())
    std::fprintf(stdout, "[cpu_layout] CoreML enabled (flags=0x%x)\n", flags);
  else
    std::fprintf(stderr, "[cpu_layout] CoreML unavailable: %s — continuing on the default CPU provider\n",
                 error.c_str());
}

}  // namespace

struct OrtPaddleLayout::Impl {
  Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "CpuLayout"};
  std::unique_ptr<Ort::Session> session;
  Ort::AllocatorWithDefaultOptions allocator;
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<std::string> input_names, output_names;
  std::vector<const char*> input_ptrs, output_ptrs;
  std::vector<int32_t> input_kinds;
  cv::Mat resized;
  std::vector<cv::Mat> channels;
  std::vector<float> planes = std::vector<float>(3 * kPlane, 0.0f);
  std::array<float, 2> im_shape{static_cast<float>(kSide), static_cast<float>(kSide)};
  std::array<float, 2> scale_factor{1.0f, 1.0f};
  std::vector<Ort::Value> inputs;
  bool ready = false;

  bool classify_inputs();
  void make_input_tensors();
  void fill_inputs(const cv::Mat& page);
  std::vector<LayoutBox> decode(std::vector<Ort::Value>& outputs, const cv::Mat& page,
                                float threshold);
};

bool OrtPaddleLayout::Impl::classify_inputs() {
  input_kinds.clear();
  for (const std::string& name : input_names) {
    if (name.find("image") != std::string::npos) input_kinds.push_back(kImageInput);
    else if (name == "im_shape") input_kinds.push_back(kImShape);
    else if (name == "scale_factor") input_kinds.push_back(kScaleFactor);
    else return false;
  }
  return true;
}

// Created once over the record's buffers: a run only refills them.
void OrtPaddleLayout::Impl::make_input_tensors() {
  static const std::array<int64_t, 4> kImageShape{1, 3, kSide, kSide};
  static const std::array<int64_t, 2> kPairShape{1, 2};
  inputs.clear();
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
  cv::resize(page, resized, cv::Size(kSide, kSide), 0, 0, cv::INTER_LINEAR);
  cv::split(resized, channels);
  for (int p = 0; p < 3; ++p) {
    cv::Mat plane(kSide, kSide, CV_32FC1, planes.data() + static_cast<size_t>(p) * kPlane);
    channels[static_cast<size_t>(p)].convertTo(plane, CV_32F, 1.0 / 255.0);
  }
  im_shape = {static_cast<float>(kSide), static_cast<float>(kSide)};
  scale_factor = {static_cast<float>(kSide) / static_cast<float>(page.rows),
                  static_cast<float>(kSide) / static_cast<float>(page.cols)};
}

std::vector<LayoutBox> OrtPaddleLayout::Impl::decode(std::vector<Ort::Value>& outputs,
                                                     const cv::Mat& page, float threshold) {
  const Ort::Value* rows = nullptr;
  int64_t n = 0;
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
  if (rows == nullptr || rows->GetTensorData<float>() == nullptr) {
    std::fprintf(stderr,
                 "[cpu_layout] model produced no (N,7) detection output; returning empty layout "
                 "— check the layout model\n");
    return {};
  }
  if (n < 1) return {};
  const int count = static_cast<int>(std::min<int64_t>(n, INT32_MAX / kLayoutRowWidth));
  std::vector<LayoutBox> boxes =
      decode_picodet_rows(rows->GetTensorData<float>(), count, threshold, page.rows, page.cols);
  std::sort(boxes.begin(), boxes.end(),
            [](const LayoutBox& a, const LayoutBox& b) { return a.score > b.score; });
  detail::suppress_overlaps(boxes);
  detail::drop_full_page_images(boxes, page.rows, page.cols);
  if (boxes.empty()) return boxes;
  return detail::merge_nested(boxes, detail::nearest_parents(boxes), layout_merge_mode());
}

OrtPaddleLayout::OrtPaddleLayout() = default;
OrtPaddleLayout::~OrtPaddleLayout() = default;
OrtPaddleLayout::OrtPaddleLayout(OrtPaddleLayout&&) noexcept = default;
OrtPaddleLayout& OrtPaddleLayout::operator=(OrtPaddleLayout&&) noexcept = default;

bool OrtPaddleLayout::load_model(const std::string& path) {
  impl_ = std::make_unique<Impl>();
  Impl& im = *impl_;
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(host_ort_intra_op_threads(2));
  options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  engine::set_intra_op_spinning(options);
  if (want_coreml != 0) append_coreml(options);
  try {
    im.session = std::make_unique<Ort::Session>(im.env, path.c_str(), options);
  } catch (const Ort::Exception& e) {
    std::fprintf(stderr, "[cpu_layout] Failed to load %s: %s\n", path.c_str(), e.what());
    impl_.reset();
    return false;
  }
  for (size_t i = 0; i < im.session->GetInputCount(); ++i)
    im.input_names.emplace_back(im.session->GetInputNameAllocated(i, im.allocator).get());
  for (size_t i = 0; i < im.session->GetOutputCount(); ++i)
    im.output_names.emplace_back(im.session->GetOutputNameAllocated(i, im.allocator).get());
  for (const auto& s : im.input_names) im.input_ptrs.push_back(s.c_str());
  for (const auto& s : im.output_names) im.output_ptrs.push_back(s.c_str());
  if (im.classify_inputs()) {
    im.make_input_tensors();
    im.ready = true;
  } else {
    std::fprintf(stderr, "[cpu_layout] %s has unexpected input names; run() will report a mismatch\n",
                 path.c_str());
  }
  std::fprintf(stdout, "[cpu_layout] Loaded %s\n", path.c_str());
  return true;
}

std::vector<LayoutBox> OrtPaddleLayout::run(const cv::Mat& page, float threshold) {
  if (!impl_ || !impl_->session) return {};
  Impl& im = *impl_;
  if (!im.ready) {
    std::fprintf(stderr, "[cpu_layout] Input name mismatch\n");
    return {};
  }
  im.fill_inputs(page);
  std::vector<Ort::Value> outputs;
  try {
    outputs = im.session->Run(Ort::RunOptions{nullptr}, im.input_ptrs.data(), im.inputs.data(),
                              im.inputs.size(), im.output_ptrs.data(), im.output_ptrs.size());
  } catch (const Ort::Exception& e) {
    std::fprintf(stderr, "[cpu_layout] Inference failed: %s\n", e.what());
    return {};
  }
  return im.decode(outputs, page, threshold);
}

}  // namespace norva_ocr::layout
