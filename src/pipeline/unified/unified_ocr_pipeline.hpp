#pragma once
// The engine of one loaded model set: one page image in, text items out.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "norva_ocr/backend/backend.hpp"
#include "norva_ocr/backend_routing/backend_spec.hpp"
#include "pipeline/unified/ocr_pipeline_result.hpp"
#include "pipeline/unified/page_scale.hpp"
#include "pipeline/unified/region_router.hpp"
#include "pipeline/unified/stage_batcher.hpp"
#include "pipeline/unified/structure_dispatch.hpp"
#include "pipeline/unified/staging_ring.hpp"
#include "pipeline/unified/stop_check.hpp"

namespace norva_ocr::pipeline {

// True when a box is at least 1.5 times as tall as it is wide (zero width counts as tall):
// those are the lines that may have been read upside down.
bool is_tall_box(const Box& box);

namespace detail {
// A Mat of another type would be read past its rows by stages that wrap it as 8-bit B,G,R:
// std::invalid_argument for anything but an empty or CV_8UC3 matrix.
void check_image_type(const cv::Mat& image);
}  // namespace detail

// Not thread-safe: one request at a time per pipeline. The backend must outlive it.
class UnifiedOcrPipeline {
 public:
  UnifiedOcrPipeline(backend::Backend& backend, backend::StageSet stages,
                     std::unique_ptr<backend::DeviceQueue> main_queue);
  ~UnifiedOcrPipeline();
  UnifiedOcrPipeline(const UnifiedOcrPipeline&) = delete;
  UnifiedOcrPipeline& operator=(const UnifiedOcrPipeline&) = delete;

  // Text only; an empty image gives no items. Throws PageNotReadError, with the text stage's
  // note, for a page whose upload or detection failed. `stop` is asked between the page's
  // stages (RunStopped when it answers true).
  // `words`: each item's words too.
  std::vector<OCRResultItem> run(const cv::Mat& image, const StopCheck& stop = {}, bool words = false);
  // The image is 8-bit, 3-channel B,G,R; `async` only decides how tables and formulas are
  // dispatched. `stop` is asked between the page's stages and, for synchronous dispatch,
  // between its table and formula regions (RunStopped when it answers true).
  OcrPipelineResult run_with_layout(const cv::Mat& image, const RunFlags& flags,
                                    const backend_routing::RequestRouting& routing, bool async,
                                    const StopCheck& stop = {});

  // One list of items per image, in input order. Throws PageNotReadError ("page <index>: "
  // and the note) when a page's upload or detection failed.
  std::vector<std::vector<OCRResultItem>> run_batch(const std::vector<cv::Mat>& images,
                                                    const StopCheck& stop = {}, bool words = false);
  // One result per image, in input order; tables and formulas are always recognized
  // synchronously here. `stop` is asked before every page and between a page's stages: when
  // it answers true no new page starts, work already started is finished, nothing is
  // returned and RunStopped is thrown; the pipeline serves the next call as usual.
  std::vector<OcrPipelineResult> run_batch_with_layout(
      const std::vector<cv::Mat>& images, const RunFlags& flags,
      const backend_routing::RequestRouting& routing, const StopCheck& stop = {});
  // Detection of the next page can overlap recognition of the current one.
  bool supports_stage_pipelining() const;

  // Encoded image bytes; throws ImageDecodeError or ImageTooLargeError.
  OcrPipelineResult run_encoded(const uint8_t* data, size_t length, const RunFlags& flags,
                                const backend_routing::RequestRouting& routing, bool async);
  // 0, 90, 180 or 270; 0 without a page-orientation model.
  int detect_orientation(const cv::Mat& image);
  // One synthetic page through the text path, so every stage loads its lazy state; `stop` is
  // asked between its stages.
  void warmup(const StopCheck& stop = {});
  // The whole image as one "table" (HTML) or "formula" (LaTeX) region on a named recognizer
  // or on one built for this call from `inline_spec`; "" for any other modality. Throws
  // BackendUnavailableError when the recognizer is missing or not ready.
  std::string infer_one(const cv::Mat& image, const std::string& modality,
                        const std::string& backend_name,
                        const backend_routing::BackendSpec* inline_spec);

  // Creates the region router once, then loads the routed formula recognizer. False only
  // when a configured backend is unknown or a local one failed to load, or the routing file
  // cannot be used (missing, not a regular file, too large, unreadable); errors in what the
  // routing configuration says propagate.
  bool load_router_models();
  bool load_formula_model();
  bool load_table_backend();

  bool has_layout_stage() const { return layout_ != nullptr; }
  bool uses_angle_classifier() const { return use_cls_; }
  bool has_orientation() const { return static_cast<bool>(orient_); }
  bool has_default_table_recognizer() const { return default_table_ != nullptr; }
  bool has_default_formula_recognizer() const { return default_formula_ != nullptr; }
  const backend::BackendCaps& caps() const { return caps_; }

