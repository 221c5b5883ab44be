/*
 * Builds a UnifiedOcrPipeline from a fake detector, a fake recognizer, an optional classifier, an
 * optional layout stage and a fake queue. It keeps raw pointers to each fake so tests can script
 * and inspect them after ownership has moved into the pipeline. It also supplies a uniform page
 * image and helpers that make layout regions and OCR items.
 */
#pragma once
// A pipeline over fake stages, with the stages kept visible for inspection.

#include <memory>

#include <opencv2/core.hpp>

#include "pipeline/unified/fakes.hpp"
#include "pipeline/unified/unified_ocr_pipeline.hpp"

namespace norva_test {

using norva_ocr::pipeline::UnifiedOcrPipeline;

struct Rig {
  explicit Rig(DeviceKind kind = kHost, bool with_cls = true, bool with_layout = false,
               bool queue_async = false)
      : backend(kind), with_cls_(with_cls), with_layout_(with_layout), queue_async_(queue_async) {
    rebuild();
  }

  // A fresh pipeline with fresh stages on the same backend, e.g. after changing its caps.
  void rebuild() {
    // The old pipeline goes first. cls and lay are cleared because they are set again only when
    // their stage is built; otherwise they would keep pointing at the previous stages.
    pipeline.reset();
    cls = nullptr;
    lay = nullptr;
    StageSet stages;
    stages.det_ok = stages.rec_ok = true;
    stages.detector = std::make_unique<FakeDetector>();
    stages.recognizer = std::make_unique<FakeRecognizer>();
    // The pointers are taken before the StageSet is moved into the pipeline, and moving a
    // unique_ptr leaves the object at the same address.
    det = static_cast<FakeDetector*>(stages.detector.get());
    rec = static_cast<FakeRecognizer*>(stages.recognizer.get());
    if (with_cls_) {
      stages.cls_ok = true;
      stages.classifier = std::make_unique<FakeClassifier>();
      cls = static_cast<FakeClassifier*>(stages.classifier.get());
    }
    if (with_layout_) {
      stages.layout = std::make_unique<FakeLayout>();
      lay = static_cast<FakeLayout*>(stages.layout.get());
    }
    // The queue reads the backend's current device kind, so a rebuild after the caps change picks
    // up the new kind.
    auto q = std::make_unique<FakeQueue>(queue_async_, backend.caps().kind);
    queue = q.get();
    pipeline = std::make_unique<UnifiedOcrPipeline>(backend, std::move(stages), std::move(q));
  }

  FakeBackend backend;
  FakeDetector* det = nullptr;
  FakeRecognizer* rec = nullptr;
  FakeClassifier* cls = nullptr;
  FakeLayout* lay = nullptr;
  FakeQueue* queue = nullptr;
  std::unique_ptr<UnifiedOcrPipeline> pipeline;

 private:
  bool with_cls_, with_layout_, queue_async_;
};

// The text note of a page the detector failed on.
inline constexpr const char* kDetectionFailedNote =
    "text stage degraded: detection failed on the page (its run failed or timed out, or the "
    "model output was unusable), so it was not read; it is not blank";

// The text note of a page whose upload failed.
inline constexpr const char* kNotUploadedNote =
    "text stage degraded: the page could not be uploaded (staging allocation failed), so it was "
    "not read; it is not blank";

inline cv::Mat page(int rows = 40, int cols = 60, uint8_t value = 7) {
  return cv::Mat(rows, cols, CV_8UC3, cv::Scalar(value, value, value));
}

// The score defaults to 0.9; every other field keeps its LayoutBox default.
inline layout::LayoutBox region(int32_t label, const Box& box, float score = 0.9f) {
  layout::LayoutBox r;
  r.label = label;
  r.box = box;
  r.score = score;
  return r;
}

inline OCRResultItem item_at(const Box& box, const std::string& text = "t") {
  OCRResultItem item;
  item.text = text;
  item.confidence = 0.9f;
  item.box = box;
  return item;
}

}  // namespace norva_test
