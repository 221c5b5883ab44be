#pragma once
// The detector's optional CoreML forward (NORVA_APPLE_DET_COREML): one canvas's network run
// from a model package instead of the graph engine. The record is held by the detector;
// asynchronous requests post the prediction to its serial queue and hand the outcome back
// through its semaphore.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "apple/platform/coreml.hpp"
#include "apple/platform/dispatch.hpp"

namespace norva_ocr::apple {

struct CoremlDetForward {
  std::unique_ptr<platform::Model> model;
  std::string input_name;
  std::string output_name;
  // Declared before the queue so that it outlives the queue's last task (the queue is
  // destroyed first and finishes its tasks).
  std::unique_ptr<platform::Semaphore> done;     // count 0; signalled once per posted prediction
  std::unique_ptr<platform::SerialQueue> queue;  // "norva.det.coreml"
  std::atomic<bool> ok{false};                   // outcome of the latest posted prediction
};

// The canvas memory one forward reads and writes: input C x H x W float32 (the resized,
// normalised page), output H x W float32 (the probability map).
struct DetCanvasIo {
  float* input = nullptr;
  size_t input_bytes = 0;
  float* output = nullptr;
  size_t output_bytes = 0;
  int channels = 0;
  int height = 0;
  int width = 0;
};

// Loads `package` for a C x H x W canvas with CPU and GPU compute units; null with one
// "[apple] det CoreML ..." line when it cannot serve the canvas (the graph is used then).
std::unique_ptr<CoremlDetForward> load_coreml_det(const std::string& package, int channels, int height, int width);

// One prediction on the canvas input into the canvas output: float32, float16 and float64
// maps are converted through their strides; a map of another element type or of fewer than
// H x W values is refused. False on any failure (the output may then hold anything).
bool coreml_det_predict(const CoremlDetForward& record, const DetCanvasIo& canvas);

}  // namespace norva_ocr::apple
