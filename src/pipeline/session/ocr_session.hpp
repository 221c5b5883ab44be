#pragma once
// One loaded engine as a caller holds it: a backend, the page pipeline built on it and the
// capabilities it loaded. This is what the Python `Pipeline` object wraps.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "norva_ocr/backend/backend.hpp"
#include "norva_ocr/fork.hpp"
#include "pipeline/unified/unified_ocr_pipeline.hpp"

namespace norva_ocr::pipeline {

// "native"/"ultra"/"graph"/"trt" -> native, "onnx"/"fast"/"ort" -> onnx, anything else auto.
// Exact and case-sensitive.
backend::EngineMode parse_engine_mode(std::string_view text);
// parse_engine_mode with one warning for a text that names no mode ("" and "auto" name auto).
backend::EngineMode engine_mode_of(std::string_view text);

struct SessionConfig {
  std::string det, rec, dict, cls, layout, doc_ori;
  std::string backend = "cpu";
  std::string mode = "auto";
  bool fp16 = true;
  std::string device;
};

// Also what follows an init() that returned False: it leaves no engine behind.
inline constexpr const char* kNotInitializedMessage =
    "pipeline not initialized — call init() first (a failed init() leaves it uninitialized; its log "
    "lines say what did not load)";
inline constexpr const char* kForkedDuringCallMessage =
    "this Pipeline was inside a call on another thread when the process forked; that call never "
    "ends in this process, so the Pipeline cannot be used here: create a new Pipeline in this process";
inline constexpr const char* kForkedAppleMessage =
    "this Pipeline was loaded on the apple backend before the process forked; that backend's device "
    "queues and Neural Engine workers run on threads that stayed in the parent, so it cannot run "
    "here: load it in a process that was not forked from one that loaded it (for example with "
    "multiprocessing's 'spawn' start method)";

// Said rather than answering 0: an upright answer would hide a turned page.
inline constexpr const char* kNoDocOriMessage =
    "detect_orientation() needs a page-orientation model, and this Pipeline has none: pass one to "
    "init(doc_ori=...) (has_doc_ori() says whether it loaded)";

inline constexpr const char* kReentrantCallMessage =
    "this Pipeline is inside a call on this thread already: code that runs during its call (a "
    "signal handler) cannot call it again; use another Pipeline there";

namespace detail {

// The call count of a session: threads inside or waiting for a call (low bits), the fork
// generation they count in (high bits), and a flag for a session that can no longer serve.
inline constexpr int kCallGenerationShift = 24;
inline constexpr uint64_t kCallsStuck = uint64_t{1} << 23;
inline constexpr uint64_t kCallCountMask = kCallsStuck - 1;

// One more call in `generation`, from the count `seen`. A count left by the process this one
// forked from, with calls in it, is stuck: those calls' threads stayed there and never leave
// (one holds the session's mutex for good). Stuck stays stuck, also in later forks.
struct CallEntry {
  uint64_t next;
  bool stuck;
};
CallEntry enter_call(uint64_t seen, uint64_t generation);

}  // namespace detail

// Every operation holds the session for its whole length, so concurrent callers wait for each
// other instead of sharing the single-request pipeline; callers from Python release the
// interpreter lock before calling in. A call made on a thread that is inside a call already
// throws std::runtime_error(kReentrantCallMessage).
//
// Every operation takes a stop check (StopCheck, empty for none). While the call waits for
// another thread's call to end, the check is asked every kStopPollInterval; an answer of true
// throws RunStopped before anything was done. The calls that run the engine also ask it
// between pages and between a page's stages, as documented on each; once stopped there, the
// session serves the next call as before.
//
// In a forked child a session built in the parent keeps working on the CPU backend (its stages
// start again what did not survive the fork). One whose call was in flight on another thread
// at the fork refuses every call (std::runtime_error, kForkedDuringCallMessage), as does one
// on the apple backend (kForkedAppleMessage). Whatever was built in the parent is never
// destroyed in the child: its threads and locks stayed in the parent.
class OcrSession {
 public:
  static constexpr std::chrono::milliseconds kStopPollInterval{5};

