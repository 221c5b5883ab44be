#pragma once
// The Neural Engine recognition service: per package (and pinned batch shape) one pool of
// worker threads, each with its own loaded model, fed from one FIFO of requests that are
// pooled into the package's fixed batch. Services are process-wide and never destroyed;
// recognizer buckets reach them through AneRecEngine (ane_rec_engine.hpp).
//
// A request's caller buffers are touched only under the service mutex and only until the
// request is done or abandoned (a wait that timed out, or a ticket dropped uncollected):
// after that no worker reads or writes them.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apple/diagnostics/contention.hpp"
#include "apple/platform/coreml.hpp"

namespace norva_ocr::apple {

namespace detail {
// NORVA_APPLE_ANE_SHAPE_IDX: index into the sorted batch sizes; 0 when unset, unparsable or
// negative; at most 4096.
int32_t ane_shape_index();
// NORVA_APPLE_ANE_WORKERS: 2 when unset or unparsable; clamped to 1..64.
int32_t ane_worker_count();
// NORVA_APPLE_ANE_TIMEOUT_MS, read on every wait: 30000 when unset or unparsable; clamped to
// 1..86400000.
int32_t ane_timeout_ms();
}  // namespace detail

struct AneRequest;  // one submission, shared by its submitter and the service

class AneService {
 public:
  // The service of `package` under the key package + "#" + shape index, created by the first
  // call for the key (which loads one model per worker, warms each up on a [pinned, 3, height,
  // width] batch and starts the workers). Null when that creation failed: a failed key stays
  // failed for the life of the process.
  static AneService* get(const std::string& package, int height, int width, int shape_index);

  int pinned_batch() const { return pinned_; }
  int steps() const { return steps_; }  // T: time steps per row of the index output
  int64_t classes() const { return classes_; }  // what the indices choose among; 0: not told
  int height() const { return height_; }
  int width() const { return width_; }

  // Queues `rows` rows (rows x 3 x height x width float32) for prediction into rows x T
  // indices and scores. Null (nothing queued) when the rows exceed the pinned batch, whose
  // outputs are then zeroed, or when a buffer is missing.
  std::shared_ptr<AneRequest> submit(const float* input, int rows, int* out_idx, float* out_score);
  // Waits for the request up to the time-out; false for a failed, timed-out or abandoned
  // request. A time-out abandons the request and zeroes its outputs.
  bool wait(AneRequest& request);
  // The caller gives up on a request it will not collect: no worker touches its buffers
  // afterwards.
  void abandon(AneRequest& request);

 private:
  AneService(std::string package, int height, int width);
  bool load(int shape_index);
  bool pick_outputs(const platform::ModelDescription& description);
  bool warm_up();
  void worker_loop(size_t worker);
  // Under the mutex: the requests of the next prediction, their inputs copied into `input`.
  void take_pooled(std::vector<std::shared_ptr<AneRequest>>& pooled, std::vector<float>& input);
  bool run_model(const platform::Model& model, std::vector<float>& input, platform::FeatureMap& outputs,
                 std::string& error) const;
  // The first T elements of each of the pinned rows of both outputs, converted.
  bool read_outputs(const platform::FeatureMap& outputs, std::vector<int32_t>& indices, std::vector<float>& scores,
                    std::string& error) const;
  void deliver(const std::vector<std::shared_ptr<AneRequest>>& pooled, bool ok,
               const std::vector<int32_t>& indices, const std::vector<float>& scores);
  size_t row_floats() const { return static_cast<size_t>(3) * height_ * width_; }

  const std::string package_;
  const int height_;
  const int width_;
  std::vector<std::unique_ptr<platform::Model>> models_;  // one per worker
  std::vector<int> batch_sizes_;
  int pinned_ = 0;
  int steps_ = 0;
  int64_t classes_ = 0;
  std::string index_output_;
  std::string score_output_;
  std::unique_ptr<Stat> predict_stat_;  // per service, only with contention statistics on
  std::unique_ptr<Stat> queue_wait_stat_;

  std::mutex mu_;
  std::condition_variable work_;  // one worker woken per submission
  std::condition_variable done_;  // every waiter woken after each prediction
  std::deque<std::shared_ptr<AneRequest>> fifo_;
};

}  // namespace norva_ocr::apple
