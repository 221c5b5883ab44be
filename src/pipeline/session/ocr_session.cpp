#include "pipeline/session/ocr_session.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/classification/cls_all_boxes.hpp"
#include "engine/declared_shapes.hpp"
#include "engine/load_probe.hpp"
#include "engine/ort_env.hpp"
#include "engine/thread_room.hpp"
#include "norva_ocr/log.hpp"
#include "pipeline/session/request_gate.hpp"
#include "pipeline/unified/layout_assignment.hpp"

namespace norva_ocr::pipeline {

backend::EngineMode parse_engine_mode(std::string_view text) {
  if (text == "native" || text == "ultra" || text == "graph" || text == "trt")
    return backend::kModeNative;
  if (text == "onnx" || text == "fast" || text == "ort") return backend::kModeOnnx;
  return backend::kModeAuto;
}

backend::EngineMode engine_mode_of(std::string_view text) {
  const backend::EngineMode mode = parse_engine_mode(text);
  if (mode == backend::kModeAuto && !text.empty() && text != "auto")
    log::log_msg(log::kWarn, "init: the mode names no engine mode (the names are case-sensitive); auto is used",
                 "mode", text, "used", "auto", "expected", "auto, native (ultra, graph, trt) or onnx (fast, ort)");
  return mode;
}

namespace detail {

CallEntry enter_call(uint64_t seen, uint64_t generation) {
  const uint64_t here = generation << kCallGenerationShift;
  const bool same = (seen & ~(kCallsStuck | kCallCountMask)) == here;
  if ((seen & kCallsStuck) != 0 || (!same && (seen & kCallCountMask) != 0)) return {here | kCallsStuck, true};
  return {same ? seen + 1 : here + 1, false};
}

}  // namespace detail

namespace {

// A stage whose model the caller named but that did not load, with the path it was given.
struct UnloadedModel {
  std::string_view stage;
  std::string_view path;
};

// Optional stages count only when named: an empty path asks for no stage.
std::vector<UnloadedModel> unloaded_models(const backend::BackendConfig& config,
                                           const backend::StageSet& stages) {
  std::vector<UnloadedModel> out;
  if (!stages.det_ok) out.push_back({"det", config.det});
  if (!stages.rec_ok) out.push_back({"rec", config.rec});
  if (!config.cls.empty() && !stages.cls_ok) out.push_back({"cls", config.cls});
  if (!config.layout.empty() && (stages.capabilities & backend::kCapLayout) == 0)
    out.push_back({"layout", config.layout});
  if (!config.doc_ori.empty() && (stages.capabilities & backend::kCapAutorotate) == 0)
    out.push_back({"doc_ori", config.doc_ori});
  return out;
}

// One line per model, naming the stage and the file; the recognizer's line also names the
// dictionary, since either of the two may be what failed.
void log_unloaded(const std::vector<UnloadedModel>& unloaded, const backend::BackendConfig& config) {
  constexpr std::string_view kMessage = "init failed: a model the caller named did not load";
  for (const UnloadedModel& m : unloaded) {
    if (m.stage == "rec")
      log::log_msg(log::kError, kMessage, "stage", m.stage, "model", m.path, "dict", config.dict);
    else
      log::log_msg(log::kError, kMessage, "stage", m.stage, "model", m.path);
  }
}

// A detector gives a one-channel map [batch, 1, H, W]; a recognizer [batch, steps, classes].
bool looks_like_detector(const std::vector<int64_t>& output) { return output.size() == 4 && output[1] == 1; }
bool looks_like_recognizer(const std::vector<int64_t>& output) { return output.size() == 3; }

// Passed the other way round, the two models fail deep in the runtime (a detector run on the
// recognizer's 48-pixel rows stops on a broadcast error): their declared outputs say why.
void say_if_swapped(const std::vector<UnloadedModel>& unloaded, const backend::BackendConfig& config) {
  const bool det_or_rec = std::any_of(unloaded.begin(), unloaded.end(),
                                      [](const UnloadedModel& m) { return m.stage == "det" || m.stage == "rec"; });
  if (!det_or_rec) return;
  const auto det = engine::declared_output_shape(config.det);
  if (!det || !looks_like_recognizer(*det)) return;
  const auto rec = engine::declared_output_shape(config.rec);
  if (!rec || !looks_like_detector(*rec)) return;
  log::log_msg(log::kError,
               "init failed: the models given as det= and rec= look swapped (det= holds a recognizer, rec= a "
               "detector); pass each as the other",
               "det", config.det, "rec", config.rec, "det_output", engine::shape_text(*det), "rec_output",
               engine::shape_text(*rec));
}

// A recognizer given as det= loads like a detector and fails at the first page deep in the
// runtime ("Got invalid dimensions"): its declared output says what it is, and the init is
// refused as a swapped pair is. (A detector given as rec= already fails the recognizer's load.)
bool say_if_recognizer_as_detector(const backend::BackendConfig& config) {
  const auto det = engine::declared_output_shape(config.det);
  if (!det || !looks_like_recognizer(*det)) return false;
  log::log_msg(log::kError, "init failed: the model given as det= is a text recognizer; det= takes a text detector",
               "det", config.det, "output", engine::shape_text(*det));
  return true;
}

// The system reads a path only up to its first null byte, which would name another file than
// the caller gave: refused as Python's open() refuses it.
void require_no_null_bytes(const SessionConfig& config) {
  const std::pair<std::string_view, const std::string*> paths[] = {
      {"det", &config.det},       {"rec", &config.rec},       {"dict", &config.dict},
      {"cls", &config.cls},       {"layout", &config.layout}, {"doc_ori", &config.doc_ori}};
  for (const auto& [name, path] : paths)
    if (path->find('\0') != std::string::npos)
      throw std::invalid_argument("embedded null byte in the " + std::string(name) + " path");
}

}  // namespace

class OcrSession::CallLock {
 public:
  CallLock(const OcrSession& session, const StopCheck& stop) : session_(session) {
    session.enter_();
    if (session.owner_.load() == std::this_thread::get_id()) {
      session.leave_();
      throw std::runtime_error(kReentrantCallMessage);
    }
    try {
      session.take_(stop);
    } catch (...) {
      session.leave_();
      throw;
    }
    session.owner_.store(std::this_thread::get_id());
  }
  ~CallLock() {
    session_.owner_.store(std::thread::id{});
    session_.release_();
    session_.leave_();
  }
  CallLock(const CallLock&) = delete;
  CallLock& operator=(const CallLock&) = delete;

