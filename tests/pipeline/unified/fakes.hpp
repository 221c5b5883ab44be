#pragma once
// Controllable stand-ins for a backend, its device objects and its stages.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norva_ocr/backend/backend.hpp"

namespace norva_test {

using namespace norva_ocr;
using namespace norva_ocr::backend;

// Corners run top-left, top-right, bottom-right, bottom-left with y growing downward; rect_box(0,
// 0, 30, 5) gives (0,0), (30,0), (30,5), (0,5).
inline Box rect_box(int x, int y, int w, int h) {
  return Box{Point{x, y}, Point{x + w, y}, Point{x + w, y + h}, Point{x, y + h}};
}

// Always reports itself complete: query is true and synchronize does nothing, so code that waits
// on it never blocks. Its kind is kAppleShared whatever queue made it.
class FakeEvent : public DeviceEvent {
 public:
  DeviceKind kind() const override { return kAppleShared; }
  void* native_handle() const override { return nullptr; }
  void synchronize() override {}
  bool query() const override { return true; }
};

// Records every call by name, in order.
class FakeQueue : public DeviceQueue {
 public:
  // Defaults to a synchronous host queue; `async` only changes what is_async reports.
  explicit FakeQueue(bool async = false, DeviceKind kind = kHost) : async_(async), kind_(kind) {}
  DeviceKind kind() const override { return kind_; }
  bool is_async() const override { return async_; }
  void* native_handle() const override { return nullptr; }
  // `calls` gets record, wait, synchronize, begin_batch, end_batch and flush, plus copy_h2d from
  // FakeAllocator; make_event is not logged.
  void record(DeviceEvent&) override { calls.push_back("record"); }
  void wait(const DeviceEvent&) override { calls.push_back("wait"); }
  void synchronize() override { calls.push_back("synchronize"); }
  std::unique_ptr<DeviceEvent> make_event() override { return std::make_unique<FakeEvent>(); }
  void begin_batch() override { calls.push_back("begin_batch"); }
  void end_batch() override { calls.push_back("end_batch"); }
  // Stays false even after begin_batch, since no batch state is kept.
  bool in_batch() const override { return false; }
  void flush() override { calls.push_back("flush"); }

  std::vector<std::string> calls;

 private:
  bool async_;
  DeviceKind kind_;
};

// Heap-backed "device" memory that can be told to fail and tracks what is still live.
class FakeAllocator : public IDeviceAllocator {
 public:
  // The default kind is kAppleShared, but FakeBackend passes in its own kind.
  explicit FakeAllocator(DeviceKind kind = kAppleShared) : kind_(kind) {}
  // Frees whatever tests left allocated; live_device and live_host hold exactly the blocks not yet
  // freed.
  ~FakeAllocator() override {
    for (void* p : live_device) std::free(p);
    for (void* p : live_host) std::free(p);
  }
  DeviceKind kind() const override { return kind_; }
  void* allocate(size_t bytes) override {
    // Counted before the failure checks, so failed attempts also count. A zero-byte request fails;
    // with fail_device_from = 1024, a 1024-byte request fails and a 1023-byte one succeeds.
    ++device_allocations;
    if (fail_device || bytes == 0 || bytes >= fail_device_from) return nullptr;
    void* p = std::malloc(bytes);
    live_device.insert(p);
    return p;
  }
  void free(void* p) override {
    // Counts every call, null included; erasing a pointer that is not in the set does nothing.
    ++device_frees;
    live_device.erase(p);
    std::free(p);
  }
  void* allocate_host(size_t bytes) override {
    ++host_allocations;
    if (fail_host || bytes == 0) return nullptr;
    void* p = std::malloc(bytes);
    live_host.insert(p);
    return p;
  }
  void free_host(void* p) override {
    ++host_frees;
    live_host.erase(p);
    std::free(p);
  }
  // Only this copy records anything: its byte count always, and "copy_h2d" in the queue's log only
  // when the queue is a FakeQueue.
  void copy_h2d(void* dst, const void* src, size_t bytes, DeviceQueue& queue) override {
    std::memcpy(dst, src, bytes);
    h2d_bytes.push_back(bytes);
    if (auto* q = dynamic_cast<FakeQueue*>(&queue)) q->calls.push_back("copy_h2d");
  }
  void copy_d2h(void* dst, const void* src, size_t bytes, DeviceQueue&) override {
    std::memcpy(dst, src, bytes);
  }
  void copy_d2d(void* dst, const void* src, size_t bytes, DeviceQueue&) override {
    std::memcpy(dst, src, bytes);
  }
  // Answers only from still_in_use, never from live_device.
  bool in_use(const void* p) const override { return still_in_use.count(p) != 0; }

