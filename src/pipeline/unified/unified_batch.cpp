// Several pages through one pipeline: page by page, pipelined (the next page's detection
// overlaps the current page's recognition) or fully batched (one detection and one
// recognition call for the whole batch).
#include <string>
#include <utility>
#include <vector>

#include "norva_ocr/errors.hpp"
#include "norva_ocr/log.hpp"
#include "pipeline/unified/detection_scale.hpp"
#include "pipeline/unified/line_sort.hpp"
#include "pipeline/unified/stage_notes.hpp"
#include "pipeline/unified/text_items.hpp"
#include "pipeline/unified/unified_ocr_pipeline.hpp"

namespace norva_ocr::pipeline {

namespace {

constexpr size_t kRingEntriesAtRest = 2;

// Cuts or extends a backend's batch answer to the page count, logging the broken contract.
template <typename T>
void repair_size(std::vector<T>& lists, size_t expected, const char* message) {
  if (lists.size() == expected) return;
  log::log_msg(log::kError, message, "expected", static_cast<int32_t>(expected), "returned",
               static_cast<int64_t>(lists.size()));
  lists.resize(expected);
}

// Shrinks the ring back when the batch ends, by return or by exception.
class RingTrim {
 public:
  RingTrim(StagingRing& ring, bool active) : ring_(ring), active_(active) {}
  ~RingTrim() {
    if (active_) ring_.trim(kRingEntriesAtRest);
  }
  RingTrim(const RingTrim&) = delete;
  RingTrim& operator=(const RingTrim&) = delete;

 private:
  StagingRing& ring_;
  bool active_;
};

}  // namespace

std::vector<std::vector<OCRResultItem>> UnifiedOcrPipeline::run_batch(
    const std::vector<cv::Mat>& images, const StopCheck& stop, bool words) {
  std::vector<OcrPipelineResult> results =
      run_batch_with_layout(images, RunFlags{.words = words}, backend_routing::RequestRouting{}, stop);
  std::vector<std::vector<OCRResultItem>> out;
  out.reserve(results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    // As in `run`: an unread page must not pass for a blank one.
    if (results[i].text_unread)
      throw PageNotReadError("page " + std::to_string(i) + ": " + results[i].text_warning);
    out.push_back(std::move(results[i].items));
  }
  return out;
}

bool UnifiedOcrPipeline::supports_stage_pipelining() const {
  const bool coalescing = det_batcher_ && det_batcher_->preferred_batch_size() > 1;
  return !coalescing && detector_ != nullptr && detector_->supports_async();
}

std::vector<OcrPipelineResult> UnifiedOcrPipeline::run_batch_with_layout(
    const std::vector<cv::Mat>& images, const RunFlags& flags,
    const backend_routing::RequestRouting& routing, const StopCheck& stop) {
  const StopScope scope(*this, stop);
  std::vector<OcrPipelineResult> results;
  if (images.empty()) return results;
  if (!flags.text || images.size() == 1) {
    results.reserve(images.size());
    for (const auto& image : images) {
      stop_if_asked_();
      results.push_back(run_with_layout(image, flags, routing, false));
    }
    return results;
  }
  for (const auto& image : images) detail::check_image_type(image);
  if (supports_stage_pipelining()) return run_pipelined(images, flags, routing);
  return run_fully_batched_(images, flags, routing);
}

std::vector<OcrPipelineResult> UnifiedOcrPipeline::run_fully_batched_(
    const std::vector<cv::Mat>& images, const RunFlags& flags,
    const backend_routing::RequestRouting& routing) {
  const size_t n = images.size();
  std::vector<OcrPipelineResult> results(n);
  const bool through_ring = stages_through_ring_();
  RingTrim trim(staging_ring_, through_ring);
  if (through_ring) staging_ring_.reserve(n);

  // Only uploaded pages reach the stages, packed in input order; an empty page keeps its
  // empty result and a page whose upload failed a note saying it was not read.
  std::vector<size_t> live;
  std::vector<StagedPage> staged;
  std::vector<backend::ImageView> views;
  std::vector<std::pair<int, int>> sizes;
  live.reserve(n);
  staged.reserve(n);
  views.reserve(n);
  sizes.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const cv::Mat& image = images[i];
    if (image.empty()) continue;
    stop_if_asked_();
    StagedPage page = stage_page_(image);
    if (page.view.data == nullptr) {
      log::log_msg(log::kError, "batch: page upload failed; page will come back empty", "rows",
                   static_cast<int32_t>(image.rows), "cols", static_cast<int32_t>(image.cols));
      note_page_not_uploaded(results[i]);
      continue;
    }
    live.push_back(i);
    views.push_back(page.view);
    sizes.emplace_back(page.view.rows, page.view.cols);
    staged.push_back(std::move(page));
  }
  const size_t m = live.size();
  if (m == 0) return results;

  // The stages' batch calls stop between their pages; the pipeline between its own steps.
  std::vector<backend::PageDetection> detected;
  {
    const LentStopPoint lent(*detector_, stage_stop_);
    stop_if_asked_();
    detected = detector_->run_batch_pages(views, sizes, *main_queue_);
  }
  const size_t returned = detected.size();
  repair_size(detected, m, "IDetector::run_batch violated its size contract");
  for (size_t k = returned; k < m; ++k) {
    stop_if_asked_();
    detected[k] = detector_->run_page(views[k], sizes[k].first, sizes[k].second, *main_queue_);
  }

