/*
 * Coalesces single-page detection calls from many threads into batched detector runs, and keeps
 * one such batcher per device kind in a process-wide registry. Each caller puts a pointer to a
 * slot on its own stack into a mutex-guarded queue. The first caller that finds no leader becomes
 * leader: it may wait up to the delay for enough matching slots, takes them, and runs the detector
 * with the lock released. It then marks those slots done and wakes everyone, and callers left in
 * the queue elect the next leader. Counters are relaxed atomics read by the stats methods, and the
 * registry builds batchers from an override or from environment settings.
 */
#include "pipeline/unified/stage_batcher.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <utility>

#include "norva_ocr/env.hpp"
#include "norva_ocr/fork.hpp"
#include "norva_ocr/log.hpp"
#include "norva_ocr/log_ratelimit.hpp"

namespace norva_ocr::pipeline {

namespace {

using Clock = std::chrono::steady_clock;

// Larger counts in NORVA_DET_BATCH are clamped to this value by parse_count, not rejected.
constexpr int32_t kMaxPreferred = 4096;
// One second, in microseconds; the same clamping applies to NORVA_DET_BATCH_DELAY_US.
constexpr int32_t kMaxDelayUs = 1000000;
// Device kinds 0 to 7 index the registry array directly.
constexpr size_t kRegistrySlots = 8;

// The count is clamped at 0 so a negative duration cannot wrap to a huge unsigned value.
uint64_t elapsed_ns(Clock::time_point since) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since);
  return static_cast<uint64_t>(std::max<int64_t>(0, ns.count()));
}

// Relaxed is enough because these counters only feed statistics and order no other data.
void add(std::atomic<uint64_t>& counter, uint64_t value) {
  counter.fetch_add(value, std::memory_order_relaxed);
}

// A zero denominator gives 0.0, so stats taken before any submission show mean_batch 0 instead of
// NaN or infinity.
double ratio(double num, uint64_t den) { return den == 0 ? 0.0 : num / static_cast<double>(den); }

// Kinds outside the table have no slot: sharing another kind's batcher would hand memory of
// one kind to a leader working on another.
std::optional<size_t> registry_slot(backend::DeviceKind kind) {
  const int32_t k = static_cast<int32_t>(kind);
  if (k < 0 || static_cast<size_t>(k) >= kRegistrySlots) return std::nullopt;
  return static_cast<size_t>(k);
}

void note_unregistered_kind(backend::DeviceKind kind) {
  // exchange lets exactly one caller, even among racing threads, see false, so the warning is
  // logged once per process.
  static std::atomic<bool> noted{false};
  if (noted.exchange(true)) return;
  log::log_msg(log::kWarn, "detection batching unavailable: device kind outside the registry",
               "kind", static_cast<int32_t>(kind));
}

bool kind_matches(const DetectionBatcher::Slot& slot, backend::DeviceKind kind) {
  // A slot without a view matches any kind; it is later run as a default ImageView.
  return slot.view == nullptr || slot.view->kind == kind;
}

// Only a detector that finds the same boxes may run another caller's page: pipelines with
// other models or thresholds must never get each other's boxes.
bool same_detector(const backend::IDetector& a, const backend::IDetector& b) {
  // The identity check lets a detector with an empty batch_key batch with itself, while two
  // different objects with empty keys never match.
  if (&a == &b) return true;
  const std::string& key = a.batch_key();
  return !key.empty() && key == b.batch_key();
}

struct DetectionBatcherRegistry {
  std::mutex mu;
  std::array<std::shared_ptr<DetectionBatcher>, kRegistrySlots> batchers;
  DetBatchConfig override_config;
  bool override_set = false;
  uint64_t generation = fork_generation();

