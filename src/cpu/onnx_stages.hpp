#pragma once
// The ONNX stage set: the four page stages and the page-orientation model, loaded from a
// backend configuration. The host backend uses it for everything; the Apple backend for the
// models it has no native graph for.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "analysis/classification/ort_doc_orientation.hpp"
#include "norva_ocr/backend/backend.hpp"

namespace norva_ocr::cpu {

struct OnnxStages {
  backend::StageSet stages;
  std::unique_ptr<classification::OrtDocOrientation> orientation;  // null when not loaded
};

// The execution provider a vendor's backend asks for when nothing else is configured:
// "amd" migraphx, "intel" openvino, "apple" coreml, "nvidia" cuda, any other vendor none.
std::string vendor_default_provider(std::string_view vendor);

// Loads every configured stage with `ep`. Detector and recognizer stay in the set even when
// they fail (det_ok / rec_ok say so); an optional stage that fails is left out with one error
// line naming its file, and its flag or bit stays clear for the caller to refuse the load.
// The recognizer needs its dictionary: none, one that cannot be used and one that does not
// fit the model each leave rec_ok false, with a line saying which.
OnnxStages make_onnx_stages(const backend::BackendConfig& config, const backend::EpConfig& ep);

// As make_onnx_stages, with an empty provider taken from NORVA_EP_PROVIDER, else the
// vendor's default. "cpu" is passed on as the explicit request for no provider.
OnnxStages make_vendor_onnx_stages(std::string_view vendor, const backend::BackendConfig& config);

// One warning when init's `device` argument does nothing as given: `provider` (the execution
// provider the stages run on; empty for the plain CPU) takes no device, or takes a device
// number (CUDA) and was given other text. Nothing for an empty `device`.
void warn_device_argument(std::string_view backend, const std::string& provider, const std::string& device);

// 1 (native) when the backend has a native artefact and was not asked for onnx, else 2;
// throws std::runtime_error when native was asked for and there is no artefact.
int32_t resolve_engine_mode(std::string_view vendor, const backend::BackendConfig& config,
                            bool has_native_artefact);

}  // namespace norva_ocr::cpu