  std::vector<backend::ImageCrops> pages(m);
  for (size_t k = 0; k < m; ++k) {
    stop_if_asked_();
    std::vector<Box>& boxes = detected[k].boxes;
    sort_boxes_into_lines(boxes);
    classify_angles_(views[k], boxes);
    pages[k] = backend::ImageCrops{views[k], std::move(boxes)};
  }
  std::vector<std::vector<backend::RecResult>> texts;
  std::vector<std::vector<std::vector<OCRWord>>> words;
  {
    const LentStopPoint lent(*recognizer_, stage_stop_);
    const WordsAsked asked(*recognizer_, flags.words);
    stop_if_asked_();
    texts = recognizer_->run_multi(pages, *main_queue_);
    if (flags.words) words = recognizer_->take_multi_words();
  }
  repair_size(texts, m, "IRecognizer::run_multi violated its size contract");

  std::vector<OcrPipelineResult> read(m);
  for (size_t k = 0; k < m; ++k) {
    note_page_detection(read[k], detected[k], staged[k].scale);
    assemble_text_items(pages[k].boxes, texts[k], 0, read[k], k < words.size() ? &words[k] : nullptr);
  }
  const int dropped = recognizer_->dropped_count();
  if (dropped > 0) {
    const std::string note = "text stage degraded: recognition dropped " + std::to_string(dropped) +
                             " crop(s) somewhere in this " + std::to_string(n) +
                             "-image batch (per-page attribution is not available; they are not "
                             "blank)";
    for (auto& r : read) append_stage_note(r.text_degraded, r.text_warning, note);
  }
  if (flags.layout && layout_ != nullptr) run_batch_layout_stage_(pages, read, flags, routing);
  for (size_t k = 0; k < m; ++k) {
    map_result_to_page(read[k], staged[k].scale);
    results[live[k]] = std::move(read[k]);
  }
  return results;
}

void UnifiedOcrPipeline::run_batch_layout_stage_(const std::vector<backend::ImageCrops>& pages,
                                                 std::vector<OcrPipelineResult>& results,
                                                 const RunFlags& flags,
                                                 const backend_routing::RequestRouting& routing) {
  const auto start = [&](size_t i) {
    const auto& v = pages[i].view;
    return enqueue_layout_(v, v.rows, v.cols);
  };
  backend::StageFuture<std::vector<layout::LayoutBox>> future = start(0);
  for (size_t i = 0; i < pages.size(); ++i) {
    stop_if_asked_();  // a pending layout run is finished by its future
    const backend::ImageView& view = pages[i].view;
    if (future.valid())
      take_layout_(future, results[i]);
    else
      run_layout_now_(view, view.rows, view.cols, results[i]);
    // The next page's layout runs while this page's tables and formulas are recognized.
    if (i + 1 < pages.size()) future = start(i + 1);
    dispatch_router_(results[i], view, pages[i].boxes, flags, routing, false);
  }
  for (auto& r : results) order_reading_(flags, r);
}

std::vector<OcrPipelineResult> UnifiedOcrPipeline::run_pipelined(
    const std::vector<cv::Mat>& images, const RunFlags& flags,
    const backend_routing::RequestRouting& routing) {
  const size_t n = images.size();
  std::vector<OcrPipelineResult> results(n);
  const bool layout_on = flags.layout && layout_ != nullptr;
  const auto next_page = [&](size_t from) {
    while (from < n && images[from].empty()) ++from;
    return from;
  };

  // Two uploads are alive at once: the page being recognized and the one being detected;
  // the ring's two entries hold them.
  StagedPage slots[2];
  size_t i = next_page(0);
  if (i == n) return results;
  size_t s = 0;
  slots[s] = stage_page_(images[i]);
  backend::StageFuture<backend::PageDetection> detection;
  if (slots[s].view.data != nullptr)
    detection = detector_->enqueue_page(slots[s].view, slots[s].view.rows, slots[s].view.cols, *main_queue_);

  while (i < n) {
    const backend::ImageView view = slots[s].view;
    backend::PageDetection detected = detection.get();
    // Checked with no detection in flight: a stop here leaves nothing queued on the device
    // for the next call.
    stop_if_asked_();
    std::vector<Box> boxes = std::move(detected.boxes);
    sort_boxes_into_lines(boxes);
    backend::StageFuture<std::vector<layout::LayoutBox>> pending_layout;
    if (layout_on && view.data != nullptr) pending_layout = enqueue_layout_(view, view.rows, view.cols);

    const size_t j = next_page(i + 1);
    if (j < n) {
      slots[1 - s] = stage_page_(images[j]);
      const backend::ImageView& next = slots[1 - s].view;
      if (next.data != nullptr) detection = detector_->enqueue_page(next, next.rows, next.cols, *main_queue_);
    }

    // A page whose upload failed comes back empty with a note; the rest of the batch goes on.
    if (view.data == nullptr) {
      note_page_not_uploaded(results[i]);
    } else {
      OcrPipelineResult& result = results[i];
      note_page_detection(result, detected, slots[s].scale);
      if (layout_on && !pending_layout.valid()) run_layout_now_(view, view.rows, view.cols, result);
      classify_angles_(view, boxes);
      std::vector<std::vector<OCRWord>> words;
      const std::vector<backend::RecResult> texts = recognize_(view, boxes, flags.words ? &words : nullptr);
      if (pending_layout.valid()) take_layout_(pending_layout, result);
      assemble_text_items(boxes, texts, recognizer_->dropped_count(), result, flags.words ? &words : nullptr);
      dispatch_router_(result, view, boxes, flags, routing, false);
      order_reading_(flags, result);
      map_result_to_page(result, slots[s].scale);
    }
    i = j;
    s = 1 - s;
  }
  return results;
}

}  // namespace norva_ocr::pipeline
