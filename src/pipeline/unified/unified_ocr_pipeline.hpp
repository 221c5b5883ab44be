#pragma once
// The engine of one loaded model set: one page image in, text items out.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "norva_ocr/backend/backend.hpp"
#include "norva_ocr/backend_routing/backend_spec.hpp"
#include "pipeline/unified/ocr_pipeline_result.hpp"
#include "pipeline/unified/stage_batcher.hpp"
#include "pipeline/unified/staging_ring.hpp"

namespace norva_ocr::pipeline {

// True when a box is at least 1.5 times as tall as it is wide (zero width counts as tall):
// those are the lines that may have been read upside down.
bool is_tall_box(const Box& box);

// Not thread-safe: one request at a time per pipeline. The backend must outlive it.
class UnifiedOcrPipeline {
 public:
  UnifiedOcrPipeline(backend::Backend& backend, backend::StageSet stages,
                     std::unique_ptr<backend::DeviceQueue> main_queue);
  ~UnifiedOcrPipeline();
  UnifiedOcrPipeline(const UnifiedOcrPipeline&) = delete;
  UnifiedOcrPipeline& operator=(const UnifiedOcrPipeline&) = delete;

  // Text only; an empty image gives no items.
  std::vector<OCRResultItem> run(const cv::Mat& image);
  // The image is 8-bit, 3-channel B,G,R; `async` only decides how tables and formulas are
  // dispatched.
  OcrPipelineResult run_with_layout(const cv::Mat& image, const RunFlags& flags,
                                    const backend_routing::RequestRouting& routing, bool async);

  bool has_layout_stage() const { return layout_ != nullptr; }
  bool uses_angle_classifier() const { return use_cls_; }
  bool has_orientation() const { return static_cast<bool>(orient_); }
  bool has_default_table_recognizer() const { return default_table_ != nullptr; }
  bool has_default_formula_recognizer() const { return default_formula_ != nullptr; }
  const backend::BackendCaps& caps() const { return caps_; }

 private:
  bool stages_through_ring_() const;
  backend::ImageView upload_image_(const cv::Mat& image);
  OcrPipelineResult run_from_view_(const backend::ImageView& view, int rows, int cols,
                                   const RunFlags& flags,
                                   const backend_routing::RequestRouting& routing, bool async);
  std::vector<Box> detect_(const backend::ImageView& view, int rows, int cols);
  void classify_angles_(const backend::ImageView& view, std::vector<Box>& boxes);

  StagingRing staging_ring_;
  backend::Backend& backend_;
  backend::BackendCaps caps_;
  std::shared_ptr<backend::IDeviceAllocator> allocator_;
  std::unique_ptr<backend::DeviceQueue> main_queue_;
  std::unique_ptr<backend::DeviceQueue> layout_queue_;  // created by the asynchronous layout path
  std::unique_ptr<backend::IKernels> kernels_;          // created by device-side image decoding
  std::unique_ptr<backend::DeviceEvent> event_;         // orders layout after the page upload
  std::unique_ptr<backend::IDetector> detector_;
  std::unique_ptr<backend::IRecognizer> recognizer_;
  std::unique_ptr<backend::IClassifier> classifier_;
  std::unique_ptr<backend::ILayout> layout_;
  std::function<int(const cv::Mat&)> orient_;
  std::shared_ptr<DetectionBatcher> det_batcher_;  // null unless detection batching is on
  bool use_cls_ = false;
  // Table and formula recognizers by routing name, one default each; nothing registers
  // them yet, so both defaults stay empty.
  std::map<std::string, std::unique_ptr<backend::ITableRecognizer>> table_recognizers_;
  std::map<std::string, std::unique_ptr<backend::IFormulaRecognizer>> formula_recognizers_;
  backend::ITableRecognizer* default_table_ = nullptr;
  backend::IFormulaRecognizer* default_formula_ = nullptr;
  // Reused by every request so a steady stream of pages allocates no new scratch.
  std::vector<int32_t> cls_indices_;
  std::vector<Box> cls_boxes_;
};

}  // namespace norva_ocr::pipeline