  // Destroyed at exit. In a forked child a batcher's condition variables may still count
  // waiters that stayed in the parent, and destroying them would wait for good: the child
  // leaves the batchers as they are.
  ~DetectionBatcherRegistry() {
    // In the same fork generation the array is destroyed normally. In a child, each batcher moves
    // into a leaked heap shared_ptr, so its count never reaches zero and its condition variables
    // are never destroyed.
    if (generation == fork_generation()) return;
    for (std::shared_ptr<DetectionBatcher>& batcher : batchers)
      if (batcher) (void)new std::shared_ptr<DetectionBatcher>(std::move(batcher));
  }
};

DetectionBatcherRegistry& detection_batcher_registry() {
  // The function-local static is built once, thread-safely, on first use.
  static DetectionBatcherRegistry registry;
  return registry;
}

}  // namespace

// For example, preferred 0 becomes 1 and delay -5 becomes 0.
DetectionBatcher::DetectionBatcher(int32_t preferred, int32_t max_queue_delay_us)
    : preferred_(std::max<int32_t>(1, preferred)),
      delay_us_(std::max<int32_t>(0, max_queue_delay_us)) {}

backend::PageDetection DetectionBatcher::detect_page(backend::IDetector& detector,
                                                    backend::DeviceQueue& queue,
                                                    const backend::ImageView& view, int32_t rows,
                                                    int32_t cols) {
  // Images are counted on both paths, so images and batched_images can be compared in either mode.
  add(counters_.images, 1);
  // A preferred size of 1 never touches the queue or the mutex; the batcher only measures.
  if (preferred_ <= 1) return detect_direct_(detector, queue, view, rows, cols);

  const Clock::time_point t0 = Clock::now();
  // The queue holds a pointer to this stack object, so it must leave the queue before this frame
  // unwinds, which the catch below ensures.
  Slot slot;
  slot.detector = &detector;
  slot.view = &view;
  slot.rows = rows;
  slot.cols = cols;

  std::unique_lock<std::mutex> lock(mu_);
  queue_.push_back(&slot);
  // Wakes a leader waiting for company so it recounts the matching slots.
  slot_queued_.notify_all();
  try {
    while (!slot.done) {
      if (!leader_) {
        lead_(lock, detector, queue, view.kind);
        // take_ stops at the preferred count from the front, so with more matching slots ahead,
        // this caller's own slot can stay queued.
        continue;  // our own slot may have been left for a later batch
      }
      // Wakes either when this slot is finished or when no leader is left, so this caller can lead
      // the next batch.
      batch_done_.wait(lock, [&] { return slot.done || !leader_; });
    }
  } catch (...) {
    // No pointer to this frame may stay queued once it is gone.
    if (!lock.owns_lock()) lock.lock();
    const auto it = std::find(queue_.begin(), queue_.end(), &slot);
    if (it != queue_.end()) queue_.erase(it);
    throw;
  }
  lock.unlock();

  // Measured from enqueue, so it includes the detector time of the batch that served this caller.
  add(counters_.queue_wait_ns, elapsed_ns(t0));
  // A slot's error reaches only its own caller, never the leader that ran it.
  if (slot.error) std::rethrow_exception(slot.error);
  return std::move(slot.page);
}

// The exception is captured, not rethrown at once, so the time, submission and batch-size counters
// are updated first.
backend::PageDetection DetectionBatcher::detect_direct_(backend::IDetector& detector,
                                                        backend::DeviceQueue& queue,
                                                        const backend::ImageView& view,
                                                        int32_t rows, int32_t cols) {
  const Clock::time_point t0 = Clock::now();
  backend::PageDetection page;
  std::exception_ptr error;
  try {
    page = detector.run_page(view, rows, cols, queue);
    if (page.failed) add(counters_.failures, 1);
  } catch (...) {
    error = std::current_exception();
    add(counters_.failures, 1);
  }
  add(counters_.det_ns, elapsed_ns(t0));
  add(counters_.submissions, 1);
  add(counters_.batched_images, 1);
  // A direct run counts as one submission of batch size 1.
  raise_max_batch_(1);
  if (error) std::rethrow_exception(error);
  return page;
}