  std::set<const void*> still_in_use;  // as if abandoned work still read these
  bool fail_device = false;
  size_t fail_device_from = SIZE_MAX;  // device allocations of this many bytes or more fail
  bool fail_host = false;
  int device_allocations = 0, device_frees = 0, host_allocations = 0, host_frees = 0;
  std::set<void*> live_device, live_host;
  std::vector<size_t> h2d_bytes;

 private:
  DeviceKind kind_;
};

class FakeDetector : public IDetector {
 public:
  bool load(const std::string&) override { return true; }
  // Each call is logged by row count and keeps its view and size. first_pixel changes only for
  // views with data.
  std::vector<Box> run(const ImageView& image, int rows, int cols, DeviceQueue&) override {
    ++calls;
    seen_rows.push_back(rows);
    last_view = image;
    last_rows = rows;
    last_cols = cols;
    if (image.data != nullptr) first_pixel = image.data[0];
    return boxes;
  }
  bool supports_async() const override { return async; }
  StageFuture<std::vector<Box>> enqueue(const ImageView& image, int rows, int cols,
                                        DeviceQueue& queue) override {
    // Goes through enqueue_page, so a plain enqueue is also counted in `enqueues` and logged in
    // `events`.
    return boxes_of_(enqueue_page(image, rows, cols, queue));
  }
  bool loaded() const override { return true; }
  const std::string& batch_key() const override { return key; }

  // A page whose row count is in `fail_rows` comes back failed, without boxes; one whose row
  // count is a key of `scales` comes back seen at that scale.
  PageDetection run_page(const ImageView& image, int rows, int cols, DeviceQueue& queue) override {
    // run comes first, so failed pages still count in `calls` and `seen_rows`. A page absent from
    // `scales` gets scale 0, which the pipeline takes as not said. With scales {{41, 0.1f}}, a
    // 41-row page returns scale 0.1 with `limit` and `limit_value`.
    std::vector<Box> found = run(image, rows, cols, queue);
    if (fail_rows.count(rows) != 0) return PageDetection{{}, true};
    const auto scale = scales.find(rows);
    if (scale == scales.end()) return PageDetection{std::move(found), false, 0.0f};
    return PageDetection{std::move(found), false, scale->second, limit, limit_value};
  }
  // Deferred: the detection runs when the future is collected, so tests see the order.
  StageFuture<PageDetection> enqueue_page(const ImageView& image, int rows, int cols,
                                          DeviceQueue& queue) override {
    ++enqueues;
    events.push_back("enqueue " + std::to_string(rows));
    // Captures `this` and the queue by reference, so the fake and the queue must outlive the
    // future.
    return StageFuture<PageDetection>([this, image, rows, cols, &queue] {
      events.push_back("get " + std::to_string(rows));
      return run_page(image, rows, cols, queue);
    });
  }
  std::vector<PageDetection> run_batch_pages(const std::vector<ImageView>& pages,
                                             const std::vector<std::pair<int, int>>& sizes,
                                             DeviceQueue& queue) override {
    // Records the sizes of the last batch only. With batch_returns, a smaller count drops trailing
    // pages and a larger one adds default PageDetections.
    ++batch_calls;
    batch_sizes = sizes;
    auto out = run_page_each_(pages, sizes, queue);
    if (batch_returns) out.resize(*batch_returns);
    return out;
  }

