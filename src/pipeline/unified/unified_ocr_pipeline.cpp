/*
 * Runs one page through upload, detection, angle classification, recognition, optional layout,
 * structure routing and reading order. run and run_with_layout install a stop check through
 * StopScope, then stage_page_ downscales the page when needed and upload_image_ copies it to the
 * device. run_from_view_ works on that view, and its result is mapped back to page coordinates
 * afterwards. Layout can run on its own queue alongside recognition, ordered after the upload by
 * an event. The staging ring, the classification buffers, the layout queue, the event and stop_
 * are members shared by every call on the same pipeline.
 */
#include "pipeline/unified/unified_ocr_pipeline.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/classification/cls_all_boxes.hpp"
#include "analysis/layout/order_model.hpp"
#include "norva_ocr/errors.hpp"
#include "norva_ocr/log.hpp"
#include "pipeline/unified/detection_scale.hpp"
#include "pipeline/unified/layout_assignment.hpp"
#include "pipeline/unified/learned_order.hpp"
#include "pipeline/unified/line_sort.hpp"
#include "pipeline/unified/reading_order.hpp"
#include "pipeline/unified/stage_notes.hpp"
#include "pipeline/unified/text_items.hpp"

namespace norva_ocr::pipeline {

namespace {

// The score threshold passed to every layout run, whether queued or synchronous.
constexpr float kLayoutScoreThreshold = 0.3f;
constexpr int32_t kReadingOrderMinGap = 1;

}  // namespace

namespace detail {

// Empty images pass this check; the callers then return empty results.
void check_image_type(const cv::Mat& image) {
  if (!image.empty() && image.type() != CV_8UC3)
    throw std::invalid_argument("image must be an 8-bit 3-channel B,G,R matrix");
}

}  // namespace detail

// Width is the longer of edges 0–1 and 3–2, and height the longer of edges 0–3 and 1–2.
bool is_tall_box(const Box& box) {
  const auto span = [](int32_t a, int32_t b) {
    // The difference of two int32 values always fits in uint32 once its absolute value is taken.
    return static_cast<uint32_t>(std::abs(static_cast<int64_t>(a) - static_cast<int64_t>(b)));
  };
  // 128-bit so that no coordinate can wrap the products.
  using Wide = unsigned __int128;
  const Wide w = std::max(span(box[1][0], box[0][0]), span(box[2][0], box[3][0]));
  const Wide h = std::max(span(box[3][1], box[0][1]), span(box[2][1], box[1][1]));
  // h / w >= 1.5, in integers: h^2 >= floor(2.25 w^2).
  return h * h >= (225 * w * w) / 100;
}

// use_cls_ is set only when the stage set allows classification and a classifier exists.
// stage_stop_ calls stop_if_asked_, so a stage lent it observes whichever StopScope is active.
UnifiedOcrPipeline::UnifiedOcrPipeline(backend::Backend& backend, backend::StageSet stages,
                                       std::unique_ptr<backend::DeviceQueue> main_queue)
    : backend_(backend),
      caps_(backend.caps()),
      allocator_(backend.allocator()),
      main_queue_(std::move(main_queue)),
      detector_(std::move(stages.detector)),
      recognizer_(std::move(stages.recognizer)),
      classifier_(std::move(stages.classifier)),
      layout_(std::move(stages.layout)),
      orient_(backend.make_orient_func()),
      use_cls_(stages.cls_ok && classifier_ != nullptr),
      stage_stop_([this] { stop_if_asked_(); }) {
  if (!main_queue_ || !detector_ || !recognizer_)
    throw std::invalid_argument("UnifiedOcrPipeline needs a queue, a detector and a recognizer");
  // This runs in the body because it needs the detector already moved into detector_.
  det_batcher_ = shared_detection_batcher(caps_, detector_.get());
}

UnifiedOcrPipeline::~UnifiedOcrPipeline() = default;

UnifiedOcrPipeline::StopScope::StopScope(UnifiedOcrPipeline& pipeline, const StopCheck& stop)
    : pipeline_(pipeline), outer_(pipeline.stop_) {
  // An empty check leaves the outer one in place, so an inner call made without its own check
  // keeps its caller's check.
  if (stop) pipeline.stop_ = &stop;
}

// Restores the outer check on any exit, including exceptions.
UnifiedOcrPipeline::StopScope::~StopScope() { pipeline_.stop_ = outer_; }

// With no check installed, this never stops the run.
void UnifiedOcrPipeline::stop_if_asked_() {
  if (stop_ != nullptr) stop_if_asked(*stop_);
}

std::vector<OCRResultItem> UnifiedOcrPipeline::run(const cv::Mat& image, const StopCheck& stop, bool words) {
  // Text only. Items are all this answer carries, so a page that was not read raises rather
  // than come back as a blank page.
  OcrPipelineResult result =
      run_with_layout(image, RunFlags{.words = words}, backend_routing::RequestRouting{}, false, stop);
  if (result.text_unread) throw PageNotReadError(result.text_warning);
  return std::move(result.items);
}

OcrPipelineResult UnifiedOcrPipeline::run_with_layout(const cv::Mat& image, const RunFlags& flags,
                                                      const backend_routing::RequestRouting& routing,
                                                      bool async, const StopCheck& stop) {
  const StopScope scope(*this, stop);
  detail::check_image_type(image);
  // An empty image returns an empty result with no note, unlike a failed upload below.
  if (image.empty()) return {};
  const StagedPage page = stage_page_(image);
  if (page.view.data == nullptr) {
    OcrPipelineResult result;
    note_page_not_uploaded(result);
    return result;
  }
  OcrPipelineResult result = run_from_view_(page.view, page.scale, flags, routing, async);
  // Boxes were found on the possibly scaled image, so they are mapped back to the original size.
  map_result_to_page(result, page.scale);
  return result;
}

bool UnifiedOcrPipeline::stages_through_ring_() const {
  // Host backends read the cv::Mat memory directly.
  return caps_.kind != backend::kHost && allocator_ != nullptr;
}

backend::ImageView UnifiedOcrPipeline::upload_image_(const cv::Mat& image) {
  backend::ImageView view;
  view.rows = image.rows;
  view.cols = image.cols;
  if (!stages_through_ring_()) {
    // No copy is made: the view aliases the image, which must outlive every use of the view.
    view.data = image.data;
    view.row_bytes = image.step[0];
    view.kind = backend::kHost;
    return view;
  }

  staging_ring_.set_allocator(allocator_);
  // Packed as 3 bytes per pixel, which holds because check_image_type requires CV_8UC3. For
  // example, 640 columns give 1920 bytes per row.
  const size_t row_bytes = static_cast<size_t>(image.cols) * 3;
  const size_t total = static_cast<size_t>(image.rows) * row_bytes;
  const auto [host, device] = staging_ring_.acquire(total);
  // Returns a view with null data; every caller tests view.data for this.
  if (host == nullptr || device == nullptr) {
    log::log_msg(log::kError, "upload_image_: staging allocation failed");
    return backend::ImageView{};
  }
  auto* dst = static_cast<uint8_t*>(host);
  // A continuous Mat is copied in one block. Otherwise rows are copied one at a time, skipping the
  // Mat's row padding.
  if (image.isContinuous()) {
    std::memcpy(dst, image.data, total);
  } else {
    for (int r = 0; r < image.rows; ++r) std::memcpy(dst + r * row_bytes, image.ptr(r), row_bytes);
  }
  // The copy is queued on the main queue. enqueue_layout_ and detect_ make work on other queues
  // wait for it.
  allocator_->copy_h2d(device, host, total, *main_queue_);
  view.data = static_cast<const uint8_t*>(device);
  view.row_bytes = row_bytes;
  view.kind = caps_.kind;
  return view;
}

UnifiedOcrPipeline::StagedPage UnifiedOcrPipeline::stage_page_(const cv::Mat& image) {
  StagedPage page;
  // On host backends the view points into page.scaled, so the StagedPage must outlive the view.
  page.scale = fit_page(image.rows, image.cols, caps_.max_page_side);
  if (!page.scale.scaled()) {
    page.view = upload_image_(image);
    return page;
  }
  // Area averaging keeps thin strokes that point sampling would drop.
  cv::resize(image, page.scaled, cv::Size(page.scale.scaled_cols, page.scale.scaled_rows), 0, 0,
             cv::INTER_AREA);
  page.view = upload_image_(page.scaled);
  return page;
}

OcrPipelineResult UnifiedOcrPipeline::run_from_view_(const backend::ImageView& view,
                                                     const PageScale& page, const RunFlags& flags,
                                                     const backend_routing::RequestRouting& routing,
                                                     bool async) {
  const int rows = page.scaled_rows;
  const int cols = page.scaled_cols;
  OcrPipelineResult result;
  // A zero-sized page or a failed view yields an empty result with no notes.
  if (rows < 1 || cols < 1 || view.data == nullptr) return result;

  const bool do_layout = flags.layout && layout_ != nullptr;
  // Layout-only requests skip detection and recognition and run layout synchronously.
  if (!flags.text) {
    if (do_layout) run_layout_now_(view, rows, cols, result);
    return result;
  }

  // A stop between stages drops the page; a pending layout run is finished by its future.
  backend::PageDetection detected = detect_(view, rows, cols);
  stop_if_asked_();
  note_page_detection(result, detected, page);
  std::vector<Box> boxes = std::move(detected.boxes);
  sort_boxes_into_lines(boxes);
  // Layout is queued after detection, so it runs on its own queue while classification and
  // recognition use the main queue.
  backend::StageFuture<std::vector<layout::LayoutBox>> pending_layout;
  if (do_layout) {
    pending_layout = enqueue_layout_(view, rows, cols);
    // An invalid future means layout cannot run asynchronously, so it runs now on the main queue.
    if (!pending_layout.valid()) {
      run_layout_now_(view, rows, cols, result);
      stop_if_asked_();
    }
  }
  classify_angles_(view, boxes);
  stop_if_asked_();
  std::vector<std::vector<OCRWord>> words;
  const std::vector<backend::RecResult> texts = recognize_(view, boxes, flags.words ? &words : nullptr);
  // The layout result is collected only after recognition, so the two stages overlap.
  if (pending_layout.valid()) take_layout_(pending_layout, result);
  // dropped_count is read right after this page's recognition run.
  assemble_text_items(boxes, texts, recognizer_->dropped_count(), result, flags.words ? &words : nullptr);
  stop_if_asked_();
  // Routing and ordering need both the items and the layout regions, so they come last.
  dispatch_router_(result, view, boxes, flags, routing, async);
  order_reading_(flags, result);
  return result;
}

backend::StageFuture<std::vector<layout::LayoutBox>> UnifiedOcrPipeline::enqueue_layout_(
    const backend::ImageView& view, int rows, int cols) {
  // An empty future tells the caller to fall back to a synchronous run. The layout queue is
  // created on first use.
  if (layout_ == nullptr || !layout_->supports_async()) return {};
  if (!layout_queue_) layout_queue_ = backend_.make_queue();
  if (!layout_queue_) return {};
  // The event is needed only when both queues are asynchronous; it is created once and reused.
  if (main_queue_->is_async() && layout_queue_->is_async()) {
    if (!event_) event_ = main_queue_->make_event();
    // Layout must not read the page before its upload, queued on the main queue, is done.
    if (event_) {
      main_queue_->record(*event_);
      layout_queue_->wait(*event_);
    }
  }
  return layout_->enqueue(view, rows, cols, kLayoutScoreThreshold, *layout_queue_);
}

void UnifiedOcrPipeline::run_layout_now_(const backend::ImageView& view, int rows, int cols,
                                         OcrPipelineResult& result) {
  keep_layout_(layout_->run(view, rows, cols, kLayoutScoreThreshold, *main_queue_), result);
}

void UnifiedOcrPipeline::take_layout_(backend::StageFuture<std::vector<layout::LayoutBox>>& pending,
                                      OcrPipelineResult& result) {
  keep_layout_(pending.get(), result);
}

// The stage's failure is read right after its run, before the stage runs another page.
void UnifiedOcrPipeline::keep_layout_(std::vector<layout::LayoutBox> regions,
                                      OcrPipelineResult& result) const {
  // The regions are stored even when the stage reports a failure.
  result.layout = std::move(regions);
  const std::string_view failure = layout_->failure_reason();
  if (failure.empty()) return;
  append_stage_note(result.layout_degraded, result.layout_warning,
                    "layout stage degraded: " + std::string(failure));
}

void UnifiedOcrPipeline::order_reading_(const RunFlags& flags, OcrPipelineResult& result) {
  if (!flags.reading_order) return;
  // A page on which the model found no region still has its lines in the order, as one block
  // of their own; a failed layout run keeps an empty order, reported by layout_degraded.
  if (result.layout.empty() && !result.layout_degraded) assign_items_without_regions(result, result.layout);
  // Still empty here only if layout failed, or if the fallback added no block.
  if (result.layout.empty()) return;
  // Items must be assigned to regions before either ordering method runs.
  assign_items_to_layout(result, result.layout);
  if (!flags.learned_order) {
    result.reading_order = layout::assign_reading_order_for_results(result.items, result.layout,
                                                                    kReadingOrderMinGap);
    return;
  }
  std::string error;
  const std::shared_ptr<layout::OrderModel> model =
      layout::shared_order_model(layout::order_model_path(), layout::kPairFeatureCount, error);
  // When the model cannot be loaded, the rule-based order is used and only a warning is added;
  // layout_degraded is left unchanged.
  if (!model) {
    result.reading_order = layout::assign_reading_order_for_results(result.items, result.layout,
                                                                    kReadingOrderMinGap);
    append_note(result.layout_warning, "reading order: " + error + "; the rule-based order was used");
    return;
  }
  layout::LearnedOrder learned =
      layout::learned_reading_order(result.items, result.layout, kReadingOrderMinGap, *model);
  result.reading_order = std::move(learned.order);
  // The order comes from `learned` in both cases; a non-empty failure only adds the note.
  if (!learned.failure.empty())
    append_note(result.layout_warning, "reading order: " + learned.failure + "; the rule-based order was used");
}

backend::PageDetection UnifiedOcrPipeline::detect_(const backend::ImageView& view, int rows,
                                                   int cols) {
  // Without a shared batcher, the page is detected directly on this pipeline's queue.
  if (!det_batcher_) return detector_->run_page(view, rows, cols, *main_queue_);
  // Only when pages may be coalesced and the queue is asynchronous; flush and synchronize block
  // until the upload is done.
  if (det_batcher_->preferred_batch_size() >= 2 && main_queue_->is_async()) {
    // The batch leader may be another pipeline on its own queue: the page upload queued on
    // ours must be complete before it reads the view.
    main_queue_->flush();
    main_queue_->synchronize();
  }
  return det_batcher_->detect_page(*detector_, *main_queue_, view, rows, cols);
}

std::vector<backend::RecResult> UnifiedOcrPipeline::recognize_(const backend::ImageView& view,
                                                               const std::vector<Box>& boxes,
                                                               std::vector<std::vector<OCRWord>>* words) {
  const LentStopPoint lent(*recognizer_, stage_stop_);
  const WordsAsked asked(*recognizer_, words != nullptr);
  // The stop point and the words request are lent only for the length of this run, through the two
  // guards above.
  std::vector<backend::RecResult> texts = recognizer_->run(view, boxes, *main_queue_);
  // Words are taken after the run that produced them.
  if (words != nullptr) *words = recognizer_->take_words();
  return texts;
}

void UnifiedOcrPipeline::classify_angles_(const backend::ImageView& view, std::vector<Box>& boxes) {
  if (!use_cls_ || classifier_ == nullptr || boxes.empty()) return;
  // A global switch classifies every box in place and skips the tall-box filter.
  if (classification::cls_all_boxes_enabled()) {
    classifier_->run(view, boxes, *main_queue_);
    return;
  }
  cls_indices_.clear();
  cls_boxes_.clear();
  for (size_t i = 0; i < boxes.size(); ++i) {
    // Only boxes at least 1.5 times taller than wide are sent to the classifier.
    if (!is_tall_box(boxes[i])) continue;
    cls_indices_.push_back(static_cast<int32_t>(i));
    cls_boxes_.push_back(boxes[i]);
  }
  if (cls_indices_.empty()) return;
  classifier_->run(view, cls_boxes_, *main_queue_);
  // The classifier may rewrite cls_boxes_; the min keeps the copy back in range if it returns
  // fewer boxes, and each turned box goes back to its original index.
  const size_t turned = std::min(cls_indices_.size(), cls_boxes_.size());
  for (size_t j = 0; j < turned; ++j)
    boxes[static_cast<size_t>(cls_indices_[j])] = cls_boxes_[j];
}

}  // namespace norva_ocr::pipeline
