/*
 * Tests DetectionBatcher, which lets concurrent callers of text detection share batched detector
 * runs, along with its settings resolution and the registry of shared batchers kept per device
 * kind. Scripted detectors log every call into a shared DetectorLog, whose gate can hold callers
 * inside the detector. run_held_scenario uses that gate to make the first caller lead while the
 * others queue in a known order, which it watches through DetectionBatcherProbe. The tests then
 * check which pages ran together and on whose detector, what each caller got back, how failures
 * and bad batch replies fall back, and the counters and stats text. Cases that depend on the
 * environment or on process-wide state run in a child process through in_child and EXPECT_EXIT.
 */
#include "pipeline/unified/stage_batcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "norva_ocr/env.hpp"
#include "pipeline/unified/fakes.hpp"
#include "pipeline/unified/pipeline_rig.hpp"
#include "support/child.hpp"

namespace norva_ocr::pipeline::detail {

// Counts the requests waiting in the batcher's queue, taking mu_ so the read does not race with
// callers adding or removing entries; wait_queued polls it.
struct DetectionBatcherProbe {
  static size_t queued(DetectionBatcher& batcher) {
    std::lock_guard<std::mutex> lock(batcher.mu_);
    return batcher.queue_.size();
  }
};

}  // namespace norva_ocr::pipeline::detail

namespace norva_ocr::pipeline {
namespace {

using backend::DeviceKind;
using backend::ImageView;
using norva_test::FakeQueue;
using norva_test::in_child;
using norva_test::rect_box;
using ::testing::ExitedWithCode;

// Upper bound on every wait in these tests, so a batcher that never releases a caller fails the
// test instead of hanging it.
constexpr auto kBoundedWait = std::chrono::seconds(20);

// A page is named by its row count; its boxes say which page they came from and, through
// `tag`, which model found them.
std::vector<Box> page_boxes(int page, int tag = 0) { return {rect_box(page, page * 10, 4, 2 + tag)}; }

// Shared by the detectors of one test: records every detector call and can hold the callers
// inside their detector until the test opens the gate.
struct DetectorLog {
  // One detector invocation: which detector and batch key ran, whether it came through run_batch,
  // the pages (row counts) and each view's memory kind.
  struct Call {
    const backend::IDetector* detector;
    std::string key;
    bool batch;
    std::vector<int> pages;
    std::vector<DeviceKind> kinds;
  };

  std::mutex mu;
  std::condition_variable cv;
  // While false, every detector call blocks inside enter until set_gate(true).
  bool gate_open = true;
  // Counts calls that have started, including those still held at the gate.
  int entered = 0;
  std::vector<Call> calls;

  // The call is logged and counted before the wait, and the notify lets wait_entered see the
  // caller arrive even though it is about to block on a closed gate.
  void enter(Call call) {
    std::unique_lock<std::mutex> lock(mu);
    calls.push_back(std::move(call));
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return gate_open; });
  }
  // Returns false if fewer than n calls have entered within kBoundedWait.
  bool wait_entered(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kBoundedWait, [&] { return entered >= n; });
  }
  // notify_all wakes both the held callers and any wait_entered waiter; each rechecks its own
  // condition.
  void set_gate(bool open) {
    std::lock_guard<std::mutex> lock(mu);
    gate_open = open;
    cv.notify_all();
  }
  // A snapshot of the page groups in call order, e.g. {{1}, {2, 3, 4}} for a lone leader followed
  // by a batch of three.
  std::vector<std::vector<int>> groups() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::vector<int>> out;
    for (const Call& c : calls) out.push_back(c.pages);
    return out;
  }
};

// How run_batch answers. kLists returns one box list per page, kThrowStd throws a std exception
// and kThrowOther throws a plain int. kShort drops the last list and kLong adds an empty extra
// one, so the result count is off by one.
enum class BatchReply { kLists, kThrowStd, kThrowOther, kShort, kLong };

// Its boxes carry its tag; detectors of one model share tag and batch key, as two pipelines
// loading the same model with the same settings would. An empty key batches only with itself.
class ScriptedDetector : public backend::IDetector {
 public:
  // The default tag 0 matches page_boxes's default, so expectations made without a tag fit a
  // default detector.
  explicit ScriptedDetector(DetectorLog& log, BatchReply reply = BatchReply::kLists, int tag = 0,
                            std::string key = "model 0")
      : tag(tag), log_(log), reply_(reply), key_(std::move(key)) {}

