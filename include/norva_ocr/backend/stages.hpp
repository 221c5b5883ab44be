#pragma once
// The model stages of a page, reached only through these interfaces.

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norva_ocr/analysis/layout/layout_box.hpp"
#include "norva_ocr/backend/device.hpp"
#include "norva_ocr/backend/records.hpp"
#include "norva_ocr/backend/stage_future.hpp"
#include "norva_ocr/types.hpp"

namespace norva_ocr::backend {

// One page's detection with its outcome. A failed page (a run that failed or timed out, a
// model output that could not be used) has no boxes, yet it was not read: it must not pass
// for a page without text.
struct PageDetection {
  std::vector<Box> boxes;
  bool failed = false;
  // The scale at which the detector saw the page's text height: its input's rows over the
  // page's (lines run along the rows); 0 when the detector does not say.
  float scale = 0.0f;
  // The setting whose limit shrank the page to the detector's input (a static name, null
  // when none did) and that limit's value.
  const char* limit = nullptr;
  int32_t limit_value = 0;
};

// A caller's stop point inside a stage call: called between the pages of a multi-page call
// (and by a stage that reads one page in several model runs, between those), it stops the
// call by throwing. The caller lends it for the calls it covers, on its own thread.
class StageStopPoint {
 public:
  void set_stop_point(const std::function<void()>* stop) { stop_ = stop; }

 protected:
  void at_stop_point_() const {
    if (stop_ != nullptr) (*stop_)();
  }
  const std::function<void()>* lent_stop_point_() const { return stop_; }

 private:
  const std::function<void()>* stop_ = nullptr;
};

class IDetector : public StageStopPoint {
 public:
  virtual ~IDetector() = default;
  virtual bool load(const std::string& model_path) = 0;
  // Boxes of the page in page pixels, corners top-left, top-right, bottom-right, bottom-left.
  virtual std::vector<Box> run(const ImageView& image, int rows, int cols, DeviceQueue& queue) = 0;
  virtual bool supports_async() const = 0;
  virtual StageFuture<std::vector<Box>> enqueue(const ImageView& image, int rows, int cols,
                                                DeviceQueue& queue) = 0;
  virtual int max_batch_size() const { return 1; }
  virtual std::vector<std::vector<Box>> run_batch(const std::vector<ImageView>& pages,
                                                  const std::vector<std::pair<int, int>>& sizes,
                                                  DeviceQueue& queue) {
    std::vector<std::vector<Box>> out;
    out.reserve(pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
      if (i > 0) at_stop_point_();
      out.push_back(run(pages[i], sizes[i].first, sizes[i].second, queue));
    }
    return out;
  }
  virtual bool loaded() const = 0;
  // Detectors reporting the same non-empty key compute the same boxes for the same page (one
  // model, one set of parameters, one execution provider), so a shared detection batch may
  // run one's pages on the other. Empty: this detector batches only with itself.
  virtual const std::string& batch_key() const {
    static const std::string kNone;
    return kNone;
  }

  // `run`, `enqueue` and `run_batch` with each page's outcome; a failure of an asynchronous
  // detection is known when the future's value is produced. The defaults wrap those three
  // and report every page as read: a detector that can fail on a page overrides all three.
  virtual PageDetection run_page(const ImageView& image, int rows, int cols, DeviceQueue& queue) {
    return PageDetection{run(image, rows, cols, queue), false};
  }
  virtual StageFuture<PageDetection> enqueue_page(const ImageView& image, int rows, int cols,
                                                  DeviceQueue& queue) {
    // Shared, so the callable stays copyable; the inner future is got exactly once.
    auto boxes = std::make_shared<StageFuture<std::vector<Box>>>(enqueue(image, rows, cols, queue));
    return StageFuture<PageDetection>([boxes] { return PageDetection{boxes->get(), false}; });
  }
  virtual std::vector<PageDetection> run_batch_pages(const std::vector<ImageView>& pages,
                                                     const std::vector<std::pair<int, int>>& sizes,
                                                     DeviceQueue& queue) {
    std::vector<PageDetection> out;
    for (auto& boxes : run_batch(pages, sizes, queue))
      out.push_back(PageDetection{std::move(boxes), false});
    return out;
  }

 protected:
  // `run_page` for each page in order: the batch of a detector without a batched run.
  std::vector<PageDetection> run_page_each_(const std::vector<ImageView>& pages,
                                            const std::vector<std::pair<int, int>>& sizes,
                                            DeviceQueue& queue) {
    std::vector<PageDetection> out;
    out.reserve(pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
      if (i > 0) at_stop_point_();
      out.push_back(run_page(pages[i], sizes[i].first, sizes[i].second, queue));
    }
    return out;
  }
  // The boxes of a pending detection, for `enqueue` of a detector built on `enqueue_page`.
  static StageFuture<std::vector<Box>> boxes_of_(StageFuture<PageDetection> pending) {
    auto shared = std::make_shared<StageFuture<PageDetection>>(std::move(pending));
    return StageFuture<std::vector<Box>>([shared] { return shared->get().boxes; });
  }
};

class IRecognizer : public StageStopPoint {
 public:
  virtual ~IRecognizer() = default;
  virtual bool load(const std::string& model_path) = 0;
  // Exactly one result per box, in box order; a failed crop keeps empty text, score 0.
  virtual std::vector<RecResult> run(const ImageView& image, const std::vector<Box>& boxes,
                                     DeviceQueue& queue) = 0;
  virtual void reserved_hook() {}
  virtual std::vector<std::vector<RecResult>> run_multi(const std::vector<ImageCrops>& pages,
                                                        DeviceQueue& queue) {
    std::vector<std::vector<RecResult>> out;
    out.reserve(pages.size());
    int dropped = 0;
    multi_words_.clear();
    for (const auto& page : pages) {
      if (!out.empty()) at_stop_point_();
      out.push_back(run(page.view, page.boxes, queue));
      dropped += dropped_count();
      if (words_on_) multi_words_.push_back(take_words());
    }
    multi_dropped_ = dropped;
    multi_valid_ = true;
    return out;
  }
  // Crops failed in the most recent `run`, or over all entries of the most recent `run_multi`.
  virtual int dropped_count() const = 0;
  virtual bool loaded() const = 0;