 private:
  const OcrSession& session_;
};

void OcrSession::enter_() const {
  const uint64_t generation = fork_generation();
  uint64_t seen = calls_.load();
  for (;;) {
    const detail::CallEntry entry = detail::enter_call(seen, generation);
    if (calls_.compare_exchange_weak(seen, entry.next)) {
      if (entry.stuck) throw std::runtime_error(kForkedDuringCallMessage);
      return;
    }
  }
}

void OcrSession::leave_() const { calls_.fetch_sub(1); }

void OcrSession::take_(const StopCheck& stop) const {
  std::unique_lock<std::mutex> lock(busy_mutex_);
  while (busy_) {
    if (!stop) {
      released_.wait(lock);
      continue;
    }
    if (released_.wait_for(lock, kStopPollInterval, [this] { return !busy_; })) break;
    // Asked without the mutex: the check may run code (a signal handler) that calls this
    // session, and that call waits here too.
    lock.unlock();
    const bool stopped = stop();
    lock.lock();
    if (stopped) throw RunStopped();
  }
  busy_ = true;
}

void OcrSession::release_() const {
  {
    const std::lock_guard<std::mutex> lock(busy_mutex_);
    busy_ = false;
  }
  // Whoever wakes takes the session or, having found it taken again, waits for the next
  // release: no wake-up is lost to a waiter that stopped.
  released_.notify_one();
}

OcrSession::~OcrSession() { drop_engine_and_backend_(); }

void OcrSession::drop_engine_and_backend_() {
  if (built_generation_ != fork_generation()) {
    // Built in the process this one forked from: the stages' threads stayed there, and
    // destroying them here would join or wait on threads that do not exist.
    (void)engine_.release();
    (void)backend_.release();
  }
  // The engine holds a reference to the backend and the orientation callable points into
  // it: the engine always goes first.
  engine_.reset();
  backend_.reset();
  // What the old engine loaded is gone with it; a failed re-init must not report it.
  capability_bits_ = 0;
  has_layout_ = false;
}

bool OcrSession::init(const SessionConfig& config, const StopCheck& stop) {
  require_no_null_bytes(config);
  const CallLock lock(*this, stop);
  engine::require_shared_pool_intact();
  // Created before anything is torn down, so a factory that throws leaves the session as it was.
  std::unique_ptr<backend::Backend> fresh = backend::make_backend(config.backend);
  drop_engine_and_backend_();
  backend_ = std::move(fresh);
  built_generation_ = fork_generation();
  if (!backend_) {
    // A declined or failed backend is reported by the registry; an unknown name is not.
    if (!config.backend.empty()) {
      std::string names;
      for (std::string_view n : backend::available_backends()) names += (names.empty() ? "" : ", ") + std::string(n);
      log::log_msg(log::kError, "init failed: no backend of that name", "backend", config.backend, "available",
                   names);
    }
    return false;
  }

  backend::BackendConfig bc;
  bc.det = config.det;
  bc.rec = config.rec;
  bc.cls = config.cls;
  bc.layout = config.layout;
  bc.doc_ori = config.doc_ori;
  bc.dict = config.dict;
  bc.concurrency = 0;
  bc.layout_enabled = !config.layout.empty();
  bc.tables_enabled = false;
  bc.formulas_enabled = false;
  bc.engine_mode = engine_mode_of(config.mode);
  bc.ep.provider.clear();
  bc.ep.device = config.device;
  bc.ep.device_id = -1;
  bc.ep.fp16 = config.fp16;

  const int threads_failures = engine::session_threads_failures_on_this_thread();
  backend::StageSet stages = backend_->load_stages(bc);
  // Any model the caller named and did not get fails the init: a stage switched off behind
  // a True would leave, say, rotated lines read as garbage with nothing to query.
  const std::vector<UnloadedModel> unloaded = unloaded_models(bc, stages);
  if (!unloaded.empty()) {
    // Sessions whose threads could not start say so themselves; the models are not at fault.
    if (engine::session_threads_failures_on_this_thread() != threads_failures)
      log::log_msg(log::kError, "init failed: the model sessions' threads could not be started", "setting",
                   "ORT_NUM_THREADS");
    else {
      say_if_swapped(unloaded, bc);
      log_unloaded(unloaded, bc);
    }
    return false;
  }
  if (say_if_recognizer_as_detector(bc)) return false;
  // Checked once the stages are in: a classifier that failed has already failed the init.
  if (config.cls.empty() && classification::cls_all_boxes_enabled() && log::first_time("CLS_ALL_BOXES without cls"))
    log::log_msg(log::kWarn,
                 "CLS_ALL_BOXES is on, but no angle classifier is loaded (init without cls=): no box is classified",
                 "setting", "CLS_ALL_BOXES");
  // The sessions have taken their threads; OpenCV's pool starts with the first page.
  {
    const std::lock_guard<std::mutex> one_at_a_time(engine::thread_start_mutex());
    engine::fit_image_pool();
  }
  const int32_t bits = stages.capabilities;
  engine_ = std::make_unique<UnifiedOcrPipeline>(*backend_, std::move(stages), backend_->make_queue());
  capability_bits_ = bits;
  has_layout_ = (bits & backend::kCapLayout) != 0;
  return true;
}

int32_t OcrSession::capability_bits(const StopCheck& stop) const {
  const CallLock lock(*this, stop);
  return capability_bits_locked_();
}

int32_t OcrSession::capability_bits_locked_() const {
  int32_t bits = capability_bits_;
  if (engine_) {
    bits &= ~(backend::kCapTables | backend::kCapFormulas);
    if (engine_->has_default_table_recognizer()) bits |= backend::kCapTables;
    if (engine_->has_default_formula_recognizer()) bits |= backend::kCapFormulas;
  }
  return bits;
}

bool OcrSession::has_layout(const StopCheck& stop) const {
  const CallLock lock(*this, stop);
  return has_layout_;
}

bool OcrSession::has_table_backend(const StopCheck& stop) const {
  const CallLock lock(*this, stop);
  return engine_ && engine_->has_default_table_recognizer();
}

bool OcrSession::has_formula_backend(const StopCheck& stop) const {
  const CallLock lock(*this, stop);
  return engine_ && engine_->has_default_formula_recognizer();
}

bool OcrSession::has_doc_ori(const StopCheck& stop) const {
  const CallLock lock(*this, stop);
  return engine_ && engine_->has_orientation();
}

std::string OcrSession::mode(const StopCheck& stop) const {
  const CallLock lock(*this, stop);
  // A backend kept by a failed init runs nothing: no engine, no mode.
  if (!engine_) return "";
  return std::string(backend::engine_mode_name(backend_->caps().engine_mode));
}

UnifiedOcrPipeline& OcrSession::engine_or_throw_() {
  if (!engine_) throw std::runtime_error(kNotInitializedMessage);
  engine::require_shared_pool_intact();
  if (built_generation_ != fork_generation() && backend_->caps().name == "apple")
    throw std::runtime_error(kForkedAppleMessage);
  return *engine_;
}

std::vector<OCRResultItem> OcrSession::run(const cv::Mat& image, const StopCheck& stop, bool words) {
  const CallLock lock(*this, stop);
  return engine_or_throw_().run(image, stop, words);
}

std::vector<std::vector<OCRResultItem>> OcrSession::run_batch(const std::vector<cv::Mat>& images,
                                                             const StopCheck& stop, bool words) {
  const CallLock lock(*this, stop);
  return engine_or_throw_().run_batch(images, stop, words);
}

int OcrSession::detect_orientation(const cv::Mat& image, const StopCheck& stop) {
  const CallLock lock(*this, stop);
  UnifiedOcrPipeline& engine = engine_or_throw_();
  if (!engine.has_orientation()) throw std::runtime_error(kNoDocOriMessage);
  return engine.detect_orientation(image);
}

void OcrSession::warmup(const StopCheck& stop) {
  const CallLock lock(*this, stop);
  engine_or_throw_().warmup(stop);
}

bool OcrSession::load_structure(const StopCheck& stop) {
  const CallLock lock(*this, stop);
  UnifiedOcrPipeline& engine = engine_or_throw_();
  if (!engine.load_router_models()) return false;
  stop_if_asked(stop);
  return engine.load_table_backend();
}

OcrPipelineResult OcrSession::run_with_layout(const cv::Mat& image, const RunFlags& asked,
                                              const StopCheck& stop) {
  const CallLock lock(*this, stop);
  // The engine first: without one the gate would blame a capability the caller may have asked
  // for, when the call cannot run at all.
  UnifiedOcrPipeline& engine = engine_or_throw_();
  RunFlags flags = resolve_layout_request(asked, capability_bits_locked_());
  flags.find_tables = asked.find_tables;
  OcrPipelineResult result =
      engine.run_with_layout(image, flags, backend_routing::RequestRouting{}, false, stop);
  // Callers always see numbered regions and assigned items; a no-op when the reading order
  // already did it.
  assign_items_to_layout(result, result.layout);
  return result;
}

}  // namespace norva_ocr::pipeline