  bool load(const std::string&) override { return true; }
  // Single-page path: logs a non-batch call, throws for failing_page and otherwise returns the
  // page's boxes tagged with this detector's tag.
  std::vector<Box> run(const ImageView& view, int rows, int, backend::DeviceQueue&) override {
    log_.enter({this, key_, false, {rows}, {view.kind}});
    if (rows == failing_page) throw std::runtime_error("page " + std::to_string(rows) + " failed");
    return page_boxes(rows, tag);
  }
  bool supports_async() const override { return false; }
  // Wraps the synchronous run in a future that is already ready, consistent with supports_async
  // reporting false.
  backend::StageFuture<std::vector<Box>> enqueue(const ImageView& view, int rows, int cols,
                                                 backend::DeviceQueue& queue) override {
    return backend::StageFuture<std::vector<Box>>::ready(run(view, rows, cols, queue));
  }
  int max_batch_size() const override { return max_batch; }
  // Logs one batch call with every page and memory kind, then answers as reply_ says; each page
  // number is the row count in sizes[i].first.
  std::vector<std::vector<Box>> run_batch(const std::vector<ImageView>& views,
                                          const std::vector<std::pair<int, int>>& sizes,
                                          backend::DeviceQueue&) override {
    DetectorLog::Call call{this, key_, true, {}, {}};
    for (size_t i = 0; i < views.size(); ++i) {
      call.pages.push_back(sizes[i].first);
      call.kinds.push_back(views[i].kind);
    }
    log_.enter(call);
    switch (reply_) {
      case BatchReply::kThrowStd: throw std::runtime_error("batch exploded");
      case BatchReply::kThrowOther: throw 42;
      default: break;
    }
    std::vector<std::vector<Box>> out;
    // One list per page, in order; the short and long replies then change only the count, not the
    // lists kept. run_batch never checks failing_page.
    for (int page : call.pages) out.push_back(page_boxes(page, tag));
    if (reply_ == BatchReply::kShort) out.pop_back();
    if (reply_ == BatchReply::kLong) out.push_back({});
    return out;
  }
  bool loaded() const override { return true; }
  const std::string& batch_key() const override { return key_; }
  // `unread_page` comes back failed: without boxes, not read.
  backend::PageDetection run_page(const ImageView& view, int rows, int cols,
                                  backend::DeviceQueue& queue) override {
    // run throws for failing_page before the unread check, so a page set as both throws rather
    // than coming back failed.
    backend::PageDetection page{run(view, rows, cols, queue), false};
    if (rows == unread_page) page = backend::PageDetection{{}, true};
    return page;
  }
  std::vector<backend::PageDetection> run_batch_pages(const std::vector<ImageView>& views,
                                                      const std::vector<std::pair<int, int>>& sizes,
                                                      backend::DeviceQueue& queue) override {
    // Marks unread_page entries failed and empty in the batch result; the index is bounded by both
    // vectors' sizes.
    std::vector<backend::PageDetection> out = IDetector::run_batch_pages(views, sizes, queue);
    for (size_t i = 0; i < out.size() && i < sizes.size(); ++i)
      if (sizes[i].first == unread_page) out[i] = backend::PageDetection{{}, true};
    return out;
  }

  // Page (row count) on which run throws; -1 means none.
  int failing_page = -1;  // throws
  // Page that run_page and run_batch_pages report failed with no boxes; -1 means none.
  int unread_page = -1;
  // Returned by max_batch_size; stays 1 unless a test raises it.
  int max_batch = 1;
  // Goes into every box this detector returns, so a caller's boxes show which model produced them.
  const int tag;

 private:
  DetectorLog& log_;
  BatchReply reply_;
  std::string key_;
};

// `model` names the caller's model and settings; a negative one gives its detector no batch
// key and a tag of its own.
struct CallerSpec {
  // Serves as both the view's row count and the page number the detector reports.
  int page;
  DeviceKind kind = backend::kHost;
  int model = 0;
};

// One pipeline's side of a request: its own detector, queue and page.
struct Caller {
  // For a negative model the tag is -page and the key is empty, so keyless detectors get distinct
  // tags (page 1 gives tag -1) and share no batch key.
  Caller(DetectorLog& log, BatchReply reply, int page = 0, int model = 0)
      : detector(log, reply, model < 0 ? -page : model,
                 model < 0 ? std::string() : "model " + std::to_string(model)),
        page(page) {}
  ScriptedDetector detector;
  FakeQueue queue;
  ImageView view;
  int page = 0;
  // Filled by call_detect from the returned detection.
  std::vector<Box> boxes;
  // Copied from PageDetection::failed.
  bool failed = false;
  // what() of any exception thrown by detect_page; empty on success.
  std::string error;
  // Runs call_detect; joined by whoever started it before the Caller is destroyed.
  std::thread thread;
};

// Zero-filled buffer that every view points at; the scripted detectors go by row count and never
// look at pixels.
uint8_t kPixels[16] = {};

// Runs one caller's detect_page with 8 columns and stores the boxes, the failed flag or the error
// text. Catching everything keeps an exception from escaping the caller's thread, where it would
// end the process.
void call_detect(DetectionBatcher& batcher, Caller& c) {
  try {
    backend::PageDetection detected = batcher.detect_page(c.detector, c.queue, c.view, c.page, 8);
    c.boxes = std::move(detected.boxes);
    c.failed = detected.failed;
  } catch (const std::exception& e) {
    c.error = e.what();
  } catch (...) {
    c.error = "non-standard exception";
  }
}

