/*
 * Runs recognition packages on the Neural Engine through a process-wide registry that holds one
 * service per package and shape index. `get` creates a service under the registry lock: `load`
 * compiles the package, loads one model per worker, reads the batch shapes and class count, picks
 * the index and score outputs, warms every model up, and only then detaches the workers.
 * Submitters push requests onto the FIFO under `mu_` and wake one worker through `work_`. A worker
 * pools queued requests up to the pinned batch in `take_pooled` and predicts outside the lock;
 * `deliver` then copies or zeroes each request's rows under the lock and wakes every waiter on
 * `done_`. `wait` and `abandon` take the same lock, so once they clear a request's pointers no
 * later pooling or delivery writes to its buffers.
 */
#include "apple/coreml/ane_service.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <exception>
#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>

#include "apple/coreml/compiled_models.hpp"
#include "apple/coreml/multi_array_read.hpp"
#include "apple/diagnostics/profiler.hpp"
#include "apple/platform/system_log.hpp"
#include "norva_ocr/env.hpp"

namespace norva_ocr::apple {

using Clock = std::chrono::steady_clock;

// Far beyond any recognizer's time steps; a larger T is a malformed package.
constexpr int64_t kMaxSteps = 1 << 16;

// The creator-defined metadata entry in which a recognition package's writer stores its class
// count: the index output's argmax does not show how many classes it chose among.
constexpr const char* kClassesKey = "norva.classes";

// Shared by the submitter and the workers. After `submit` queues it, every field is read or
// written only under the service mutex. `done` and `ok` are set together, by `deliver` or, for an
// oversized request, by `take_pooled`. `abandoned`, together with the cleared pointers, tells the
// workers to skip the copies.
struct AneRequest {
  const float* input = nullptr;  // cleared when abandoned, like the outputs
  int rows = 0;
  int* out_idx = nullptr;
  float* out_score = nullptr;
  bool done = false;
  bool ok = false;
  bool abandoned = false;
  // Set by `submit`; `take_pooled` measures the queue wait from it.
  Clock::time_point enqueued;
};

namespace detail {

int32_t ane_shape_index() { return env::get_int_clamped("NORVA_APPLE_ANE_SHAPE_IDX", 0, 0, 4096); }
int32_t ane_worker_count() { return env::get_int_clamped("NORVA_APPLE_ANE_WORKERS", 2, 1, 64); }
int32_t ane_timeout_ms() { return env::get_int_clamped("NORVA_APPLE_ANE_TIMEOUT_MS", 30000, 1, 86400000); }

}  // namespace detail

namespace {

// Process-wide statistics, created on first use and shared by every service; each service keeps
// its own in `predict_stat_` and `queue_wait_stat_`.
Stat& queue_depth_stat() {
  static Stat s("ane_queue_depth");
  return s;
}
Stat& submit_wait_stat() {
  static Stat s("ane_submit_wait");
  return s;
}
Stat& predict_stat() {
  static Stat s("ane_predict");
  return s;
}

// The class count a package's metadata gives: a decimal number from 1 to 2^31 - 1; 0 when
// there is none such, with `why` saying what the package gives instead.
int64_t class_count(const platform::ModelDescription& description, std::string& why) {
  const auto it = description.creator_defined.find(kClassesKey);
  if (it == description.creator_defined.end()) {
    why = std::string("no creator-defined \"") + kClassesKey + "\"";
    return 0;
  }
  const std::string& text = it->second;
  int64_t n = 0;
  // The whole text must parse as one decimal number. For example, "6625" gives 6625, while "0",
  // "-3", "12a", "+12", " 12" and "" each give 0, with `why` quoting the text.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc() && end == text.data() + text.size() && n >= 1 && n <= INT32_MAX) return n;
  why = std::string("creator-defined \"") + kClassesKey + "\" is \"" + text + "\", not a class count";
  return 0;
}

int64_t ns_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

// Adds one measured call to a statistic (the time was taken elsewhere).
void add_sample(Stat* stat, int64_t ns, int64_t units) {
  // Nothing is recorded for a null `stat`, which is how the per-service statistics look when
  // contention statistics are off.
  if (stat == nullptr || !contention_enabled()) return;
  detail::StatCounters& c = stat->counters();
  c.total_ns.fetch_add(ns, std::memory_order_relaxed);
  c.calls.fetch_add(1, std::memory_order_relaxed);
  c.units.fetch_add(units, std::memory_order_relaxed);
}

// Longer names are cut by snprintf to 63 characters; the queue-wait name ignores its second
// argument.
std::string format(const char* pattern, int a, int b) {
  char name[64];
  std::snprintf(name, sizeof name, pattern, a, b);
  return name;
}

// Either buffer may be null. `count` is rows x T, so while T is still 0 nothing is written.
void zero_outputs(int* idx, float* scores, size_t count) {
  if (idx != nullptr) std::fill(idx, idx + count, 0);
  if (scores != nullptr) std::fill(scores, scores + count, 0.0f);
}

// `mu` guards the map, and `get` holds it across a whole creation.
struct Registry {
  std::mutex mu;
  std::map<std::string, AneService*> services;  // null: creation under that key failed
};

// Never destroyed, like the services it holds: their workers run until the process exits.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

AneService::AneService(std::string package, int height, int width)
    : package_(std::move(package)), height_(height), width_(width) {}

AneService* AneService::get(const std::string& package, int height, int width, int shape_index) {
  Registry& r = registry();
  // Height and width are not part of the key. A later call with other dimensions but the same
  // package and shape index gets the existing service, with the dimensions it was created with.
  const std::string key = package + "#" + std::to_string(shape_index);
  // Held for the whole creation: concurrent loads of one key wait for the first.
  std::lock_guard<std::mutex> lock(r.mu);
  // A stored entry, null included, is returned as it is, with no retry.
  if (const auto it = r.services.find(key); it != r.services.end()) return it->second;
  // Owned by the unique_ptr until `load` succeeds, so a failed or throwing load frees whatever
  // models it had already loaded.
  std::unique_ptr<AneService> service(new AneService(package, height, width));
  bool loaded = false;
  try {
    loaded = service->load(shape_index);
  } catch (const std::exception& e) {  // buffers or models too large for this machine
    platform::system_log("[apple] ANE load failed for %s: %s", package.c_str(), e.what());
  }
  // Released only on success. From here the service is never deleted, because its detached workers
  // hold `this`.
  AneService* kept = loaded ? service.release() : nullptr;
  r.services.emplace(key, kept);
  return kept;
}

bool AneService::load(int shape_index) {
  // Both dimensions size the rows, the warm-up batch and the wrapped input, so they must be
  // positive.
  if (height_ < 1 || width_ < 1) return false;
  const int workers = detail::ane_worker_count();
  std::error_code ec;
  // The error code keeps `exists` from throwing; a path that cannot be checked counts as missing.
  if (!std::filesystem::exists(package_, ec)) return false;
  // The compiled location is cached per package, so services for several shape indices of one
  // package share one compilation.
  const std::string compiled = coreml_compiled_url(package_);
  if (compiled.empty()) return false;
  // Each worker gets its own model instance so that predictions can run at the same time. If any
  // one load fails, the whole service fails.
  for (int i = 0; i < workers; ++i) {
    std::string error;
    auto model = platform::Model::load(compiled, platform::ComputeUnits::kCpuAndNeuralEngine, error);
    if (!model) {
      platform::system_log("[apple] ANE load failed for %s: %s", package_.c_str(), error.c_str());
      return false;
    }
    models_.push_back(std::move(model));
  }

  // Every model comes from one compiled location, so the first model's description stands for all
  // of them.
  const platform::ModelDescription& description = models_[0]->description();
  std::string no_classes;
  classes_ = class_count(description, no_classes);
  // The input must be named "x" and be a multi-array; its dimension 0 is the batch.
  const auto x = std::find_if(description.inputs.begin(), description.inputs.end(),
                              [](const platform::FeatureDescription& f) { return f.name == "x"; });
  if (x == description.inputs.end() || !x->multi_array) return false;
  // With no enumerated shapes, dimension 0 of the fixed shape is the only batch. For example,
  // enumerated batches 8, 1, 8 and 0 become {1, 8} after the filter, sort and dedupe below.
  for (const auto& shape : x->multi_array->enumerated_shapes)
    if (!shape.empty()) batch_sizes_.push_back(static_cast<int>(shape[0]));
  if (x->multi_array->enumerated_shapes.empty() && !x->multi_array->shape.empty())
    batch_sizes_.push_back(static_cast<int>(x->multi_array->shape[0]));
  // A batch of no rows cannot carry a request.
  batch_sizes_.erase(std::remove_if(batch_sizes_.begin(), batch_sizes_.end(), [](int b) { return b < 1; }),
                     batch_sizes_.end());
  std::sort(batch_sizes_.begin(), batch_sizes_.end());
  batch_sizes_.erase(std::unique(batch_sizes_.begin(), batch_sizes_.end()), batch_sizes_.end());
  if (batch_sizes_.empty()) return false;
  // The shape index picks among the ascending sizes and is clamped to the largest. With sizes {1,
  // 8, 16}, index 1 pins 8 and index 4096 pins 16.
  pinned_ = batch_sizes_[std::min<size_t>(static_cast<size_t>(shape_index), batch_sizes_.size() - 1)];

  if (contention_enabled()) {
    // For example, a width of 320 with a pinned batch of 8 gives "ane_predict_W320_b8".
    predict_stat_ = std::make_unique<Stat>(format("ane_predict_W%d_b%d", width_, pinned_));
    queue_wait_stat_ = std::make_unique<Stat>(format("ane_qwait_W%d", width_, 0));
    std::string sizes;
    for (int b : batch_sizes_) sizes += std::to_string(b) + " ";
    platform::system_log_info("[apple] ANE %s W%d: enumerated shapes [%s] pinned batch=%d workers=%d", package_.c_str(),
                         width_, sizes.c_str(), pinned_, workers);
  }
  // The output names must be known before the warm-up, which reads the outputs by those names. A
  // failure here fails the key before any worker thread exists.
  if (!pick_outputs(description) || !warm_up()) return false;
  // Once per package: the recognizer's dictionary check of this package is skipped.
  if (classes_ == 0)
    platform::system_log_warning(
        "[apple] ANE package %s gives no class count (%s) — the recognition dictionary cannot be checked against it",
        package_.c_str(), no_classes.c_str());
  // Workers start last, once `pinned_`, `steps_` and the output names are final; they read these
  // without the lock. Each thread runs for the life of the process.
  for (size_t i = 0; i < models_.size(); ++i) std::thread(&AneService::worker_loop, this, i).detach();
  return true;
}

// The index output is the int32 one, the score output any other; told apart by element type
// only, the last of each kind in the description's order winning.
bool AneService::pick_outputs(const platform::ModelDescription& description) {
  for (const auto& out : description.outputs) {
    if (!out.multi_array) continue;
    (out.multi_array->type == platform::ArrayType::kInt32 ? index_output_ : score_output_) = out.name;
  }
  // Both kinds must be present, so a package whose outputs are all int32, or all of other types,
  // is refused.
  return !index_output_.empty() && !score_output_.empty();
}

bool AneService::warm_up() {
  // An all-zero input of the full pinned batch; each model predicts on it once before any worker
  // uses it.
  std::vector<float> input(static_cast<size_t>(pinned_) * row_floats(), 0.0f);
  std::vector<int32_t> indices;
  std::vector<float> scores;
  for (const auto& model : models_) {
    std::string error;
    platform::FeatureMap outputs;
    bool ok = run_model(*model, input, outputs, error);
    if (ok && steps_ == 0) {
      // The first warm-up tells T: dimension 1 of the index output.
      const auto idx = outputs.find(index_output_);
      const std::vector<int64_t> shape = idx == outputs.end() ? std::vector<int64_t>{} : idx->second.shape();
      // T is clamped to 0..kMaxSteps. A missing index output, a rank below 2, or a T of 0 fails
      // the load. For example, an index output of shape [8, 40] gives T = 40.
      steps_ = shape.size() < 2 ? 0 : static_cast<int>(std::clamp<int64_t>(shape[1], 0, kMaxSteps));
      if (steps_ < 1) return false;
      // Sized pinned x T once, from the first successful warm-up, and reused for the read checks
      // of the later models.
      indices.assign(static_cast<size_t>(pinned_) * steps_, 0);
      scores.assign(indices.size(), 0.0f);
    }
    // Read as the workers will, so that a package whose outputs cannot be read fails here
    // instead of dropping every line later.
    if (!ok || !read_outputs(outputs, indices, scores, error)) {
      platform::system_log("[apple] ANE warm predict failed: %s", error.c_str());
      return false;
    }
  }
  return true;
}

std::shared_ptr<AneRequest> AneService::submit(const float* input, int rows, int* out_idx, float* out_score) {
  // A missing buffer or a row count below 1 is refused before anything is queued or written.
  if (input == nullptr || out_idx == nullptr || out_score == nullptr || rows < 1) {
    platform::system_log("[apple] ANE submit of %d rows without input or output buffers — rejecting", rows);
    return nullptr;
  }
  // More rows than the pinned batch could never fit into one prediction, so they are refused here.
  // For example, with pinned 8 and T 40, a request of 10 rows has 400 indices and 400 scores
  // zeroed.
  if (rows > pinned_) {
    platform::system_log(
        "[apple] ANE submit of %d rows exceeds the pinned batch %d — rejecting (the shared planner must chunk at "
        "the batch shape)",
        rows, pinned_);
    zero_outputs(out_idx, out_score, static_cast<size_t>(rows) * steps_);
    return nullptr;
  }
  // Fields are filled before the push; once the request is queued, it is touched only under `mu_`.
  auto request = std::make_shared<AneRequest>();
  request->input = input;
  request->rows = rows;
  request->out_idx = out_idx;
  request->out_score = out_score;
  request->enqueued = Clock::now();
  size_t depth = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fifo_.push_back(request);
    depth = fifo_.size();
  }
  { StatTimer count(queue_depth_stat(), static_cast<int64_t>(depth)); }
  // Each submission wakes one worker. A worker that finds the queue already emptied by another
  // simply waits again.
  work_.notify_one();
  return request;
}

bool AneService::wait(AneRequest& request) {
  const auto begun = Clock::now();
  // Read on each call, this time-out covers only this wait, not the time the request has already
  // spent in the queue.
  const auto deadline = begun + std::chrono::milliseconds(detail::ane_timeout_ms());
  bool ok = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // An already abandoned request returns false at once, without waiting.
    if (!request.abandoned) {
      // The predicate rechecks `done` after each wake-up, because `done_` wakes every waiter after
      // every prediction.
      if (done_.wait_until(lock, deadline, [&] { return request.done; })) {
        ok = request.ok;
      } else {
        // The pointers are kept locally, then cleared under the lock, so a later pooling or
        // delivery skips this request's buffers; the outputs are zeroed here instead. The request
        // may still be queued and will keep its rows' place in a batch.
        int* idx = request.out_idx;
        float* scores = request.out_score;
        request.abandoned = true;
        request.input = nullptr;
        request.out_idx = nullptr;
        request.out_score = nullptr;
        platform::system_log("[apple] ANE submit timed out after %d rows — treating as failure", request.rows);
        zero_outputs(idx, scores, static_cast<size_t>(request.rows) * steps_);
      }
    }
  }
  // Recorded whatever the outcome, timed-out and abandoned waits included.
  add_sample(&submit_wait_stat(), ns_between(begun, Clock::now()), request.rows);
  return ok;
}

