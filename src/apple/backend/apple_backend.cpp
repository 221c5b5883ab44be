/*
 * Builds the stages and device objects in one of two modes, settled anew by each load_stages call.
 * In native mode the detector, recognizer and optional classifier run as exported graphs over the
 * shared Metal allocator, layout may fall back to a host ONNX stage, and page orientation runs on
 * ONNX Runtime. Otherwise the vendor ONNX stages are loaded. The queue, allocator, kernels and
 * engine factories read the mode when they are called, and before any load it is native, so they
 * follow a config only after load_stages has run. The backend registers itself during static
 * initialisation.
 */
#include "apple/backend/apple_backend.hpp"

#include <string_view>
#include <utility>

#include "analysis/classification/ort_doc_orientation.hpp"
#include "apple/backend/export_dir.hpp"
#include "apple/device/metal_device.hpp"
#include "apple/kernels/metal_kernels.hpp"
#include "apple/memory/metal_allocator.hpp"
#include "apple/memory/texture_registry.hpp"
#include "apple/mps_engine.hpp"
#include "apple/platform/device.hpp"
#include "apple/platform/image_decode.hpp"
#include "apple/platform/texture.hpp"
#include "apple/queue/metal_device_queue.hpp"
#include "apple/stages/host_layout_on_device.hpp"
#include "apple/stages/mps_classifier.hpp"
#include "apple/stages/mps_detector.hpp"
#include "apple/stages/mps_layout.hpp"
#include "apple/stages/mps_recognizer.hpp"
#include "cpu/cpu_table_recognizer.hpp"
#include "cpu/engine_adapter.hpp"
#include "cpu/formula_adapter.hpp"
#include "cpu/host_device.hpp"
#include "cpu/host_kernels.hpp"
#include "cpu/onnx_stages.hpp"
#include "engine/ort_threads.hpp"
#include "norva_ocr/log.hpp"

