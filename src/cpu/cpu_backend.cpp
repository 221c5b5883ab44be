/*
 * Implements the host backend. Each factory hands out a host object: a synchronous queue, OpenCV
 * kernels, an ONNX engine adapter, or a table or formula recognizer filtered by spec. One aligned
 * allocator is created with the backend and shared with every caller. load_stages builds the ONNX
 * stages, keeps the orientation model and records the configured concurrency, so caps and
 * make_orient_func reflect the most recent load and belong after it. A static initializer
 * registers the factory under "cpu" when the library is loaded.
 */
#include "cpu/cpu_backend.hpp"

#include <utility>

#include "analysis/classification/ort_doc_orientation.hpp"

#include "cpu/engine_adapter.hpp"
#include "cpu/cpu_table_recognizer.hpp"
#include "cpu/formula_adapter.hpp"
#include "cpu/host_device.hpp"
#include "cpu/host_kernels.hpp"
#include "cpu/image_decode.hpp"
#include "cpu/onnx_stages.hpp"
#include "norva_ocr/log.hpp"

namespace norva_ocr::cpu {

CpuBackend::CpuBackend() : allocator_(std::make_shared<HostAllocator>()) {}

CpuBackend::~CpuBackend() = default;

backend::BackendCaps CpuBackend::caps() const {
  backend::BackendCaps c;
  c.kind = backend::kHost;
  c.name = "cpu";
  c.device_decode = false;
  c.native_kernels = false;
  c.native_graphs = false;
  // Until a load_stages with a positive concurrency has run, 4 is reported.
  c.concurrency = concurrency_ > 0 ? concurrency_ : 4;
  c.max_device_batch = 1;
  c.engine_mode = backend::kModeOnnx;
  c.unified_memory = false;
  c.layout_on_host = true;
  c.feature_count = 15;
  return c;
}

std::unique_ptr<backend::DeviceQueue> CpuBackend::make_queue() {
  return std::make_unique<HostDeviceQueue>();
}

std::shared_ptr<backend::IDeviceAllocator> CpuBackend::allocator() { return allocator_; }

std::unique_ptr<backend::IKernels> CpuBackend::make_kernels() {
  return std::make_unique<HostKernels>();
}

std::unique_ptr<backend::ITableRecognizer> CpuBackend::make_table_recognizer(
    const backend_routing::BackendSpec& spec) {
  return make_cpu_table_recognizer(spec);
}

std::unique_ptr<backend::IFormulaRecognizer> CpuBackend::make_formula_recognizer(
    const backend_routing::BackendSpec& spec) {
  return make_cpu_formula_recognizer(spec);
}

backend::StageSet CpuBackend::load_stages(const backend::BackendConfig& config) {
  // A native request is only logged; the ONNX stages below are built anyway.
  if (config.engine_mode == backend::kModeNative)
    log::log_msg(log::kWarn, "init: this backend has no native engine mode; it runs its ONNX stages", "backend", "cpu",
                 "mode", "native", "used", "onnx");
  OnnxStages loaded = make_vendor_onnx_stages("cpu", config);
  orientation_ = std::move(loaded.orientation);
  has_orientation_ = orientation_ != nullptr;
  // Zero or negative keeps the previous value, so caps goes on reporting the last positive
  // setting, or 4.
  if (config.concurrency > 0) concurrency_ = config.concurrency;
  return std::move(loaded.stages);
}

std::function<cv::Mat(const uint8_t*, size_t)> CpuBackend::make_image_decoder() {
  return [](const uint8_t* data, size_t length) { return decode_image_bytes(data, length); };
}

std::function<int(const cv::Mat&)> CpuBackend::make_orient_func() {
  // Empty when the last load produced no orientation model, so callers must test the function
  // before calling it.
  if (!has_orientation_) return {};
  // Reads the model the backend holds at call time: a later load_stages may replace it.
  return [this](const cv::Mat& page) { return orientation_ ? orientation_->detect(page) : 0; };
}

std::unique_ptr<backend::IEngine> CpuBackend::make_engine() {
  return std::make_unique<CpuEngineAdapter>();
}

namespace {

std::unique_ptr<backend::Backend> make_cpu_backend() { return std::make_unique<CpuBackend>(); }

// Runs when the engine is loaded; the core is an object library, so this is never dropped.
[[maybe_unused]] const bool kRegistered = [] {
  // The factory is registered under "cpu" with "host" as alias at priority 0; make_cpu_backend
  // builds a fresh CpuBackend per call.
  backend::register_backend("cpu", {"host"}, 0, &make_cpu_backend, nullptr);
  return true;
}();

}  // namespace

}  // namespace norva_ocr::cpu