  OcrSession() = default;
  ~OcrSession();
  OcrSession(const OcrSession&) = delete;
  OcrSession& operator=(const OcrSession&) = delete;

  // False when the backend name is unknown or any file the caller named (detector,
  // recognizer, dictionary, and the optional classifier, layout and page-orientation models
  // when their paths are not empty) did not load: missing, not a regular file, unreadable, not
  // a model of its stage, or a dictionary that is missing or does not fit the recognizer. Each
  // one gets a log line naming its stage and file, and the session is left without an engine.
  // A path with a null byte in it throws std::invalid_argument before anything changes;
  // backend creation failures throw.
  bool init(const SessionConfig& config, const StopCheck& stop = {});

  // Capability bits (1 layout, 2 tables, 4 formulas, 8 autorotate) of what is loaded now.
  int32_t capability_bits(const StopCheck& stop = {}) const;
  bool has_layout(const StopCheck& stop = {}) const;
  bool has_table_backend(const StopCheck& stop = {}) const;
  bool has_formula_backend(const StopCheck& stop = {}) const;
  bool has_doc_ori(const StopCheck& stop = {}) const;
  // "" without an engine (before a successful init, and after a failed one), else "native",
  // "onnx" or "auto".
  std::string mode(const StopCheck& stop = {}) const;

  // Each throws std::runtime_error(kNotInitializedMessage) without an engine. `stop` is also
  // asked on the calling thread between pages and between a page's stages (and the table and
  // formula regions of a page).
  // `words`: each item's words too.
  std::vector<OCRResultItem> run(const cv::Mat& image, const StopCheck& stop = {}, bool words = false);
  std::vector<std::vector<OCRResultItem>> run_batch(const std::vector<cv::Mat>& images,
                                                    const StopCheck& stop = {}, bool words = false);
  // One model run: `stop` is asked only while the call waits.
  int detect_orientation(const cv::Mat& image, const StopCheck& stop = {});
  void warmup(const StopCheck& stop = {});
  // Formula recognizer first, the table recognizer only when that succeeded; false when a
  // configured local backend failed to load. `stop` is also asked between the two loads: a
  // stop there keeps the formula recognizer loaded, and a later call loads the rest.
  bool load_structure(const StopCheck& stop = {});

  // Without an engine, std::runtime_error(kNotInitializedMessage) as for every call; then the
  // flags go through the request-option gate (std::invalid_argument on a refusal); structure
  // recognition is synchronous; items come back assigned to the layout regions whenever the
  // page has regions.
  OcrPipelineResult run_with_layout(const cv::Mat& image, const RunFlags& asked,
                                    const StopCheck& stop = {});

 private:
  // Holds the session for one operation: counts the caller, then takes the session.
  class CallLock;
  void enter_() const;
  void leave_() const;
  // Waits until no other call holds the session and takes it; asks `stop` while it waits.
  void take_(const StopCheck& stop) const;
  void release_() const;

  void drop_engine_and_backend_();
  int32_t capability_bits_locked_() const;
  UnifiedOcrPipeline& engine_or_throw_();

  // Whether a call holds the session. A flag under a mutex rather than a mutex held for the
  // call, so that a waiter with a stop check can wake to ask it: a timed lock of a mutex
  // (pthread_mutex_clocklock) is invisible to ThreadSanitizer, a timed condition wait is not.
  mutable std::mutex busy_mutex_;
  mutable std::condition_variable released_;
  mutable bool busy_ = false;
  // The thread inside a call, so that a call made from inside one (by a stop check's signal
  // handler) is refused instead of waiting for the session its own thread holds.
  mutable std::atomic<std::thread::id> owner_{};
  mutable std::atomic<uint64_t> calls_{fork_generation() << detail::kCallGenerationShift};
  uint64_t built_generation_ = 0;  // fork generation in which the backend and engine were made
  std::unique_ptr<backend::Backend> backend_;
  std::unique_ptr<UnifiedOcrPipeline> engine_;  // declared after the backend: destroyed first
  int32_t capability_bits_ = 0;
  bool has_layout_ = false;
};

}  // namespace norva_ocr::pipeline
