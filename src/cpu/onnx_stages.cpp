/*
 * Builds the ONNX stage set from a backend configuration. The detector and recognizer are always
 * created. The classifier, layout and page-orientation models are created only when their paths
 * are set, and each one that loads sets its flag or capability bit. The vendor variant resolves
 * the execution provider first and warns about a device argument it cannot use.
 * resolve_engine_mode separately decides between the native graph and this ONNX path.
 */
#include "cpu/onnx_stages.hpp"

#include <stdexcept>
#include <utility>

#include "cpu/stage_adapters.hpp"
#include "engine/ep_selection.hpp"
#include "norva_ocr/env.hpp"
#include "norva_ocr/log.hpp"

namespace norva_ocr::cpu {

namespace {

void load_classifier(const backend::BackendConfig& config, const backend::EpConfig& ep,
                     backend::StageSet& set) {
  auto cls = std::make_unique<CpuClassifier>();
  cls->model().ep = ep;
  cls->model().use_ep = true;
  if (!cls->load(config.cls)) {
    log::log_msg(log::kError, "configured text-line angle classifier failed to load; left out of the stages",
                 "model", config.cls);
    // On failure cls_ok and classifier keep their prior values, and the stage is freed with cls.
    return;
  }
  set.cls_ok = true;
  set.classifier = std::move(cls);
}

void load_layout(const backend::BackendConfig& config, backend::StageSet& set) {
  // Unlike the other stages, the layout model is loaded without execution-provider settings.
  auto layout = std::make_unique<CpuLayout>();
  if (!layout->load(config.layout)) {
    log::log_msg(log::kError, "configured layout model failed to load; left out of the stages", "model",
                 config.layout);
    return;
  }
  set.capabilities |= backend::kCapLayout;
  set.layout = std::move(layout);
}

// Returns the model instead of storing it, since it lives beside the stage set in OnnxStages;
// kCapAutorotate is set only on success.
std::unique_ptr<classification::OrtDocOrientation> load_orientation(
    const backend::BackendConfig& config, const backend::EpConfig& ep, backend::StageSet& set) {
  auto model = std::make_unique<classification::OrtDocOrientation>();
  model->ep = ep;
  model->use_ep = true;
  if (!model->load_model(config.doc_ori)) {
    log::log_msg(log::kError, "configured doc-orientation model failed to load; left out of the stages",
                 "model", config.doc_ori);
    return nullptr;
  }
  set.capabilities |= backend::kCapAutorotate;
  return model;
}

}  // namespace

std::string vendor_default_provider(std::string_view vendor) {
  // Exact, case-sensitive match. The first matching row wins, and no match gives an empty
  // provider.
  for (const engine::VendorDefault& row : engine::vendor_defaults())
    if (row.vendor == vendor) return std::string(row.provider);
  return "";
}

OnnxStages make_onnx_stages(const backend::BackendConfig& config, const backend::EpConfig& ep) {
  OnnxStages out;
  backend::StageSet& set = out.stages;

  auto det = std::make_unique<CpuDetector>();
  det->model().ep = ep;
  det->model().use_ep = true;
  // A detector that failed to load is still stored, so det_ok, not a null detector, reports the
  // failure.
  set.det_ok = det->load(config.det);
  set.detector = std::move(det);

  auto rec = std::make_unique<CpuRecognizer>();
  rec->model().ep = ep;
  rec->model().use_ep = true;
  // Because of the && below, load_dict runs only when this is true.
  const bool rec_loaded = rec->load(config.rec);
  // The model carries no labels of its own: without a dictionary it would read every line as
  // nothing.
  set.rec_ok = rec_loaded && rec->load_dict(config.dict);
  set.recognizer = std::move(rec);

  if (!config.cls.empty()) load_classifier(config, ep, set);
  if (config.layout_enabled && !config.layout.empty()) load_layout(config, set);
  if (!config.doc_ori.empty()) out.orientation = load_orientation(config, ep, set);

  // Tables and formulas load no model here: their bits follow the configuration flags alone.
  if (config.tables_enabled) set.capabilities |= backend::kCapTables;
  if (config.formulas_enabled) set.capabilities |= backend::kCapFormulas;
  return out;
}

OnnxStages make_vendor_onnx_stages(std::string_view vendor, const backend::BackendConfig& config) {
  // Precedence: the configured provider, else NORVA_EP_PROVIDER, else the vendor default. An
  // unknown vendor with neither set leaves the provider empty.
  backend::EpConfig ep = config.ep;
  // "cpu" stays as it is: emptied, it would let ORT_EP pick a provider after all.
  if (ep.provider.empty())
    ep.provider = env::get_string("NORVA_EP_PROVIDER", vendor_default_provider(vendor));
  // "cpu" is passed to the warning as empty, so it is judged as the plain CPU.
  warn_device_argument(vendor, ep.provider == "cpu" ? std::string() : ep.provider, ep.device);
  return make_onnx_stages(config, ep);
}

void warn_device_argument(std::string_view backend, const std::string& provider, const std::string& device) {
  // With provider "cuda", device "1" returns silently at the digit check while "gpu1" warns. Any
  // other provider except openvino warns for any nonempty device.
  if (device.empty() || provider == "openvino") return;  // OpenVINO takes any device name
  const char* used = "the provider's own device";
  if (provider.empty()) {
    used = "the CPU";
  } else if (provider == "cuda") {
    if (!device.empty() && device.find_first_not_of("0123456789") == std::string::npos) return;
    used = "CUDA_DEVICE_ID, else device 0";
  }
  log::log_msg(log::kWarn, "init: the device argument is not used; the stages run on `used`", "device", device,
               "backend", backend, "provider", provider.empty() ? std::string("cpu") : provider, "used", used);
}

int32_t resolve_engine_mode(std::string_view vendor, const backend::BackendConfig& config,
                            bool has_native_artefact) {
  // An explicit onnx request wins even when a native artefact exists. Only an explicit native
  // request without an artefact throws; auto falls through to the info line and onnx.
  if (config.engine_mode == backend::kModeOnnx) return backend::kModeOnnx;
  if (has_native_artefact) return backend::kModeNative;
  if (config.engine_mode == backend::kModeNative)
    throw std::runtime_error(
        "backend '" + std::string(vendor) +
        "' was asked for engine mode 'native' but its graph engine has no artefact to load for "
        "these models — build/export one, or use engine mode 'onnx' (the .onnx on the vendor "
        "provider) or 'auto'.");
  log::log_msg(log::kInfo, "engine mode: no native artefact — using the ONNX fast path", "backend",
               vendor, "provider", vendor_default_provider(vendor), "det", config.det);
  return backend::kModeOnnx;
}

}  // namespace norva_ocr::cpu