 private:
  // A page as the stages see it: uploaded, first scaled down on the host when a side exceeds
  // what the backend reads.
  struct StagedPage {
    backend::ImageView view;  // empty when the upload failed
    PageScale scale;
    cv::Mat scaled;  // the scaled pixels, which a host view points at
  };

  // Makes `stop` the check of one call (none when it is empty).
  class StopScope {
   public:
    StopScope(UnifiedOcrPipeline& pipeline, const StopCheck& stop);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

   private:
    UnifiedOcrPipeline& pipeline_;
    const StopCheck* outer_;
  };
  // Throws RunStopped when the current call's check asks for it; nothing without a check.
  void stop_if_asked_();

  bool stages_through_ring_() const;
  backend::ImageView upload_image_(const cv::Mat& image);
  StagedPage stage_page_(const cv::Mat& image);
  // `page`: the caller's page and the size of the view, which the stages read.
  OcrPipelineResult run_from_view_(const backend::ImageView& view, const PageScale& page,
                                   const RunFlags& flags,
                                   const backend_routing::RequestRouting& routing, bool async);
  backend::PageDetection detect_(const backend::ImageView& view, int rows, int cols);
  void classify_angles_(const backend::ImageView& view, std::vector<Box>& boxes);
  // The page's lines, read with the current call's stop point lent to the recognizer; with
  // `words`, each box's words too.
  std::vector<backend::RecResult> recognize_(const backend::ImageView& view, const std::vector<Box>& boxes,
                                             std::vector<std::vector<OCRWord>>* words = nullptr);
  // Empty when the layout stage cannot run asynchronously; then the caller runs it at once.
  backend::StageFuture<std::vector<layout::LayoutBox>> enqueue_layout_(
      const backend::ImageView& view, int rows, int cols);
  // Both store the page's regions in `result`, with a layout note when the run lost some.
  void run_layout_now_(const backend::ImageView& view, int rows, int cols,
                       OcrPipelineResult& result);
  void take_layout_(backend::StageFuture<std::vector<layout::LayoutBox>>& pending,
                    OcrPipelineResult& result);
  void keep_layout_(std::vector<layout::LayoutBox> regions, OcrPipelineResult& result) const;
  // Items to regions and the reading order, when asked for and the page has regions.
  static void order_reading_(const RunFlags& flags, OcrPipelineResult& result);

  std::vector<OcrPipelineResult> run_pipelined(const std::vector<cv::Mat>& images,
                                               const RunFlags& flags,
                                               const backend_routing::RequestRouting& routing);
  std::vector<OcrPipelineResult> run_fully_batched_(const std::vector<cv::Mat>& images,
                                                    const RunFlags& flags,
                                                    const backend_routing::RequestRouting& routing);
  void run_batch_layout_stage_(const std::vector<backend::ImageCrops>& pages,
                               std::vector<OcrPipelineResult>& results, const RunFlags& flags,
                               const backend_routing::RequestRouting& routing);

  backend::ITableRecognizer* pick_table_recognizer_(const std::string& name) const;
  backend::IFormulaRecognizer* pick_formula_recognizer_(const std::string& name) const;
  // Adds the table regions the layout model missed (the table finder), before routing.
  void find_tables_(OcrPipelineResult& result, const backend::ImageView& view, const RunFlags& flags) const;
  void dispatch_router_(OcrPipelineResult& result, const backend::ImageView& view,
                        const std::vector<Box>& boxes, const RunFlags& flags,
                        const backend_routing::RequestRouting& routing, bool async);
  void dispatch_tables_(OcrPipelineResult& result, const backend::ImageView& view,
                        backend::ITableRecognizer* recognizer, bool async);
  void dispatch_formulas_(OcrPipelineResult& result, const backend::ImageView& view,
                          backend::IFormulaRecognizer* recognizer, bool async);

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
  std::unique_ptr<router::ZanRouter> router_;  // created by load_router_models
  router::RoutingPlan plan_;                   // reused by every request
  // Table and formula recognizers by routing name, one default each (the latest loaded).
  std::map<std::string, std::unique_ptr<backend::ITableRecognizer>> table_recognizers_;
  std::map<std::string, std::unique_ptr<backend::IFormulaRecognizer>> formula_recognizers_;
  backend::ITableRecognizer* default_table_ = nullptr;
  backend::IFormulaRecognizer* default_formula_ = nullptr;
  // The model and tokenizer of the last local formula backend that loaded: inline formula
  // requests run on them, since a request may not name files of its own.
  std::optional<FormulaModelPaths> formula_model_;
  const StopCheck* stop_ = nullptr;      // the current call's check, if it has one
  std::function<void()> stage_stop_;  // stop_if_asked_, as the stages call it
  // Reused by every request so a steady stream of pages allocates no new scratch.
  std::vector<int32_t> cls_indices_;
  std::vector<Box> cls_boxes_;
};

}  // namespace norva_ocr::pipeline