  std::vector<Box> boxes;
  std::set<int> fail_rows;
  std::map<int, float> scales;
  // The limit a page seen at one of `scales` was shrunk by (null: none said).
  const char* limit = "DET_MAX_SIDE_LIMIT";
  int32_t limit_value = 1280;
  std::string key;  // empty: batches only with itself
  bool async = false;
  std::optional<size_t> batch_returns;  // cut or extend the batch answer to this many lists
  int batch_calls = 0;
  int enqueues = 0;
  std::vector<std::pair<int, int>> batch_sizes;
  std::vector<std::string> events;
  int calls = 0;
  std::vector<int> seen_rows;
  ImageView last_view;
  int last_rows = 0, last_cols = 0;
  int first_pixel = -1;
};

class FakeRecognizer : public IRecognizer {
 public:
  bool load(const std::string&) override { return true; }
  // words_asked gets words_on() once per call; words are built only when it is true.
  std::vector<RecResult> run(const ImageView&, const std::vector<Box>& boxes, DeviceQueue&) override {
    ++calls;
    seen = boxes;
    words_asked.push_back(words_on());
    if (words_on()) {
      // One word per line: the left half of its box.
      std::vector<std::vector<OCRWord>> words;
      for (const Box& b : boxes) {
        Box half = b;
        // Moves the right edge to the middle of the top edge: a box spanning x 0..30 gives a word
        // spanning 0..15.
        half[1][0] = half[2][0] = (b[0][0] + b[1][0]) / 2;
        words.push_back({OCRWord{"word", 0.75f, half}});
      }
      keep_words_(std::move(words));
    }
    // A set `reply` replaces the default answer, which is "line<i>" at 0.9 for each box.
    if (reply) return reply(boxes);
    std::vector<RecResult> out;
    for (size_t i = 0; i < boxes.size(); ++i) out.emplace_back("line" + std::to_string(i), 0.9f);
    return out;
  }
  std::vector<std::vector<RecResult>> run_multi(const std::vector<ImageCrops>& pages,
                                                DeviceQueue& queue) override {
    // The base class does the per-page work. Any multi_dropped value is latched into the override,
    // which then wins over `dropped` for every later dropped_count call.
    ++multi_calls;
    auto out = IRecognizer::run_multi(pages, queue);
    if (multi_returns) out.resize(*multi_returns);
    if (multi_dropped) multi_dropped_override = *multi_dropped;
    return out;
  }
  int dropped_count() const override {
    return multi_dropped_override ? *multi_dropped_override : dropped;
  }
  bool loaded() const override { return true; }

  std::function<std::vector<RecResult>(const std::vector<Box>&)> reply;
  std::optional<size_t> multi_returns;
  std::optional<int> multi_dropped;  // dropped_count() after run_multi
  std::optional<int> multi_dropped_override;
  int multi_calls = 0;
  std::vector<Box> seen;
  std::vector<bool> words_asked;  // per run, whether words were on
  int dropped = 0;
  int calls = 0;
};

// Turns every box it is given, so tests see exactly which boxes were classified.
class FakeClassifier : public IClassifier {
 public:
  bool load(const std::string&) override { return true; }
  // Rotates every box in place, whatever its orientation, and keeps the boxes as they were before
  // turning.
  void run(const ImageView&, std::vector<Box>& boxes, DeviceQueue&) override {
    ++calls;
    seen = boxes;
    for (auto& b : boxes) b = rotate_box_180(b);
  }
  bool loaded() const override { return true; }

  std::vector<Box> seen;
  int calls = 0;
};

class FakeLayout : public ILayout {
 public:
  bool load(const std::string&) override { return true; }
  std::vector<layout::LayoutBox> run(const ImageView&, int rows, int, float threshold,
                                     DeviceQueue& queue) override {
    ++calls;
    last_threshold = threshold;
    last_queue = &queue;
    events.push_back("layout " + std::to_string(rows));
    // Pages are told apart by their height: those listed fail like a broken model run.
    last_failure.clear();
    if (failing_rows.count(rows) == 0) return regions;
    last_failure = "the model run failed on page " + std::to_string(rows);
    return {};
  }
  bool supports_async() const override { return async; }
  // Deferred like an asynchronous stage: the work runs when the future is collected.
  StageFuture<std::vector<layout::LayoutBox>> enqueue(const ImageView& image, int rows, int cols,
                                                      float threshold, DeviceQueue& queue) override {
    ++enqueues;
    events.push_back("enqueue " + std::to_string(rows));
    // Same lifetime rule as the detector: `this` and the queue are captured by reference.
    return StageFuture<std::vector<layout::LayoutBox>>(
        [this, image, rows, cols, threshold, &queue] { return run(image, rows, cols, threshold, queue); });
  }
  bool loaded() const override { return true; }
  std::string_view failure_reason() const override { return last_failure; }