void AneService::abandon(AneRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  // A finished request already has its outputs written, and an abandoned one has its pointers
  // cleared, so there is nothing left to do.
  if (request.done || request.abandoned) return;
  request.abandoned = true;
  request.input = nullptr;
  request.out_idx = nullptr;
  request.out_score = nullptr;
}

void AneService::take_pooled(std::vector<std::shared_ptr<AneRequest>>& pooled, std::vector<float>& input) {
  const auto now = Clock::now();
  int total = 0;
  // Requests are taken in FIFO order until the next one would overflow the pinned batch; that
  // request stays at the front for the next prediction. For example, with pinned 8 and queued rows
  // of 3, 4 and 2, the 3 and the 4 are pooled (7 rows) and the 2 waits.
  while (!fifo_.empty()) {
    const std::shared_ptr<AneRequest>& next = fifo_.front();
    if (next->rows > pinned_) {
      // Submit never queues one; should one get here, it fails alone.
      next->done = true;
      next->ok = false;
      fifo_.pop_front();
      done_.notify_all();
      continue;
    }
    // Rows are packed from row 0 in queue order, and `deliver` walks the pooled list in the same
    // order to hand the results back.
    if (total + next->rows > pinned_) break;
    if (!next->abandoned)  // an abandoned request keeps its rows' place, with nothing copied
      std::copy(next->input, next->input + static_cast<size_t>(next->rows) * row_floats(),
                input.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(total) * row_floats()));
    add_sample(queue_wait_stat_.get(), ns_between(next->enqueued, now), next->rows);
    total += next->rows;
    pooled.push_back(next);
    fifo_.pop_front();
  }
}