// Polls every millisecond until at least n requests wait in the queue, or gives up after
// kBoundedWait.
bool wait_queued(DetectionBatcher& batcher, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + kBoundedWait;
  while (detail::DetectionBatcherProbe::queued(batcher) < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The first caller leads and is held inside its detector; the others queue behind it one at
// a time (so the queue order is known), then the gate opens and everyone finishes.
std::vector<std::unique_ptr<Caller>> run_held_scenario(DetectionBatcher& batcher, DetectorLog& log,
                                                       const std::vector<CallerSpec>& specs,
                                                       BatchReply reply = BatchReply::kLists,
                                                       int failing_page = -1,
                                                       int unread_page = -1) {
  // Each caller's detector gets the scenario's failing and unread page, and its view uses the page
  // as row count and the spec's memory kind.
  std::vector<std::unique_ptr<Caller>> callers;
  for (const CallerSpec& s : specs) {
    auto c = std::make_unique<Caller>(log, reply, s.page, s.model);
    c->view = ImageView{kPixels, 0, s.page, 8, s.kind};
    c->detector.failing_page = failing_page;
    c->detector.unread_page = unread_page;
    callers.push_back(std::move(c));
  }
  // The gate is closed before any thread starts, so the first caller stays inside its detector
  // while the others queue behind it.
  log.set_gate(false);
  bool ordered = true;
  for (size_t i = 0; i < callers.size(); ++i) {
    Caller& c = *callers[i];
    c.thread = std::thread([&batcher, &c] { call_detect(batcher, c); });
    // Caller i starts only once i requests are queued, which fixes the queue order. With four
    // callers, caller 1 leads and callers 2, 3 and 4 take queue positions 1, 2 and 3. After one
    // timeout, the short-circuit skips the remaining waits but still starts every thread.
    ordered = ordered && (i == 0 ? log.wait_entered(1) : wait_queued(batcher, i));
  }
  // Opening the gate releases the leader, which can then take the queued requests.
  log.set_gate(true);
  for (auto& c : callers) c->thread.join();
  // Checked only after every join, so no thread outlives its Caller even when the lineup timed
  // out.
  EXPECT_TRUE(ordered) << "callers did not line up within the bounded wait";
  return callers;
}

// Maps a detector back to its caller's page, or -1 if no caller owns it.
int caller_of(const std::vector<std::unique_ptr<Caller>>& callers, const backend::IDetector* d) {
  for (const auto& c : callers)
    if (&c->detector == d) return c->page;
  return -1;
}

// Every page ran on its caller's own detector, or on one with the caller's batch key, and
// the caller got the boxes its own detector finds.
void expect_own_detectors(const std::vector<std::unique_ptr<Caller>>& callers,
                          const DetectorLog& log) {
  // Finds each page's owner by page number, so pages must be unique across callers.
  for (const auto& call : log.calls) {
    for (int page : call.pages) {
      const auto it = std::find_if(callers.begin(), callers.end(),
                                   [&](const auto& c) { return c->page == page; });
      ASSERT_NE(it, callers.end()) << "page " << page;
      const ScriptedDetector& own = (*it)->detector;
      // An owner with an empty key may only run on its own detector, even if the call's key is
      // also empty.
      EXPECT_TRUE(call.detector == &own || (!own.batch_key().empty() && call.key == own.batch_key()))
          << "page " << page << " ran on " << caller_of(callers, call.detector) << "'s detector";
    }
  }
  // Callers that threw are skipped. The rest must hold boxes tagged with their own detector's tag,
  // which shows no other model served them.
  for (const auto& c : callers) {
    if (c->error.empty()) {
      EXPECT_EQ(c->boxes, page_boxes(c->page, c->detector.tag)) << "page " << c->page;
    }
  }
}

// Accepts either a JSON pair "key":value (with the value quoted when asked) or a space-led
// key=value, so the check holds for both log formats.
bool has_field(const std::string& out, const std::string& key, const std::string& value,
               bool quoted) {
  const std::string json = "\"" + key + "\":" + (quoted ? "\"" + value + "\"" : value);
  return out.find(json) != std::string::npos || out.find(" " + key + "=" + value) != std::string::npos;
}

// Counts overlapping occurrences too, since each search restarts one past the last match.
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Each case feeds the detector's max batch, the device batch size and the batch and delay strings
// (null for unset) to resolve_det_batching_values. Per the rows, counts above 4096 clamp to 4096
// and delays to 1000000. Negative or non-numeric delays become 0, and malformed or upper-case
// batch strings disable batching.
TEST(DetBatchSettings, ModesAndDelaysFromValues) {
  struct Case {
    int32_t detector_max, device_batch;
    const char* batch;
    const char* delay;
    int32_t preferred, delay_us;
    bool enabled;
  };
  const Case cases[] = {
      {1, 1, nullptr, nullptr, 1, 0, false},   // default on both backends
      {8, 1, "auto", nullptr, 1, 0, false},    // the device does not ask for batches
      {2, 4, nullptr, nullptr, 2, 0, true},    // auto: the smaller of detector and device
      {8, 4, nullptr, nullptr, 4, 0, true},
      {1, 4, nullptr, nullptr, 1, 0, false},
      {1, 1, "8", nullptr, 8, 0, true},        // a count wins over the device
      {1, 1, "1", nullptr, 1, 0, true},        // instrument-only
      {1, 1, "5000", nullptr, 4096, 0, true},
      {1, 1, "+3", nullptr, 3, 0, true},
      {8, 8, "0", nullptr, 0, 0, false},
      {8, 8, "off", nullptr, 0, 0, false},
      {8, 8, "-3", nullptr, 0, 0, false},
      {8, 8, "8x", nullptr, 0, 0, false},
      {8, 8, "yes", nullptr, 0, 0, false},
      {8, 8, "AUTO", nullptr, 0, 0, false},
      {1, 1, "4", "250", 4, 250, true},
      {1, 1, "4", "2500000", 4, 1000000, true},
      {1, 1, "4", "-5", 4, 0, true},
      {1, 1, "4", "10ms", 4, 0, true},
      {1, 1, "4", "99999999999999999999", 4, 1000000, true},
  };
  for (const Case& c : cases) {
    const DetBatchConfig cfg =
        detail::resolve_det_batching_values(c.detector_max, c.device_batch, c.batch, c.delay);
    // A label such as "8 / (unset) / 1x1" names the inputs of a failing case.
    const std::string label = std::string(c.batch ? c.batch : "(unset)") + " / " +
                              (c.delay ? c.delay : "(unset)") + " / " +
                              std::to_string(c.detector_max) + "x" + std::to_string(c.device_batch);
    EXPECT_EQ(cfg.preferred_batch_size, c.preferred) << label;
    EXPECT_EQ(cfg.max_queue_delay_us, c.delay_us) << label;
    EXPECT_EQ(cfg.enabled, c.enabled) << label;
  }
}

// Runs in a child process because setenv and the registry are process-wide.
TEST(DetBatchRegistry, EnvironmentDecidesOncePerDeviceKind) {
  EXPECT_EXIT(in_child([] {
                DetectorLog log;
                ScriptedDetector detector(log);
                detector.max_batch = 8;
                backend::BackendCaps caps;  // device batch 1
                unsetenv("NORVA_DET_BATCH");
                unsetenv("NORVA_DET_BATCH_DELAY_US");
                // With no setting and device batch 1, the default neither makes nor registers a
                // batcher.
                if (shared_detection_batcher(caps, &detector)) return std::string("default made one");
                if (current_detection_batcher()) return std::string("default registered one");

                setenv("NORVA_DET_BATCH", "8", 1);
                setenv("NORVA_DET_BATCH_DELAY_US", "2500000", 1);
                auto host = shared_detection_batcher(caps, &detector);
                // The 2500000 µs delay is clamped to 1000000.
                if (!host || host->preferred_batch_size() != 8 ||
                    host->max_queue_delay_us() != 1000000)
                  return std::string("NORVA_DET_BATCH=8 not honoured");
                setenv("NORVA_DET_BATCH", "off", 1);  // the slot is filled: no second reading
                // A null detector still gets the host batcher, because the filled slot is returned
                // as is, without reading the now "off" setting.
                if (shared_detection_batcher(caps, nullptr) != host) return std::string("not shared");
                // A kind outside the registry gets no batcher rather than the host's.
                setenv("NORVA_DET_BATCH", "8", 1);
                // Device kinds 8, 9 and -1 get no batcher, and current_detection_batcher reports
                // none for them either.
                for (int kind : {8, 9, -1}) {
                  caps.kind = static_cast<DeviceKind>(kind);
                  if (shared_detection_batcher(caps, nullptr) ||
                      current_detection_batcher(caps.kind))
                    return "kind " + std::to_string(kind) + " shares a slot";
                }
                // With no argument, current_detection_batcher gives the host slot; the Apple
                // shared slot is still empty here.
                if (current_detection_batcher() != host ||
                    current_detection_batcher(backend::kAppleShared) != nullptr)
                  return std::string("current_detection_batcher");
                setenv("NORVA_DET_BATCH", "off", 1);
                caps.kind = backend::kAppleShared;  // its own slot reads the setting afresh
                if (shared_detection_batcher(caps, nullptr)) return std::string("off for apple");

                // Reads the recorded environment lookups under their mutex; both values set
                // earlier must appear among them.
                std::lock_guard<std::mutex> lock(env::detail::env_log_mu());
                bool batch = false, delay = false;
                for (const auto& [name, value] : env::detail::env_log()) {
                  batch = batch || (name == "NORVA_DET_BATCH" && value == "8");
                  delay = delay || (name == "NORVA_DET_BATCH_DELAY_US" && value == "2500000");
                }
                return batch && delay ? std::string() : std::string("settings not recorded");
              }),
              ExitedWithCode(0), "");
}

TEST(DetBatchRegistry, OverrideReplacesEnvironmentAndEmptiesRegistry) {
  EXPECT_EXIT(in_child([] {
                DetectorLog log;
                ScriptedDetector detector(log);
                backend::BackendCaps caps;
                setenv("NORVA_DET_BATCH", "8", 1);
                auto before = shared_detection_batcher(caps, &detector);
                if (!before) return std::string("no batcher from the environment");

                // The override's values are read back as preferred size 3 and delay 100, and
                // setting it drops every registered batcher.
                configure_detection_batching({3, 100, true});
                if (current_detection_batcher()) return std::string("registry not emptied");
                const DetBatchConfig resolved = resolve_det_batching(caps, &detector);
                if (resolved.preferred_batch_size != 3 || resolved.max_queue_delay_us != 100)
                  return std::string("resolve ignores the override");
                auto after = shared_detection_batcher(caps, &detector);
                if (!after || after == before || after->preferred_batch_size() != 3 ||
                    after->max_queue_delay_us() != 100)
                  return std::string("override not used");
                // A held batcher keeps working after the registry let it go.
                FakeQueue queue;
                // The earlier batcher, no longer registered, still serves detect through the
                // pointer held here.
                const auto boxes = before->detect(detector, queue, ImageView{kPixels, 0, 5, 8}, 5, 8);
                if (boxes != page_boxes(5)) return std::string("released batcher broke");

                // A disabled override, or one with preferred size 0, makes
                // shared_detection_batcher return none.
                configure_detection_batching({4, 0, false});
                if (shared_detection_batcher(caps, &detector)) return std::string("disabled override");
                configure_detection_batching({0, 0, true});
                if (shared_detection_batcher(caps, &detector)) return std::string("preferred 0");
                return std::string();
              }),
              ExitedWithCode(0), "");
}

// Preferred 0 clamps to 1 and a negative delay to 0. A batcher with preferred 1 reports
// instrument-only and one with 4 reports coalescing; fresh stats print as zeros in both formats.
TEST(DetectionBatcher, ClampsSettingsAndFormatsFreshStats) {
  DetectionBatcher instrument(0, -5);
  EXPECT_EQ(instrument.preferred_batch_size(), 1);
  EXPECT_EQ(instrument.max_queue_delay_us(), 0);
  EXPECT_EQ(instrument.stats_line(),
            "det-batch: mode=instrument-only preferred=1 delay_us=0 | images=0 submissions=0 "
            "mean_batch=0.00 max_batch=0 | det=0.00 ms/submission 0.00 ms/image | "
            "queue_wait=0.00 ms/image | failures=0 batch_fallbacks=0");
  DetectionBatcher coalescing(4, 250);
  EXPECT_EQ(coalescing.stats_json(),
            "{\"mode\":\"coalescing\",\"preferred_batch_size\":4,\"max_queue_delay_us\":250,"
            "\"images\":0,\"submissions\":0,\"mean_batch\":0.0000,\"max_batch\":0,"
            "\"det_ms_per_submission\":0.0000,\"det_ms_per_image\":0.0000,"
            "\"queue_wait_ms_per_image\":0.0000,\"failures\":0,\"batch_fallbacks\":0}");
}

// Preferred size 1 with no delay only measures: each page runs alone on the caller's detector, yet
// every counter still counts.
TEST(DetectionBatcher, InstrumentOnlyRunsEachPageDirectlyAndCounts) {
  DetectorLog log;
  ScriptedDetector detector(log);
  detector.failing_page = 2;
  FakeQueue queue;
  DetectionBatcher batcher(1, 0);
  EXPECT_EQ(batcher.detect(detector, queue, ImageView{kPixels, 0, 1, 8}, 1, 8), page_boxes(1));
  // The detector's own exception, message included, reaches the caller unchanged.
  EXPECT_THROW(
      {
        try {
          batcher.detect(detector, queue, ImageView{kPixels, 0, 2, 8}, 2, 8);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "page 2 failed");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(log.groups(), (std::vector<std::vector<int>>{{1}, {2}}));
  for (const auto& call : log.calls) EXPECT_FALSE(call.batch);

  // The failing page still counts as an image, a submission and a batched image, as well as a
  // failure.
  const DetBatchStats s = batcher.stats();
  EXPECT_EQ(s.images, 2u);
  EXPECT_EQ(s.submissions, 2u);
  EXPECT_EQ(s.batched_images, 2u);
  EXPECT_EQ(s.max_batch, 1u);
  EXPECT_EQ(s.failures, 1u);
  EXPECT_EQ(s.batch_fallbacks, 0u);
  EXPECT_NE(batcher.stats_line().find("images=2 submissions=2 mean_batch=1.00 max_batch=1"),
            std::string::npos)
      << batcher.stats_line();

  // reset_stats zeroes every counter; summing them checks all of them at once.
  batcher.reset_stats();
  const DetBatchStats z = batcher.stats();
  EXPECT_EQ(z.images + z.submissions + z.batched_images + z.max_batch + z.det_ns +
                z.queue_wait_ns + z.failures + z.batch_fallbacks,
            0u);
}

// With preferred 4, the held leader runs page 1 alone and then 2, 3 and 4 go as one batch: 2
// submissions, max 3. With preferred 2, pages 2 and 3 go first and 4 runs alone after them.
TEST(DetectionBatcher, LeaderCoalescesQueuedCallersUpToPreferredCount) {
  struct Case {
    int32_t preferred;
    std::vector<std::vector<int>> groups;
    uint64_t submissions, max_batch;
  };
  const Case cases[] = {
      {4, {{1}, {2, 3, 4}}, 2, 3},
      {2, {{1}, {2, 3}, {4}}, 3, 2},  // the front of the queue goes first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("preferred " + std::to_string(c.preferred));
    DetectorLog log;
    DetectionBatcher batcher(c.preferred, 0);
    const auto callers = run_held_scenario(batcher, log, {{1}, {2}, {3}, {4}});

    for (const auto& caller : callers) EXPECT_EQ(caller->error, "") << "page " << caller->page;
    EXPECT_EQ(log.groups(), c.groups);
    // Each batch ran once, and every page on its caller's own model and settings.
    for (const auto& call : log.calls) EXPECT_EQ(call.batch, call.pages.size() > 1);
    expect_own_detectors(callers, log);
    // The first call is the leader's page on the leader's own detector.
    EXPECT_EQ(caller_of(callers, log.calls[0].detector), 1);

    const DetBatchStats s = batcher.stats();
    EXPECT_EQ(s.images, 4u);
    EXPECT_EQ(s.submissions, c.submissions);
    EXPECT_EQ(s.batched_images, 4u);
    EXPECT_EQ(s.max_batch, c.max_batch);
    EXPECT_EQ(s.failures, 0u);
    EXPECT_EQ(s.batch_fallbacks, 0u);
    // Queued callers waited while the gate held the leader, so the queue wait is above zero.
    EXPECT_GT(s.queue_wait_ns, 0u);
    EXPECT_NE(batcher.stats_json().find("\"mode\":\"coalescing\""), std::string::npos);
  }
}

// With preferred 4 and a 5000 µs delay, a lone caller waits out the delay, finds nobody else and
// runs by itself.
TEST(DetectionBatcher, LoneLeaderWaitsOutTheDelayThenRunsAlone) {
  DetectorLog log;
  ScriptedDetector detector(log);
  FakeQueue queue;
  DetectionBatcher batcher(4, 5000);
  EXPECT_EQ(batcher.detect(detector, queue, ImageView{kPixels, 0, 7, 8}, 7, 8), page_boxes(7));
  EXPECT_EQ(log.groups(), (std::vector<std::vector<int>>{{7}}));
  EXPECT_EQ(batcher.stats().submissions, 1u);
  EXPECT_EQ(batcher.stats().max_batch, 1u);
}

// Each bad batch reply makes the batcher warn and rerun pages 2, 3 and 4 one by one on the
// leader's detector; page 3's exception reaches only page 3's caller.
TEST(DetectionBatcher, FailedBatchFallsBackPerPageAndErrorsStayWithTheirCaller) {
  struct Case {
    BatchReply reply;
    const char* message;
    const char* key;
    const char* value;
    bool quoted;
  };
  const Case cases[] = {
      {BatchReply::kThrowStd, "detector run_batch threw; falling back to per-slot", "error",
       "batch exploded", true},
      {BatchReply::kThrowOther, "detector run_batch threw; falling back to per-slot", "error",
       "unknown exception", true},
      {BatchReply::kShort,
       "detector run_batch returned the wrong result count; falling back to per-slot",
       "returned", "2", false},
      {BatchReply::kLong,
       "detector run_batch returned the wrong result count; falling back to per-slot",
       "returned", "4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    DetectorLog log;
    DetectionBatcher batcher(4, 0);
    std::vector<std::unique_ptr<Caller>> callers;
    norva_test::capture_stderr([&] {
      // failing_page 3 makes single-page runs of page 3 throw, while the batch itself fails only
      // through the reply.
      callers = run_held_scenario(batcher, log, {{1}, {2}, {3}, {4}}, c.reply, 3);
    });

    for (const auto& caller : callers) {
      if (caller->page == 3) {
        EXPECT_EQ(caller->error, "page 3 failed");
        EXPECT_TRUE(caller->boxes.empty());
        continue;
      }
      EXPECT_EQ(caller->error, "");
      EXPECT_EQ(caller->boxes, page_boxes(caller->page)) << "page " << caller->page;
    }
    // The leader's page 1 runs alone, then the failed batch of three, then the per-page fallback.
    EXPECT_EQ(log.groups(), (std::vector<std::vector<int>>{{1}, {2, 3, 4}, {2}, {3}, {4}}));
    for (size_t i = 2; i < log.calls.size(); ++i)  // the fallback stays on the leader's detector
      EXPECT_EQ(log.calls[i].detector, log.calls[1].detector);

    // The warning's rate-limit window is process-wide, so its line is checked in a fresh
    // process.
    EXPECT_EXIT(in_child([&] {
                  DetectorLog child_log;
                  DetectionBatcher child_batcher(4, 0);
                  const std::string err = norva_test::capture_stderr([&] {
                    run_held_scenario(child_batcher, child_log, {{1}, {2}, {3}, {4}}, c.reply, 3);
                  });
                  // Exactly one warning line, carrying the batch size 3 and either the error text
                  // or the returned count (2 for short, 4 for long).
                  if (count_of(err, c.message) != 1) return "no single warning in: " + err;
                  if (!has_field(err, "batch", "3", false) ||
                      !has_field(err, c.key, c.value, c.quoted))
                    return "fields missing in: " + err;
                  return std::string();
                }),
                ExitedWithCode(0), "");

    // One fallback and one failure (page 3). Only the lead run and the batch count as submissions,
    // so the fallback runs add none, and the largest batch is 3.
    const DetBatchStats s = batcher.stats();
    EXPECT_EQ(s.batch_fallbacks, 1u);
    EXPECT_EQ(s.failures, 1u);
    EXPECT_EQ(s.submissions, 2u);
    EXPECT_EQ(s.batched_images, 4u);
    EXPECT_EQ(s.max_batch, 3u);
  }
}

// A page the detector failed on is that page's caller's failure alone, also when another
// caller's detector ran it, in the batch or in the per-page fallback; it counts as a failure.
TEST(DetectionBatcher, FailedPageTravelsWithItsOwnRequest) {
  // Whether the batch succeeds or comes back short and falls back per page, page 3 is reported
  // failed and empty, without an exception.
  for (BatchReply reply : {BatchReply::kLists, BatchReply::kShort}) {
    SCOPED_TRACE(static_cast<int>(reply));
    DetectorLog log;
    DetectionBatcher batcher(4, 0);
    std::vector<std::unique_ptr<Caller>> callers;
    norva_test::capture_stderr([&] {
      callers = run_held_scenario(batcher, log, {{1}, {2}, {3}, {4}}, reply, -1, 3);
    });
    for (const auto& caller : callers) {
      SCOPED_TRACE(caller->page);
      EXPECT_EQ(caller->error, "");
      EXPECT_EQ(caller->failed, caller->page == 3);
      EXPECT_EQ(caller->boxes, caller->page == 3 ? std::vector<Box>{} : page_boxes(caller->page));
    }
    EXPECT_EQ(batcher.stats().failures, 1u);
  }

  // Measuring only: the caller's own detector, the same report.
  DetectorLog log;
  ScriptedDetector detector(log);
  detector.unread_page = 5;
  FakeQueue queue;
  // With preferred 1 the page runs on the caller's own detector, which reports page 5 failed; page
  // 6 succeeds, and the failure count is 1.
  DetectionBatcher measuring(1, 0);
  const backend::PageDetection unread =
      measuring.detect_page(detector, queue, ImageView{kPixels, 0, 5, 8}, 5, 8);
  EXPECT_TRUE(unread.failed);
  EXPECT_TRUE(unread.boxes.empty());
  EXPECT_FALSE(measuring.detect_page(detector, queue, ImageView{kPixels, 0, 6, 8}, 6, 8).failed);
  EXPECT_EQ(measuring.stats().failures, 1u);
}

// Two pipelines whose detectors share a batch key: the first leads and waits for the second,
// whose page its detector then runs and fails on. The failure is noted in the second
// pipeline's result, not read off its own detector (which never ran), nor given to the first;
// the scale at which the detector saw the first page travels with that page alone.
TEST(DetectionBatcher, TwoPipelinesEachGetTheirOwnFailedPage) {
  EXPECT_EXIT(in_child([] {
                // Preferred 2 with a one-second delay lets a's leader wait long enough for b's
                // page to join it.
                configure_detection_batching(DetBatchConfig{2, 1000000, true});
                norva_test::Rig a, b;
                for (norva_test::Rig* rig : {&a, &b}) {
                  rig->det->key = "same model";
                  rig->det->boxes = {rect_box(0, 0, 30, 5)};
                  // Row 41 fails detection, and the scale entry keyed by 40 should show up only in
                  // page 40's warning.
                  rig->det->fail_rows = {41};
                  rig->det->scales = {{40, 0.1f}};
                }
                OcrPipelineResult ra, rb;
                std::thread ta([&] { ra = a.pipeline->run_with_layout(norva_test::page(40), {}, {}, false); });
                // Starts b only once a's request is queued and waiting out the delay, so b joins
                // the same batch.
                const bool led = wait_queued(*current_detection_batcher(backend::kHost), 1);
                std::thread tb([&] { rb = b.pipeline->run_with_layout(norva_test::page(41), {}, {}, false); });
                ta.join();
                tb.join();
                if (!led) return std::string("the first pipeline did not queue");
                // Both pages ran in one batch call on a's detector, and b's detector was never
                // called.
                if (a.det->batch_calls != 1 || b.det->calls != 0)
                  return std::string("the first pipeline's detector did not run both pages");
                // Page 40 keeps its item, is not degraded and its warning names scale 0.1; page 41
                // has no items and only the detection-failed note.
                if (ra.items.size() != 1 || ra.text_degraded ||
                    ra.text_warning.find("at scale 0.1,") == std::string::npos)
                  return "page 40: " + ra.text_warning;
                if (!rb.items.empty() || rb.text_warning != norva_test::kDetectionFailedNote)
                  return "page 41: " + rb.text_warning;
                return std::string();
              }),
              ExitedWithCode(0), "");
}

TEST(DetectionBatcher, LeaderTakesOnlyRequestsInItsOwnKindOfMemory) {
  DetectorLog log;
  DetectionBatcher batcher(4, 0);
  // Caller 2's view is in Apple shared memory, and the others are on the host.
  const auto callers = run_held_scenario(
      batcher, log, {{1}, {2, backend::kAppleShared}, {3}, {4}});

  for (const auto& caller : callers) {
    EXPECT_EQ(caller->error, "");
    EXPECT_EQ(caller->boxes, page_boxes(caller->page)) << "page " << caller->page;
  }
  // Whoever leads first after the gate, page 2 runs on its own, led by its own caller, and
  // pages 3 and 4 share a batch.
  std::vector<std::vector<int>> groups = log.groups();
  // Group 0 is always the leader's page 1; the rest depend on which released caller leads next, so
  // they are sorted before comparing.
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0], std::vector<int>{1});
  std::sort(groups.begin() + 1, groups.end());
  EXPECT_EQ(groups[1], std::vector<int>{2});
  EXPECT_EQ(groups[2], (std::vector<int>{3, 4}));
  for (const auto& call : log.calls) {
    // Every call holds views of a single memory kind.
    for (DeviceKind kind : call.kinds) EXPECT_EQ(kind, call.kinds.front());
    if (call.pages == std::vector<int>{2}) {
      EXPECT_EQ(caller_of(callers, call.detector), 2);
    }
  }
}

// Models 0, 1, 0, 1 across pages 1 to 4: only requests with the same key may share a batch.
TEST(DetectionBatcher, LeaderTakesOnlyRequestsForTheSameModelAndSettings) {
  DetectorLog log;
  DetectionBatcher batcher(4, 0);
  const auto callers = run_held_scenario(
      batcher, log, {{1, backend::kHost, 0}, {2, backend::kHost, 1}, {3}, {4, backend::kHost, 1}});

  for (const auto& caller : callers) EXPECT_EQ(caller->error, "") << "page " << caller->page;
  // Page 1 leads alone; whoever leads next, the two pages of model 1 share a batch and page 3
  // (model 0) runs on its own.
  std::vector<std::vector<int>> groups = log.groups();
  ASSERT_EQ(groups.size(), 3u);
  std::sort(groups.begin() + 1, groups.end());
  EXPECT_EQ(groups, (std::vector<std::vector<int>>{{1}, {2, 4}, {3}}));
  expect_own_detectors(callers, log);
}

// Keyless detectors (negative model) never share: each call holds one page and runs on that page's
// own caller's detector.
TEST(DetectionBatcher, DetectorsWithoutBatchKeyRunOnlyTheirOwnPages) {
  DetectorLog log;
  DetectionBatcher batcher(4, 0);
  const auto callers = run_held_scenario(batcher, log, {{1, backend::kHost, -1},
                                                        {2, backend::kHost, -1},
                                                        {3, backend::kHost, -1}});
  for (const auto& caller : callers) EXPECT_EQ(caller->error, "") << "page " << caller->page;
  for (const auto& call : log.calls) {
    ASSERT_EQ(call.pages.size(), 1u);
    EXPECT_EQ(caller_of(callers, call.detector), call.pages[0]);
  }
  expect_own_detectors(callers, log);
  EXPECT_EQ(batcher.stats().max_batch, 1u);
}

// Many callers of two memory kinds and three models (one without a batch key) at once:
// nobody hangs, everybody gets the boxes of their own model and no detector call mixes kinds
// or models.
TEST(DetectionBatcher, ManyConcurrentCallersEachGetTheirOwnBoxes) {
  // 8 threads of 25 calls make 200 images, with preferred size 3 and a 50 µs delay.
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 25;
  DetectorLog log;
  DetectionBatcher batcher(3, 50);
  std::vector<std::unique_ptr<Caller>> callers;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    // t % 3 - 1 cycles models -1, 0, 1, so threads 0, 3 and 6 use keyless detectors tagged -(t +
    // 1).
    callers.push_back(std::make_unique<Caller>(log, BatchReply::kLists, t + 1, t % 3 - 1));
    Caller& c = *callers.back();
    threads.emplace_back([&batcher, &c, &wrong, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        const int page = 100 + t * kCallsEach + i;
        // Even threads use Apple shared memory and odd ones the host, so kinds interleave in the
        // queue.
        const DeviceKind kind = (t % 2 == 0) ? backend::kAppleShared : backend::kHost;
        const ImageView view{kPixels, 0, page, 8, kind};
        // Wrong results are counted in an atomic across threads and checked once after the joins.
        if (batcher.detect(c.detector, c.queue, view, page, 8) != page_boxes(page, c.detector.tag))
          ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  const DetBatchStats s = batcher.stats();
  EXPECT_EQ(s.images, static_cast<uint64_t>(kThreads * kCallsEach));
  // Every image counts as batched, and no batch exceeds the preferred size of 3.
  EXPECT_EQ(s.batched_images, s.images);
  EXPECT_LE(s.max_batch, 3u);
  for (const auto& call : log.calls) {
    for (DeviceKind kind : call.kinds) EXPECT_EQ(kind, call.kinds.front());
    // Pages 100 + t * kCallsEach + i belong to thread t.
    for (int page : call.pages) {
      // Example: page 160 gives (160 - 100) / 25 = 2, which is thread 2's caller.
      const Caller& owner = *callers[static_cast<size_t>((page - 100) / kCallsEach)];
      EXPECT_TRUE(call.detector == &owner.detector ||
                  (!call.key.empty() && call.key == owner.detector.batch_key()))
          << "page " << page;
    }
  }
}

}  // namespace
}  // namespace norva_ocr::pipeline