  std::vector<layout::LayoutBox> regions;
  std::set<int> failing_rows;
  std::string last_failure;
  bool async = false;
  int calls = 0;
  int enqueues = 0;
  float last_threshold = 0.0f;
  DeviceQueue* last_queue = nullptr;
  std::vector<std::string> events;
};

// `n` futures that already hold "<prefix>0", "<prefix>1", ...
inline std::vector<std::future<std::string>> ready_futures(size_t n, const std::string& prefix) {
  // With n = 2 and prefix "otsl " the futures hold "otsl 0" and "otsl 1", each already set.
  std::vector<std::future<std::string>> out;
  for (size_t i = 0; i < n; ++i) {
    std::promise<std::string> p;
    p.set_value(prefix + std::to_string(i));
    out.push_back(p.get_future());
  }
  return out;
}

// Answers each region with "<table i>" unless told to fail; records what it was given.
class FakeTableRecognizer : public ITableRecognizer {
 public:
  // Counts every attempt, including ones that load_ok makes fail.
  bool load() override { ++loads; return load_ok; }
  std::vector<TableResult> run(const ImageView&, const std::vector<Box>& regions,
                               const std::vector<OCRResultItem>& items, DeviceQueue&) override {
    ++runs;
    seen_regions = regions;
    seen_items = items.size();
    std::vector<TableResult> out;
    for (size_t i = 0; i < regions.size(); ++i) {
      // Called between regions, never before the first.
      if (i > 0) at_stop_point_();
      TableResult r;
      // Indices in empty_html get an empty string; the others get "<table i>", e.g. "<table 1>".
      r.html = empty_html.count(i) ? "" : "<table " + std::to_string(i) + ">";
      r.box = regions[i];
      if (cell_quad) {
        // Adds exactly one cell holding the eight cell_quad values.
        r.cells.emplace_back();
        std::copy(cell_quad->begin(), cell_quad->end(), r.cells.back().quad);
      }
      out.push_back(std::move(r));
    }
    // Lets a test return more or fewer results than regions.
    if (returns) out.resize(*returns);
    return out;
  }
  void set_cell_recognizer(IRecognizer* r) override { cell_recognizer = r; }
  bool supports_async() const override { return async; }
  std::vector<std::future<std::string>> submit_async(const ImageView&, const std::vector<Box>& regions,
                                                     DeviceQueue&) override {
    // `futures` overrides the region count, so the number of futures can differ from the number of
    // regions.
    return ready_futures(futures ? *futures : regions.size(), "otsl ");
  }
  bool is_ready() const override { return ready; }
  std::string_view name() const override { return label; }

  bool load_ok = true, ready = true, async = false;
  std::set<size_t> empty_html;
  std::optional<size_t> returns, futures;
  std::optional<std::array<int32_t, 8>> cell_quad;  // one cell of this quad in each result
  std::string label = "fake_table";
  IRecognizer* cell_recognizer = nullptr;
  std::vector<Box> seen_regions;
  size_t seen_items = 0;
  int loads = 0, runs = 0;
};

// Answers each region with "x_i" unless told to fail; records what it was given.
class FakeFormulaRecognizer : public IFormulaRecognizer {
 public:
  // Keeps the directory or path given even when the load is set to fail.
  bool load_model_dir(const std::string& dir) override { model_dir = dir; return dir_ok; }
  bool load_tokenizer(const std::string& path) override { tokenizer = path; return tok_ok; }
  std::vector<FormulaOutput> run(const ImageView&, const std::vector<Box>& regions,
                                 DeviceQueue&) override {
    ++runs;
    seen_regions = regions;
    std::vector<FormulaOutput> out;
    for (size_t i = 0; i < regions.size(); ++i) {
      if (i > 0) at_stop_point_();
      FormulaOutput o;
      // Indices in `failed` come back not ok with empty LaTeX; the others get "x_i".
      o.ok = !failed.count(i);
      o.latex = o.ok ? "x_" + std::to_string(i) : "";
      out.push_back(o);
    }
    if (returns) out.resize(*returns);
    return out;
  }
  bool supports_async() const override { return async; }
  std::vector<std::future<std::string>> submit_async(const ImageView&, const std::vector<Box>& regions,
                                                     DeviceQueue&) override {
    return ready_futures(futures ? *futures : regions.size(), "tokens ");
  }
  bool is_ready() const override { return ready; }
  std::string_view name() const override { return label; }
  void set_cjk_hint(bool hint) override { cjk_hint = hint; }
  bool wants_cjk_hint() const override { return wants_hint; }