// Called and left with the lock held; the detector runs with it released.
void DetectionBatcher::lead_(std::unique_lock<std::mutex>& lock, backend::IDetector& detector,
                             backend::DeviceQueue& queue, backend::DeviceKind own_kind) {
  // Set under the lock; while it is true, other callers only wait on batch_done_.
  leader_ = true;
  std::vector<Slot*> taken;
  try {
    // The condition-variable wait releases the lock, so more callers can enqueue meanwhile.
    wait_for_company_(lock, detector, own_kind);
    take_(detector, own_kind, taken);
    // New callers can enqueue during detection, but leader_ stays true, so no second batch starts.
    lock.unlock();
    submit_(detector, queue, taken);
    lock.lock();
  } catch (...) {
    if (!lock.owns_lock()) lock.lock();
    // Every taken slot not yet done gets the error, so no caller waits forever.
    abort_batch_(taken, std::current_exception());
    throw;
  }
  // done is written only after relocking, so waiters that see it also see the page and error the
  // leader wrote without the lock.
  for (Slot* slot : taken) slot->done = true;
  leader_ = false;
  // notify_all wakes both finished callers and those that must now elect a new leader.
  batch_done_.notify_all();
}

// Requests for other detectors or memory kinds are no company: they cannot join this batch.
void DetectionBatcher::wait_for_company_(std::unique_lock<std::mutex>& lock,
                                         const backend::IDetector& detector,
                                         backend::DeviceKind kind) {
  // The count includes the leader's own queued slot. With preferred 4 and 3 matching slots queued,
  // it waits for a fourth or for the deadline.
  const size_t wanted = static_cast<size_t>(preferred_);
  const auto enough = [&] {
    size_t joinable = 0;
    for (const Slot* slot : queue_)
      if (kind_matches(*slot, kind) && same_detector(*slot->detector, detector) &&
          ++joinable >= wanted)
        return true;
    return false;
  };
  // A zero delay, or a queue that already has enough, skips the wait.
  if (delay_us_ <= 0 || enough()) return;
  const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(delay_us_);
  // The predicate is rechecked on every wake, and at the deadline the leader proceeds with
  // whatever is queued.
  slot_queued_.wait_until(lock, deadline, enough);
}

// From the front, up to the preferred count of slots for the leader's detector in memory of
// the leader's kind; the others keep their places. `taken` is sized first so nothing leaves
// the queue half-way.
void DetectionBatcher::take_(const backend::IDetector& detector, backend::DeviceKind kind,
                             std::vector<Slot*>& taken) {
  // Capped by the queue size so the reserve below asks for no more than can be taken.
  const size_t wanted = std::min(static_cast<size_t>(preferred_), queue_.size());
  // Reserving first means push_back cannot throw mid-loop and leave the queue partly compacted.
  taken.reserve(wanted);
  size_t kept = 0;
  // Stable compaction: with queue [A1, B, A2, A3], preferred 2 and leader A, taken is [A1, A2] and
  // the queue becomes [B, A3].
  for (size_t i = 0; i < queue_.size(); ++i) {
    Slot* slot = queue_[i];
    if (taken.size() < wanted && kind_matches(*slot, kind) &&
        same_detector(*slot->detector, detector))
      taken.push_back(slot);
    else
      queue_[kept++] = slot;
  }
  queue_.resize(kept);
}

// The leader left its batch by an exception: every taken caller still waiting gets an error
// instead of waiting for boxes that will never come.
void DetectionBatcher::abort_batch_(std::vector<Slot*>& taken, std::exception_ptr error) {
  // A null error is replaced so every aborted slot still carries a rethrowable exception.
  if (!error)
    error = std::make_exception_ptr(
        std::runtime_error("detection batch leader aborted before submission"));
  for (Slot* slot : taken) {
    // Slots that are already finished keep their outcome.
    if (slot->done) continue;
    // An error that submit_one_each_ already stored for this slot is kept over the leader's.
    if (!slot->error) slot->error = error;
    slot->page = {};
    slot->done = true;
  }
  // Cleared here as well, because lead_ rethrows without reaching its own reset.
  leader_ = false;
  batch_done_.notify_all();
}

