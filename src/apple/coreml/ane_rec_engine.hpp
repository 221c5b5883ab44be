#pragma once
// A recognizer bucket's handle to the Neural Engine service of its package: rows are
// submitted without waiting (`begin_run`) and collected later (`finish_run`), so that the
// recognizer keeps the GPU busy with other buckets meanwhile. Engines are cheap: every
// engine of one package and shape index shares one process-wide service.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace norva_ocr::apple {

class AneService;
struct AneRequest;

// One `begin_run`. A ticket dropped without `finish_run` abandons its request: no worker
// touches the caller's buffers afterwards.
class AneTicket {
 public:
  AneTicket(AneService* service, std::shared_ptr<AneRequest> request);
  ~AneTicket();
  AneTicket(const AneTicket&) = delete;
  AneTicket& operator=(const AneTicket&) = delete;

  // False when the submission was rejected (nothing queued).
  bool has_request() const { return request_ != nullptr; }

 private:
  friend class AneRecEngine;
  AneService* service_;
  std::shared_ptr<AneRequest> request_;
};

class AneRecEngine {
 public:
  // Gets or creates the service of `package` for model inputs of `height` x `width`
  // (NORVA_APPLE_ANE_SHAPE_IDX picks the batch); true when ready.
  bool load(const std::string& package, int height, int width);

  // Queues `rows` rows (rows x 3 x H x W float32) for rows x T indices and scores. Null when
  // rows < 1 or not ready; otherwise a ticket, without a request when the submission was
  // rejected. The caller keeps all three buffers alive and the input unchanged until the
  // ticket is collected or dropped.
  std::shared_ptr<AneTicket> begin_run(const float* input, int rows, int* out_idx, float* out_score);
  // Waits for the ticket's rows (NORVA_APPLE_ANE_TIMEOUT_MS); false when not ready, for an
  // empty ticket and for a failed or timed-out prediction (outputs zeroed).
  bool finish_run(const std::shared_ptr<AneTicket>& ticket);
  // Submit and wait in one call.
  bool run(const float* input, int rows, int* out_idx, float* out_score);

  // One entry: the pinned batch.
  const std::vector<int>& batch_sizes() const { return batch_sizes_; }
  int time_steps() const { return steps_; }
  // The classes the package's indices choose among (its dictionary's size); 0 when the
  // package does not tell.
  int64_t classes() const { return classes_; }
  int height() const { return height_; }
  int width() const { return width_; }
  bool ready() const { return ready_; }

 private:
  AneService* service_ = nullptr;  // process-wide, not owned
  std::vector<int> batch_sizes_;
  int steps_ = 0;
  int64_t classes_ = 0;
  int height_ = 0;
  int width_ = 0;
  bool ready_ = false;
};

}  // namespace norva_ocr::apple