  // Whether the following calls place the words of every line (off by default). A recognizer
  // that cannot place them leaves every line without words.
  void set_words(bool on) { words_on_ = on; }
  bool words_on() const { return words_on_; }
  // Per box of the most recent `run` with words on, its words in page pixels of the view it
  // read; moved out (empty when none were placed).
  std::vector<std::vector<OCRWord>> take_words() { return std::move(words_); }
  // The same per page of the most recent `run_multi` with words on.
  std::vector<std::vector<std::vector<OCRWord>>> take_multi_words() { return std::move(multi_words_); }

 protected:
  // For `run`: the words of its boxes.
  void keep_words_(std::vector<std::vector<OCRWord>> words) { words_ = std::move(words); }

  // Lets an implementation report the sum over the whole `run_multi` call: it calls
  // `begin_run_()` at the start of `run` and answers `dropped_count` with `reported_dropped_()`.
  // It also drops words a previous `run` left untaken.
  void begin_run_() {
    multi_valid_ = false;
    words_.clear();
  }
  int reported_dropped_(int last_run) const { return multi_valid_ ? multi_dropped_ : last_run; }

 private:
  int multi_dropped_ = 0;
  bool multi_valid_ = false;
  bool words_on_ = false;
  std::vector<std::vector<OCRWord>> words_;
  std::vector<std::vector<std::vector<OCRWord>>> multi_words_;
};

class IClassifier {
 public:
  virtual ~IClassifier() = default;
  virtual bool load(const std::string& model_path) = 0;
  // Turns every box the model judges upside down by 180 degrees, in place.
  virtual void run(const ImageView& image, std::vector<Box>& boxes, DeviceQueue& queue) = 0;
  virtual bool loaded() const = 0;
};

class ILayout {
 public:
  virtual ~ILayout() = default;
  virtual bool load(const std::string& model_path) = 0;
  virtual std::vector<layout::LayoutBox> run(const ImageView& image, int rows, int cols,
                                             float threshold, DeviceQueue& queue) = 0;
  virtual bool supports_async() const { return false; }
  virtual StageFuture<std::vector<layout::LayoutBox>> enqueue(const ImageView& image, int rows,
                                                              int cols, float threshold,
                                                              DeviceQueue& queue) {
    return StageFuture<std::vector<layout::LayoutBox>>::ready(run(image, rows, cols, threshold, queue));
  }
  virtual bool loaded() const = 0;
  // Why the most recent `run` (or the `enqueue` whose value was taken last) lost regions, so
  // that a failed run is told from a page without regions; empty when nothing was lost. The
  // view is valid until the next run.
  virtual std::string_view failure_reason() const { return {}; }
};

// A stop point lent for `run` is called between regions.
class ITableRecognizer : public StageStopPoint {
 public:
  virtual ~ITableRecognizer() = default;
  virtual bool load() = 0;
  virtual std::vector<TableResult> run(const ImageView& page, const std::vector<Box>& regions,
                                       const std::vector<OCRResultItem>& items,
                                       DeviceQueue& queue) = 0;
  // Not owned; must outlive the table recognizer's runs.
  virtual void set_cell_recognizer(IRecognizer* recognizer) = 0;
  virtual bool supports_async() const = 0;
  virtual std::vector<std::future<std::string>> submit_async(const ImageView& page,
                                                             const std::vector<Box>& regions,
                                                             DeviceQueue& queue) = 0;
  virtual std::string identity(const std::string& s) const { return s; }
  virtual std::function<std::string(const std::string&)> async_result_parser() const {
    return [](const std::string& s) { return s; };
  }
  virtual bool is_ready() const = 0;
  virtual std::string_view name() const = 0;
  // A model the recognizer was set to use but could not load, said in every page's table
  // warning while it reads without it; empty when nothing is missing.
  virtual std::string model_warning() const { return {}; }
};

// A stop point lent for `run` is called between the model runs of its regions.
class IFormulaRecognizer : public StageStopPoint {
 public:
  virtual ~IFormulaRecognizer() = default;
  virtual bool load_model_dir(const std::string& dir) = 0;
  virtual bool load_tokenizer(const std::string& path) = 0;
  virtual std::vector<FormulaOutput> run(const ImageView& page, const std::vector<Box>& regions,
                                         DeviceQueue& queue) = 0;
  virtual bool supports_async() const = 0;
  virtual std::vector<std::future<std::string>> submit_async(const ImageView& page,
                                                             const std::vector<Box>& regions,
                                                             DeviceQueue& queue) = 0;
  virtual std::string identity(const std::string& s) const { return s; }
  virtual std::function<std::string(const std::string&)> async_result_parser() const {
    return [](const std::string& s) { return s; };
  }
  virtual bool is_ready() const = 0;
  virtual std::string_view name() const = 0;
  virtual void set_cjk_hint(bool page_has_cjk) = 0;
  virtual bool wants_cjk_hint() const = 0;
};

}  // namespace norva_ocr::backend
