/*
 * Gathers the loaded ONNX Runtime's version, its execution providers and the registered backend
 * names into one BuildInfo.
 */
#include "pipeline/session/build_info.hpp"

#include <onnxruntime_cxx_api.h>

#include "norva_ocr/backend/backend.hpp"

namespace norva_ocr::pipeline {

BuildInfo build_info() {
  BuildInfo info;
  info.ort_version = Ort::GetVersionString();
  info.providers = Ort::GetAvailableProviders();
  for (const auto name : backend::available_backends()) info.backends.emplace_back(name);
  return info;
}

}  // namespace norva_ocr::pipeline
