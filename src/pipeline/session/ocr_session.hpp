#pragma once
// One loaded engine as a caller holds it: a backend, the page pipeline built on it and the
// capabilities it loaded. This is what the Python `Pipeline` object wraps.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "norva_ocr/backend/backend.hpp"
#include "pipeline/unified/unified_ocr_pipeline.hpp"

namespace norva_ocr::pipeline {

// "native"/"ultra"/"graph"/"trt" -> native, "onnx"/"fast"/"ort" -> onnx, anything else auto.
// Exact and case-sensitive.
backend::EngineMode parse_engine_mode(std::string_view text);

struct SessionConfig {
  std::string det, rec, dict, cls, layout, doc_ori;
  std::string backend = "cpu";
  std::string mode = "auto";
  bool fp16 = true;
  std::string device;
};

inline constexpr const char* kNotInitializedMessage = "pipeline not initialized — call init() first";

// Every operation takes the session's mutex, so concurrent callers wait for each other
// instead of sharing the single-request pipeline; callers from Python release the
// interpreter lock before calling in.
class OcrSession {
 public:
  OcrSession() = default;
  ~OcrSession();
  OcrSession(const OcrSession&) = delete;
  OcrSession& operator=(const OcrSession&) = delete;

  // False when the backend name is unknown or the detector or recognizer did not load.
  // Backend creation failures and model errors (a dictionary that does not match the
  // recognizer) throw.
  bool init(const SessionConfig& config);

  // Capability bits (1 layout, 2 tables, 4 formulas, 8 autorotate) of what is loaded now.
  int32_t capability_bits() const;
  bool has_layout() const;
  bool has_table_backend() const;
  bool has_formula_backend() const;
  bool has_doc_ori() const;
  // "" without a backend, else "native", "onnx" or "auto".
  std::string mode() const;

  // Each throws std::runtime_error(kNotInitializedMessage) without an engine.
  std::vector<OCRResultItem> run(const cv::Mat& image);
  std::vector<std::vector<OCRResultItem>> run_batch(const std::vector<cv::Mat>& images);
  int detect_orientation(const cv::Mat& image);
  void warmup();
  // Formula recognizer first, the table recognizer only when that succeeded; false when a
  // configured local backend failed to load.
  bool load_structure();

  // The flags go through the request-option gate first (std::invalid_argument on a refusal,
  // before the engine is looked at); structure recognition is synchronous; items come back
  // assigned to the layout regions whenever the page has regions.
  OcrPipelineResult run_with_layout(const cv::Mat& image, const RunFlags& asked);

 private:
  void drop_engine_and_backend_();
  int32_t capability_bits_locked_() const;
  UnifiedOcrPipeline& engine_or_throw_();

  mutable std::mutex mutex_;
  std::unique_ptr<backend::Backend> backend_;
  std::unique_ptr<UnifiedOcrPipeline> engine_;  // declared after the backend: destroyed first
  int32_t capability_bits_ = 0;
  bool has_layout_ = false;
};

}  // namespace norva_ocr::pipeline
