/*
 * Loads a detection model package for CPU and GPU and runs one prediction per canvas.
 * `load_coreml_det` accepts a package only if it has exactly one input and at least one output.
 * When the input's shape has rank 4, it also requires that shape's channels, height and width to
 * equal the canvas's. It creates the serial queue and the semaphore that asynchronous callers use.
 * `coreml_det_predict` wraps the canvas input as a [1, C, H, W] float32 array, predicts, and
 * converts the first H x W values of the first output into the canvas output.
 */
#include "apple/coreml/coreml_det.hpp"

#include <filesystem>

#include "apple/coreml/compiled_models.hpp"
#include "apple/coreml/multi_array_read.hpp"
#include "apple/platform/system_log.hpp"

namespace norva_ocr::apple {

std::unique_ptr<CoremlDetForward> load_coreml_det(const std::string& package, int channels, int height, int width) {
  std::error_code ec;
  if (!std::filesystem::exists(package, ec)) {
    platform::system_log_warning("[apple] det CoreML package not found: %s — using MPSGraph", package.c_str());
    return nullptr;
  }
  const std::string compiled = coreml_compiled_url(package);
  if (compiled.empty()) return nullptr;
  std::string error;
  auto record = std::make_unique<CoremlDetForward>();
  record->model = platform::Model::load(compiled, platform::ComputeUnits::kCpuAndGpu, error);
  if (!record->model) {
    platform::system_log_warning("[apple] det CoreML load failed: %s — using MPSGraph", error.c_str());
    return nullptr;
  }
  const platform::ModelDescription& d = record->model->description();
  if (d.inputs.size() != 1 || d.outputs.empty()) {
    platform::system_log_warning("[apple] det CoreML package has %lu inputs / %lu outputs — expected 1/1+; using MPSGraph",
                         static_cast<unsigned long>(d.inputs.size()), static_cast<unsigned long>(d.outputs.size()));
    return nullptr;
  }
  record->input_name = d.inputs[0].name;
  record->output_name = d.outputs[0].name;
  // An input without a rank-4 multi-array shape is accepted unchecked, and dimension 0, the batch,
  // is never compared.
  if (d.inputs[0].multi_array && d.inputs[0].multi_array->shape.size() == 4) {
    const auto& s = d.inputs[0].multi_array->shape;
    if (s[1] != channels || s[2] != height || s[3] != width) {
      platform::system_log_warning(
          "[apple] det CoreML input [%d,%d,%d] does not match the det canvas [%d,%d,%d] — using MPSGraph",
          static_cast<int>(s[1]), static_cast<int>(s[2]), static_cast<int>(s[3]), channels, height, width);
      return nullptr;
    }
  }
  record->queue = std::make_unique<platform::SerialQueue>("norva.det.coreml");
  record->done = std::make_unique<platform::Semaphore>(0);
  return record;
}

bool coreml_det_predict(const CoremlDetForward& record, const DetCanvasIo& canvas) {
  if (!record.model || canvas.output == nullptr) return false;
  const int64_t c = canvas.channels, h = canvas.height, w = canvas.width;
  // Only the output size is checked here; the input size is passed on to the wrap. For example, H
  // 960 and W 960 need output_bytes of at least 3686400.
  if (c < 1 || h < 1 || w < 1 || canvas.output_bytes / sizeof(float) < static_cast<size_t>(h * w)) return false;
  std::string error;
  platform::MultiArray input;
  // Strides {C*H*W, H*W, W, 1} describe a densely packed canvas with a batch of 1.
  if (!platform::MultiArray::wrap(canvas.input, canvas.input_bytes, platform::ArrayType::kFloat32, {1, c, h, w},
                                  {c * h * w, h * w, w, 1}, input, error))
    return false;
  platform::FeatureMap outputs;
  if (!record.model->predict({{record.input_name, input}}, outputs, error)) {
    platform::system_log("[apple] det CoreML predict failed: %s", error.c_str());
    return false;
  }
  const auto map = outputs.find(record.output_name);
  // A missing or invalid output map fails without a log line, unlike the predict and read
  // failures.
  if (map == outputs.end() || !map->second.valid()) return false;
  // The first H x W values in the map's own order, whatever its strides and element type;
  // a shorter map or one of integers is refused rather than read past or reinterpreted.
  if (!read_multi_array(map->second, 0, h * w, canvas.output, error)) {
    platform::system_log("[apple] det CoreML output unusable: %s", error.c_str());
    return false;
  }
  return true;
}

}  // namespace norva_ocr::apple