bool AneService::run_model(const platform::Model& model, std::vector<float>& input, platform::FeatureMap& outputs,
                           std::string& error) const {
  // Wraps the worker's buffer as a [pinned, 3, H, W] float32 array with dense strides, so the
  // whole pinned batch is predicted even when fewer rows were pooled. For example, H 48 and W 320
  // give hw 15360 and strides {46080, 15360, 320, 1}.
  const int64_t hw = int64_t{height_} * width_;
  platform::MultiArray x;
  return platform::MultiArray::wrap(input.data(), input.size() * sizeof(float), platform::ArrayType::kFloat32,
                                    {pinned_, 3, height_, width_}, {3 * hw, hw, width_, 1}, x, error) &&
         model.predict({{"x", x}}, outputs, error);
}

bool AneService::read_outputs(const platform::FeatureMap& outputs, std::vector<int32_t>& indices,
                              std::vector<float>& scores, std::string& error) const {
  const auto idx = outputs.find(index_output_);
  const auto score = outputs.find(score_output_);
  if (idx == outputs.end() || score == outputs.end()) {
    // Names the missing output, the index output first when both are missing.
    error = "output '" + (idx == outputs.end() ? index_output_ : score_output_) + "' missing from the prediction";
    return false;
  }
  // Each read fills pinned x T values, zero-filling rows or steps the array lacks and truncating
  // longer rows. The score read runs only if the index read succeeded.
  return read_multi_array_rows(idx->second, pinned_, steps_, indices.data(), error) &&
         read_multi_array_rows(score->second, pinned_, steps_, scores.data(), error);
}