void DetectionBatcher::submit_(backend::IDetector& detector, backend::DeviceQueue& queue,
                               const std::vector<Slot*>& slots) {
  // An empty batch adds nothing to any counter.
  if (slots.empty()) return;
  const Clock::time_point t0 = Clock::now();
  // A single slot goes through run_page, not the batch entry point.
  if (slots.size() == 1)
    submit_one_each_(detector, queue, slots);
  else
    run_batched_(detector, queue, slots);
  add(counters_.det_ns, elapsed_ns(t0));
  // One submission is counted even when run_batched_ falls back to per-slot runs.
  add(counters_.submissions, 1);
  add(counters_.batched_images, slots.size());
  raise_max_batch_(slots.size());
}

void DetectionBatcher::run_batched_(backend::IDetector& detector, backend::DeviceQueue& queue,
                                    const std::vector<Slot*>& slots) {
  // Separate rate-limit slots let the two warnings be limited independently.
  static log::RateLimitSlot threw_site;
  static log::RateLimitSlot count_site;
  std::vector<backend::ImageView> views;
  std::vector<std::pair<int, int>> sizes;
  views.reserve(slots.size());
  sizes.reserve(slots.size());
  for (const Slot* slot : slots) {
    views.push_back(slot->view != nullptr ? *slot->view : backend::ImageView{});
    sizes.emplace_back(slot->rows, slot->cols);
  }
  const int64_t batch = static_cast<int64_t>(slots.size());

  std::vector<backend::PageDetection> lists;
  // failure points into failure_text, which outlives the log call below.
  const char* failure = nullptr;
  std::string failure_text;
  try {
    lists = detector.run_batch_pages(views, sizes, queue);
  } catch (const std::exception& e) {
    failure_text = e.what();
    failure = failure_text.c_str();
  } catch (...) {
    failure = "unknown exception";
  }
  if (failure != nullptr) {
    add(counters_.batch_fallbacks, 1);
    log::log_limited(threw_site, NORVA_LOG_SITE, log::kWarn,
                     "detector run_batch threw; falling back to per-slot", "batch", batch,
                     "error", failure);
    // After a throw, each slot is run alone, so each caller gets its own boxes or its own error.
    submit_one_each_(detector, queue, slots);
    return;
  }
  // With a wrong count, results cannot be paired with slots, so they are discarded.
  if (lists.size() != slots.size()) {
    add(counters_.batch_fallbacks, 1);
    log::log_limited(count_site, NORVA_LOG_SITE, log::kWarn,
                     "detector run_batch returned the wrong result count; falling back to "
                     "per-slot",
                     "batch", batch, "returned", static_cast<int64_t>(lists.size()));
    submit_one_each_(detector, queue, slots);
    return;
  }
  // Result i belongs to slot i, the order in which views were built.
  for (size_t i = 0; i < slots.size(); ++i) take_page_(*slots[i], std::move(lists[i]));
}

void DetectionBatcher::submit_one_each_(backend::IDetector& detector,
                                        backend::DeviceQueue& queue,
                                        const std::vector<Slot*>& slots) {
  for (Slot* slot : slots) {
    // Each page has its own try, so one page's exception does not touch the others in the batch.
    try {
      const backend::ImageView view = slot->view != nullptr ? *slot->view : backend::ImageView{};
      take_page_(*slot, detector.run_page(view, slot->rows, slot->cols, queue));
    } catch (...) {
      slot->error = std::current_exception();
      slot->page = {};
      add(counters_.failures, 1);
    }
  }
}