  bool dir_ok = true, tok_ok = true, ready = true, async = false, wants_hint = false;
  std::optional<bool> cjk_hint;
  std::set<size_t> failed;
  std::optional<size_t> returns, futures;
  std::string label = "fake_formula", model_dir, tokenizer;
  std::vector<Box> seen_regions;
  int runs = 0;
};

// A backend whose stages and device objects the test controls; kind 0 is the host path,
// any other kind routes pages through the staging ring.
class FakeBackend : public Backend {
 public:
  // One allocator is made here and shared, so allocator() and fake_allocator() always reach the
  // same instance.
  explicit FakeBackend(DeviceKind kind = kHost)
      : kind_(kind), allocator_(std::make_shared<FakeAllocator>(kind)) {}
  BackendCaps caps() const override {
    BackendCaps c;
    c.kind = kind_;
    c.name = "fake";
    c.device_decode = device_decode;
    c.max_page_side = max_page_side;
    return c;
  }
  std::unique_ptr<DeviceQueue> make_queue() override {
    ++queues_made;
    // With no_queue, the call is still counted but returns null. made_queues keeps raw pointers
    // whose owner is the caller, so they dangle once a queue is destroyed.
    if (no_queue) return nullptr;
    auto q = std::make_unique<FakeQueue>(queues_async, kind_);
    made_queues.push_back(q.get());
    return q;
  }
  std::shared_ptr<IDeviceAllocator> allocator() override { return allocator_; }
  std::unique_ptr<IKernels> make_kernels() override {
    ++kernels_made;
    // Without a factory no kernels are given.
    return kernels_factory ? kernels_factory() : nullptr;
  }
  // The factories hand out the next prepared recognizer, or none.
  std::unique_ptr<ITableRecognizer> make_table_recognizer(const backend_routing::BackendSpec& spec) override {
    // The spec is logged on every call. The prepared recognizer is moved out, so later calls get
    // null until the test sets next_table again.
    table_specs.push_back(spec);
    return std::move(next_table);
  }
  std::unique_ptr<IFormulaRecognizer> make_formula_recognizer(
      const backend_routing::BackendSpec& spec) override {
    formula_specs.push_back(spec);
    return std::move(next_formula);
  }
  // Returns an empty StageSet whatever the config.
  StageSet load_stages(const BackendConfig&) override { return {}; }
  // Returns the stored functions as they are; either may be empty.
  std::function<cv::Mat(const uint8_t*, size_t)> make_image_decoder() override { return decoder; }
  std::function<int(const cv::Mat&)> make_orient_func() override { return orient; }

  FakeAllocator& fake_allocator() { return *allocator_; }
  std::function<int(const cv::Mat&)> orient;
  std::function<cv::Mat(const uint8_t*, size_t)> decoder;
  std::unique_ptr<ITableRecognizer> next_table;
  std::unique_ptr<IFormulaRecognizer> next_formula;
  std::vector<backend_routing::BackendSpec> table_specs, formula_specs;
  std::function<std::unique_ptr<IKernels>()> kernels_factory;
  bool device_decode = false;
  // 0 by default; a positive value such as 100 makes the pipeline scale a larger page down before
  // detection.
  int32_t max_page_side = 0;
  int kernels_made = 0;
  bool queues_async = false, no_queue = false;
  int queues_made = 0;
  std::vector<FakeQueue*> made_queues;

 private:
  DeviceKind kind_;
  std::shared_ptr<FakeAllocator> allocator_;
};

}  // namespace norva_test