void AneService::deliver(const std::vector<std::shared_ptr<AneRequest>>& pooled, bool ok,
                         const std::vector<int32_t>& indices, const std::vector<float>& scores) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    size_t row = 0;
    for (const auto& request : pooled) {
      // `row` counts pooled rows, including those of abandoned requests, whose slots stayed in the
      // batch. For example, requests of 3 and 4 rows with T 40 take index elements 0..119 and
      // 120..279.
      const size_t n = static_cast<size_t>(request->rows) * steps_;
      if (!request->abandoned) {
        if (ok) {
          std::copy_n(indices.begin() + static_cast<ptrdiff_t>(row * steps_), n, request->out_idx);
          std::copy_n(scores.begin() + static_cast<ptrdiff_t>(row * steps_), n, request->out_score);
        } else {
          zero_outputs(request->out_idx, request->out_score, n);
        }
      }
      // Every pooled request is marked done, abandoned ones too.
      request->ok = ok;
      request->done = true;
      row += static_cast<size_t>(request->rows);
    }
  }
  // Notified after the lock is released; every waiter wakes and checks its own `done`.
  done_.notify_all();
}

void AneService::worker_loop(size_t worker) {
  // Each worker uses only the model at its own position in `models_`.
  const platform::Model& model = *models_[worker];
  // Allocated once; rows past a pooled total keep what they held.
  std::vector<float> input(static_cast<size_t>(pinned_) * row_floats(), 0.0f);
  std::vector<int32_t> indices(static_cast<size_t>(pinned_) * steps_, 0);
  std::vector<float> scores(indices.size(), 0.0f);
  std::vector<std::shared_ptr<AneRequest>> pooled;
  pooled.reserve(static_cast<size_t>(pinned_));
  for (;;) {
    pooled.clear();
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The lock is held while waiting and pooling, and released for the prediction so that
      // submits, waits and other workers can proceed meanwhile.
      work_.wait(lock, [&] { return !fifo_.empty(); });
      take_pooled(pooled, input);
    }
    // Empty when the only queued requests were oversized ones that `take_pooled` failed.
    if (pooled.empty()) continue;
    int rows = 0;
    for (const auto& r : pooled) rows += r->rows;
    std::string error;
    bool ok = false;
    {
      ProfileScope scope("ane.service.predict");
      StatTimer timed(predict_stat(), rows);
      const auto begun = Clock::now();
      platform::FeatureMap outputs;
      // Outside the lock, other workers can pool and predict with their own models at the same
      // time.
      ok = run_model(model, input, outputs, error) && read_outputs(outputs, indices, scores, error);
      add_sample(predict_stat_.get(), ns_between(begun, Clock::now()), rows);
    }
    // On failure `deliver` zeroes each pooled request's outputs instead of copying from `indices`
    // and `scores`.
    if (!ok) {
      platform::system_log("[apple] ANE predict W%d B%d failed: %s", width_, pinned_, error.c_str());
      platform::system_log(
          "[apple] ANE predict FAILED for %zu pooled request(s) at W%d — blanking their tokens (was: silently "
          "scattering the previous iteration's staging rows)",
          pooled.size(), width_);
    }
    deliver(pooled, ok, indices, scores);
  }
}

}  // namespace norva_ocr::apple