namespace norva_ocr::apple {

namespace {

// Host ONNX sessions of native mode (layout, page orientation) share the machine with the
// graph stages, so they get a modest default.
constexpr int kNativeHostOrtThreads = 4;

// Prefers the exported graph and falls back to the host ONNX layout on the same allocator when
// there is no export or it fails to load. Only a failed fallback leaves set.layout empty and
// kCapLayout unset.
void load_native_layout(const backend::BackendConfig& config,
                        const std::shared_ptr<MetalAllocator>& allocator, backend::StageSet& set) {
  if (has_export(config.layout)) {
    auto graph_layout = std::make_unique<MpsLayout>(allocator);
    if (graph_layout->load(resolve_export_dir(config.layout))) {
      set.layout = std::move(graph_layout);
      set.capabilities |= backend::kCapLayout;
      return;
    }
  }
  auto host_layout = std::make_unique<detail::HostLayoutOnDevice>(allocator);
  // A view of the config's own string, which stays alive for the log calls below.
  const std::string_view model(config.layout);
  if (!host_layout->load(config.layout)) {
    log::log_msg(log::kWarn, "apple native: layout model failed to load — layout off", "model", model);
    return;
  }
  set.layout = std::move(host_layout);
  set.capabilities |= backend::kCapLayout;
  log::log_msg(log::kInfo, "apple native: layout runs on the ONNX stage (host memory)", "model", model);
}

}  // namespace

AppleBackend::AppleBackend() = default;

// Writes the page-audit report, labelled as teardown, before the members are destroyed.
AppleBackend::~AppleBackend() { page_audit_report("backend teardown"); }

backend::BackendCaps AppleBackend::caps() const {
  // Every field that depends on the mode follows the last load, or the native default before any
  // load.
  const bool native = native_device_();
  backend::BackendCaps c;
  c.kind = native ? backend::kAppleShared : backend::kHost;
  c.name = "apple";
  c.device_decode = true;
  c.native_kernels = native;
  c.native_graphs = native;
  c.concurrency = 4;
  c.max_device_batch = 1;
  c.engine_mode = mode_;
  c.unified_memory = true;
  c.layout_on_host = true;
  c.feature_count = 15;
  // Native stages sample the page as one texture.
  c.max_page_side = native ? platform::Texture::kMaxSide : 0;
  return c;
}

std::unique_ptr<backend::DeviceQueue> AppleBackend::make_queue() {
  if (native_device_()) return std::make_unique<MetalDeviceQueue>();
  return std::make_unique<cpu::HostDeviceQueue>();
}

std::shared_ptr<backend::IDeviceAllocator> AppleBackend::allocator() {
  if (native_device_()) return shared_allocator();
  // Made on first use and kept, so repeated calls outside native mode return the same host
  // allocator.
  if (!host_allocator_) host_allocator_ = std::make_shared<cpu::HostAllocator>();
  return host_allocator_;
}

std::unique_ptr<backend::IKernels> AppleBackend::make_kernels() {
  if (native_device_()) return std::make_unique<MetalKernels>();
  return std::make_unique<cpu::HostKernels>();
}

std::unique_ptr<backend::IEngine> AppleBackend::make_engine() {
  if (native_device_()) return std::make_unique<MpsEngine>();
  return std::make_unique<cpu::CpuEngineAdapter>();
}

std::unique_ptr<backend::ITableRecognizer> AppleBackend::make_table_recognizer(
    const backend_routing::BackendSpec& spec) {
  return cpu::make_cpu_table_recognizer(spec);
}

std::unique_ptr<backend::IFormulaRecognizer> AppleBackend::make_formula_recognizer(
    const backend_routing::BackendSpec& spec) {
  return cpu::make_cpu_formula_recognizer(spec);
}

backend::StageSet AppleBackend::load_stages(const backend::BackendConfig& config) {
  config_ = config;
  // Native mode needs exports for both the detector and the recognizer. resolve_engine_mode makes
  // the final choice, which decides every factory call that follows.
  const bool artefact = has_export(config.det) && has_export(config.rec);
  mode_ = cpu::resolve_engine_mode("apple", config, artefact);
  if (!native_device_()) return load_onnx_stages_(config);
  mtl_library();  // throws when the shader library cannot be loaded, before any stage is built
  return load_native_stages_(config);
}

backend::StageSet AppleBackend::load_onnx_stages_(const backend::BackendConfig& config) {
  // The ONNX path also supplies the orientation model, and it is kept here so make_orient_func can
  // use it in host mode.
  cpu::OnnxStages loaded = cpu::make_vendor_onnx_stages("apple", config);
  orientation_ = std::move(loaded.orientation);
  return std::move(loaded.stages);
}

backend::StageSet AppleBackend::load_native_stages_(const backend::BackendConfig& config) {
  backend::StageSet set;
  cpu::warn_device_argument("apple", "metal", config.ep.device);
  const std::shared_ptr<MetalAllocator> allocator = shared_allocator();
  // Set before this load creates the host ONNX sessions for layout and orientation.
  set_host_ort_intra_op_threads(kNativeHostOrtThreads);

  auto detector = std::make_unique<MpsDetector>(allocator);
  set.det_ok = detector->load(resolve_export_dir(config.det));
  set.detector = std::move(detector);

  // A failed detector does not stop the recognizer: the caller sees both flags.
  auto recognizer = std::make_unique<MpsRecognizer>(allocator, config.dict);
  // The recognizer is loaded even after a failed detector load, and each result goes only into its
  // own flag.
  set.rec_ok = recognizer->load(resolve_export_dir(config.rec));
  set.recognizer = std::move(recognizer);

  // The classifier is optional: with an empty path nothing is attempted, and a failed load only
  // logs and leaves set.classifier empty.
  if (!config.cls.empty()) {
    auto classifier = std::make_unique<MpsClassifier>(allocator);
    if (classifier->load(resolve_export_dir(config.cls))) {
      set.cls_ok = true;
      set.classifier = std::move(classifier);
    } else {
      log::log_msg(log::kWarn, "apple native: text-line angle classifier failed to load — classifier off",
                   "model", std::string_view(config.cls));
    }
  }

  if (config.layout_enabled && !config.layout.empty()) load_native_layout(config, allocator, set);
  // These lines only set capability bits. The recognizers come from make_table_recognizer and
  // make_formula_recognizer, which build host adapters in either mode.
  if (config.tables_enabled) set.capabilities |= backend::kCapTables;
  if (config.formulas_enabled) set.capabilities |= backend::kCapFormulas;
  load_native_orientation_(config, set);
  return set;
}

void AppleBackend::load_native_orientation_(const backend::BackendConfig& config,
                                            backend::StageSet& set) {
  // Cleared first so the bit is set only when this load's own model loads.
  set.capabilities &= ~backend::kCapAutorotate;
  // A load that turns autorotate off also drops the model of an earlier load, so the
  // orientation callable never answers for a capability this load reports as off.
  if (config.doc_ori.empty()) {
    orientation_.reset();
    return;
  }
  auto model = std::make_unique<classification::OrtDocOrientation>();
  const std::string_view path(config.doc_ori);
  if (!model->load_model(config.doc_ori)) {
    orientation_.reset();
    log::log_msg(log::kWarn, "apple native: doc-orientation model failed to load — autorotate off", "model",
                 path);
    return;
  }
  orientation_ = std::move(model);
  set.capabilities |= backend::kCapAutorotate;
  log::log_msg(log::kInfo, "apple native: doc-orientation runs on the ONNX stage", "model", path);
}

std::function<cv::Mat(const uint8_t*, size_t)> AppleBackend::make_image_decoder() {
  // The lambda captures nothing, so the decoder does not depend on the backend's lifetime.
  return [](const uint8_t* data, size_t length) { return platform::decode_bgr(data, length); };
}

std::function<int(const cv::Mat&)> AppleBackend::make_orient_func() {
  if (!orientation_) return {};
  // Reads the model the backend holds at call time: a later load_stages may replace it.
  return [this](const cv::Mat& page) { return orientation_ ? orientation_->detect(page) : 0; };
}

std::unique_ptr<backend::Backend> make_apple_backend() { return std::make_unique<AppleBackend>(); }

namespace {

// On the host stand-in the backend answers requests by name only: auto-detection must pick
// the native CPU backend, never a GPU that is not there.
bool decline_auto_detect() { return false; }

// Runs when the engine is loaded; the core is an object library, so this is never dropped.
[[maybe_unused]] const bool kRegistered = [] {
  backend::register_backend("apple", {"metal"}, 80, &make_apple_backend,
                            platform::device_is_stand_in() ? &decline_auto_detect : nullptr);
  return true;
}();

}  // namespace

}  // namespace norva_ocr::apple
