#pragma once
// What the engine was built against, as the module's build_info() shows it.

#include <string>
#include <vector>

namespace norva_ocr::pipeline {

struct BuildInfo {
  std::string ort_version;             // the ONNX Runtime library actually loaded
  std::vector<std::string> providers;  // execution providers that library offers, in its order
  std::vector<std::string> backends;   // registered backend names, highest priority first
};

BuildInfo build_info();

}  // namespace norva_ocr::pipeline