// The outcome travels with the slot: the caller may not read it off a detector, which may
// not even be its own.
void DetectionBatcher::take_page_(Slot& slot, backend::PageDetection page) {
  // A page the detector marked failed still counts as a failure, even though no exception was
  // thrown.
  if (page.failed) add(counters_.failures, 1);
  slot.page = std::move(page);
}

void DetectionBatcher::raise_max_batch_(uint64_t size) {
  // Lock-free maximum: a failed compare_exchange_weak reloads seen, and the loop ends once seen is
  // at least size. For example, seen 3 and size 5 store 5, but a concurrent 7 ends the loop.
  uint64_t seen = counters_.max_batch.load(std::memory_order_relaxed);
  while (seen < size &&
         !counters_.max_batch.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

// Each counter is loaded separately, so fields may come from slightly different moments.
DetBatchStats DetectionBatcher::stats() const {
  DetBatchStats s;
  s.images = counters_.images.load(std::memory_order_relaxed);
  s.submissions = counters_.submissions.load(std::memory_order_relaxed);
  s.batched_images = counters_.batched_images.load(std::memory_order_relaxed);
  s.max_batch = counters_.max_batch.load(std::memory_order_relaxed);
  s.det_ns = counters_.det_ns.load(std::memory_order_relaxed);
  s.queue_wait_ns = counters_.queue_wait_ns.load(std::memory_order_relaxed);
  s.failures = counters_.failures.load(std::memory_order_relaxed);
  s.batch_fallbacks = counters_.batch_fallbacks.load(std::memory_order_relaxed);
  return s;
}

void DetectionBatcher::reset_stats() {
  // Counters are zeroed one by one, so additions running concurrently can land on either side of
  // the reset.
  for (std::atomic<uint64_t>* c :
       {&counters_.images, &counters_.submissions, &counters_.batched_images,
        &counters_.max_batch, &counters_.det_ns, &counters_.queue_wait_ns, &counters_.failures,
        &counters_.batch_fallbacks})
    c->store(0, std::memory_order_relaxed);
}

namespace {

struct StatsView {
  const char* mode;
  unsigned long long images, submissions, max_batch, failures, batch_fallbacks;
  double mean_batch, det_ms_per_submission, det_ms_per_image, queue_wait_ms_per_image;
};

StatsView view_of(const DetBatchStats& s, bool coalescing) {
  StatsView v{};
  // The mode follows the preferred size: coalescing only above 1.
  v.mode = coalescing ? "coalescing" : "instrument-only";
  v.images = s.images;
  v.submissions = s.submissions;
  v.max_batch = s.max_batch;
  v.failures = s.failures;
  v.batch_fallbacks = s.batch_fallbacks;
  // For example, 10 batched images over 4 submissions give a mean batch of 2.50.
  v.mean_batch = ratio(static_cast<double>(s.batched_images), s.submissions);
  const double det_ms = static_cast<double>(s.det_ns) / 1e6;
  v.det_ms_per_submission = ratio(det_ms, s.submissions);
  v.det_ms_per_image = ratio(det_ms, s.images);
  v.queue_wait_ms_per_image = ratio(static_cast<double>(s.queue_wait_ns) / 1e6, s.images);
  return v;
}

}  // namespace

std::string DetectionBatcher::stats_line() const {
  const StatsView v = view_of(stats(), preferred_ > 1);
  char buf[512];
  // snprintf truncates output beyond the buffer instead of overflowing it.
  std::snprintf(buf, sizeof buf,
                "det-batch: mode=%s preferred=%d delay_us=%d | images=%llu submissions=%llu "
                "mean_batch=%.2f max_batch=%llu | det=%.2f ms/submission %.2f ms/image | "
                "queue_wait=%.2f ms/image | failures=%llu batch_fallbacks=%llu",
                v.mode, preferred_, delay_us_, v.images, v.submissions, v.mean_batch,
                v.max_batch, v.det_ms_per_submission, v.det_ms_per_image,
                v.queue_wait_ms_per_image, v.failures, v.batch_fallbacks);
  return buf;
}

std::string DetectionBatcher::stats_json() const {
  const StatsView v = view_of(stats(), preferred_ > 1);
  char buf[640];
  // The same fields as stats_line, in JSON, with four decimals.
  std::snprintf(buf, sizeof buf,
                "{\"mode\":\"%s\",\"preferred_batch_size\":%d,\"max_queue_delay_us\":%d,"
                "\"images\":%llu,\"submissions\":%llu,\"mean_batch\":%.4f,\"max_batch\":%llu,"
                "\"det_ms_per_submission\":%.4f,\"det_ms_per_image\":%.4f,"
                "\"queue_wait_ms_per_image\":%.4f,\"failures\":%llu,\"batch_fallbacks\":%llu}",
                v.mode, preferred_, delay_us_, v.images, v.submissions, v.mean_batch,
                v.max_batch, v.det_ms_per_submission, v.det_ms_per_image,
                v.queue_wait_ms_per_image, v.failures, v.batch_fallbacks);
  return buf;
}

namespace detail {

namespace {

// The whole value as a non-negative decimal integer, capped; false otherwise.
bool parse_count(const char* value, int32_t cap, int32_t& out) {
  long long n = 0;
  // Negative values are rejected; larger ones are capped. For example, "5000" with cap 4096 gives
  // 4096 and true.
  if (!env::detail::parse_int(value, n) || n < 0) return false;
  out = static_cast<int32_t>(std::min<long long>(n, cap));
  return true;
}

}  // namespace

env::Reading<std::string> read_count(const char* value, int32_t cap, const char* otherwise) {
  int32_t n = 0;
  if (!parse_count(value, cap, n)) return {otherwise, false};
  long long whole = 0;
  // A second parse recovers the uncapped value, so the reading is usable only when nothing was
  // capped. "12" gives "12" and usable, "5000" gives "4096" and not usable, and "-1" gives
  // `otherwise`.
  env::detail::parse_int(value, whole);
  return {std::to_string(n), whole == n};
}

DetBatchConfig resolve_det_batching_values(int32_t detector_max, int32_t device_batch,
                                           const char* batch, const char* delay) {
  DetBatchConfig cfg;
  // An unparseable delay becomes 0; an absent one keeps the default of 0.
  if (delay != nullptr && !parse_count(delay, kMaxDelayUs, cfg.max_queue_delay_us))
    cfg.max_queue_delay_us = 0;

  // An absent setting means auto.
  const std::string mode = batch != nullptr ? batch : "auto";
  if (mode == "auto") {
    // For example, device batch 8 and detector max 4 give preferred 4, enabled; a device batch
    // below 2 gives 1, disabled.
    cfg.preferred_batch_size = device_batch < 2 ? 1 : std::min(detector_max, device_batch);
    cfg.enabled = cfg.preferred_batch_size > 1;
    return cfg;
  }
  int32_t preferred = 0;
  // "off" or unparseable text leaves preferred 0 and batching disabled. "0" also disables, while
  // "1" enables a batcher that only measures.
  if (mode != "off" && parse_count(mode.c_str(), kMaxPreferred, preferred)) {
    cfg.preferred_batch_size = preferred;
    cfg.enabled = preferred > 0;
  }
  return cfg;
}

}  // namespace detail

DetBatchConfig resolve_det_batching(const backend::BackendCaps& caps,
                                    const backend::IDetector* detector) {
  DetectionBatcherRegistry& registry = detection_batcher_registry();
  {
    std::lock_guard<std::mutex> lock(registry.mu);
    // A configured override skips the environment entirely.
    if (registry.override_set) return registry.override_config;
  }
  // Without a detector the limit is 1, so auto mode resolves to preferred 1 and disabled.
  const int32_t detector_max = detector != nullptr ? detector->max_batch_size() : 1;
  // Each reader hands on the text of what it uses, which the rules read as that value.
  const std::string delay = env::get_setting<std::string>(
      "NORVA_DET_BATCH_DELAY_US", "", [](const char* v) { return detail::read_count(v, kMaxDelayUs, "0"); },
      env::int_range_text(0, kMaxDelayUs) + " (microseconds)");
  const std::string batch = env::get_setting<std::string>(
      "NORVA_DET_BATCH", "auto",
      [](const char* v) {
        // "auto" and "off" pass through verbatim; any other non-number reads as "off".
        if (std::string_view(v) == "auto" || std::string_view(v) == "off") return env::Reading<std::string>{v};
        return detail::read_count(v, kMaxPreferred, "off");
      },
      "auto, off or " + env::int_range_text(0, kMaxPreferred) + " (images per batch)");
  return detail::resolve_det_batching_values(detector_max, caps.max_device_batch, batch.c_str(),
                                             delay.empty() ? nullptr : delay.c_str());
}

void configure_detection_batching(const DetBatchConfig& config) {
  DetectionBatcherRegistry& registry = detection_batcher_registry();
  std::array<std::shared_ptr<DetectionBatcher>, kRegistrySlots> released;
  {
    std::lock_guard<std::mutex> lock(registry.mu);
    registry.override_config = config;
    registry.override_set = true;
    // Swapping moves the batchers out under the lock, so their references drop after it is
    // released.
    registry.batchers.swap(released);
  }
  // `released` goes here, outside the lock; holders keep theirs alive.
}

std::shared_ptr<DetectionBatcher> shared_detection_batcher(const backend::BackendCaps& caps,
                                                           const backend::IDetector* detector) {
  const std::optional<size_t> slot = registry_slot(caps.kind);
  if (!slot) {
    // Null with a one-time warning, never another kind's batcher.
    note_unregistered_kind(caps.kind);
    return nullptr;
  }
  const size_t index = *slot;
  DetectionBatcherRegistry& registry = detection_batcher_registry();
  std::unique_lock<std::mutex> lock(registry.mu);
  // Fast path for an existing batcher of this kind.
  if (registry.batchers[index]) return registry.batchers[index];

  DetBatchConfig cfg;
  if (registry.override_set) {
    cfg = registry.override_config;
  } else {
    // Released because resolve_det_batching locks registry.mu itself, and the mutex is not
    // recursive.
    lock.unlock();
    cfg = resolve_det_batching(caps, detector);
    lock.lock();
    // Another thread may have created this kind's batcher while the lock was released; that one
    // wins.
    if (registry.batchers[index]) return registry.batchers[index];
  }
  // A disabled setting caches nothing, so each later call resolves the settings again.
  if (!cfg.enabled || cfg.preferred_batch_size < 1) return nullptr;
  registry.batchers[index] =
      std::make_shared<DetectionBatcher>(cfg.preferred_batch_size, cfg.max_queue_delay_us);
  return registry.batchers[index];
}

std::shared_ptr<DetectionBatcher> current_detection_batcher() {
  DetectionBatcherRegistry& registry = detection_batcher_registry();
  std::lock_guard<std::mutex> lock(registry.mu);
  // The first non-null slot in device-kind order.
  for (const auto& batcher : registry.batchers)
    if (batcher) return batcher;
  return nullptr;
}

std::shared_ptr<DetectionBatcher> current_detection_batcher(backend::DeviceKind kind) {
  const std::optional<size_t> slot = registry_slot(kind);
  if (!slot) return nullptr;
  DetectionBatcherRegistry& registry = detection_batcher_registry();
  std::lock_guard<std::mutex> lock(registry.mu);
  return registry.batchers[*slot];
}

}  // namespace norva_ocr::pipeline
