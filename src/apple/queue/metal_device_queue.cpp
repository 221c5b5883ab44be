#include "apple/queue/metal_device_queue.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "apple/device/metal_device.hpp"
#include "apple/diagnostics/contention.hpp"
#include "apple/platform/system_log.hpp"
#include "norva_ocr/env.hpp"

namespace norva_ocr::apple {

namespace {

std::atomic<uint64_t>& process_error_count() {
  static std::atomic<uint64_t> count{0};
  return count;
}

using ull = unsigned long long;

// What the release of work that never finished would have freed: kept, never destroyed,
// since that work may still run.
void keep_for_good(std::function<void()> release) {
  static auto* mu = new std::mutex;
  static auto* kept = new std::vector<std::function<void()>>;
  std::lock_guard<std::mutex> lock(*mu);
  kept->push_back(std::move(release));
}

}  // namespace

uint32_t gpu_timeout_ms() {
  static const uint32_t ms = static_cast<uint32_t>(
      env::get_int_clamped("NORVA_APPLE_GPU_TIMEOUT_MS", 30000, 1, 86400000));
  return ms;
}

uint64_t command_buffer_error_count() { return process_error_count().load(); }

void attach_error_watch(platform::CommandBuffer& cb,
                        std::shared_ptr<std::atomic<uint64_t>> counter) {
  cb.add_completed_handler([counter = std::move(counter)](platform::CommandBuffer& done) {
    const platform::CommandBufferStatus status = done.status();
    const std::string error = done.error();
    if (status != platform::CommandBufferStatus::kError && error.empty()) return;
    process_error_count().fetch_add(1);
    if (counter) counter->fetch_add(1);
    platform::system_log(
        "[apple] COMMAND BUFFER FAILED: status=%ld error=%s — every device buffer it was to "
        "write is now STALE/undefined",
        static_cast<long>(status), error.empty() ? "(null)" : error.c_str());
  });
}

void MetalDeviceEvent::synchronize() {
  if (!timeline_ || value_ == 0) return;
  if (timeline_->wait_until_signaled(value_, gpu_timeout_ms())) return;
  platform::system_log(
      "[apple] event wait timed out at value %llu (signalled %llu) — GPU fault, or the signal "
      "was encoded on a command buffer that was never committed",
      static_cast<ull>(value_), static_cast<ull>(timeline_->signaled_value()));
}

bool MetalDeviceEvent::query() const {
  return !timeline_ || timeline_->signaled_value() >= value_;
}

MetalDeviceQueue::MetalDeviceQueue() : failures_(std::make_shared<std::atomic<uint64_t>>(0)) {
  platform::Device* device = mtl_device();
  if (device == nullptr) throw std::runtime_error("[apple] no Metal device on this machine");
  queue_ = platform::CommandQueue::create(*device);
  timeline_ = platform::SharedEvent::create(*device);
}

MetalDeviceQueue::~MetalDeviceQueue() {
  synchronize();
  batch_.reset();
  last_committed_.reset();
  timeline_.reset();
  queue_.reset();  // committed work is not cancelled: what it holds lives as long as it
}

void* MetalDeviceQueue::native_handle() const {
  return batch_ ? static_cast<void*>(batch_.get()) : static_cast<void*>(queue_.get());
}

void MetalDeviceQueue::commit_(const platform::CommandBufferRef& cb) {
  static Stat commit_stat("q_commit");
  StatTimer timer(commit_stat);
  const uint64_t v = ++counter_;
  cb->encode_signal(timeline_, v);
  attach_error_watch(*cb, failures_);
  cb->commit();
  last_committed_ = cb;
  highest_ = std::max(highest_, v);
}

void MetalDeviceQueue::record(backend::DeviceEvent& event) {
  auto* e = dynamic_cast<MetalDeviceEvent*>(&event);
  if (e == nullptr || e->timeline() != timeline_) {
    // Its waits would watch another timeline for a value of this one.
    platform::system_log_warning("[apple] record: the event was not made by this queue — ignored");
    return;
  }
  const uint64_t v = ++counter_;
  e->set_value(v);
  platform::CommandBufferRef cb = acquire_cb();
  cb->encode_signal(timeline_, v);
  if (cb == batch_) return;  // leaves with the batch's commit
  cb->commit();
  last_committed_ = cb;
  highest_ = std::max(highest_, v);
}

void MetalDeviceQueue::wait(const backend::DeviceEvent& event) {
  const auto* e = dynamic_cast<const MetalDeviceEvent*>(&event);
  if (e == nullptr || !e->timeline()) return;
  platform::CommandBufferRef cb = acquire_cb();
  cb->encode_wait(e->timeline(), e->value());
  submit_cb(cb);
}

std::unique_ptr<backend::DeviceEvent> MetalDeviceQueue::make_event() {
  return std::make_unique<MetalDeviceEvent>(timeline_);
}

void MetalDeviceQueue::begin_batch() {
  static Stat new_cb_stat("q_new_cb");
  StatTimer timer(new_cb_stat);
  // Batches do not nest; an open one is committed rather than dropped with its work.
  if (batch_) commit_(batch_);
  batch_ = queue_->command_buffer();
  in_batch_ = true;
}

void MetalDeviceQueue::end_batch() {
  if (batch_) {
    platform::CommandBufferRef cb = std::move(batch_);
    batch_.reset();
    commit_(cb);
  }
  in_batch_ = false;
}

void MetalDeviceQueue::flush_batch_() {
  if (!batch_) return;
  platform::CommandBufferRef old = std::move(batch_);
  batch_ = queue_->command_buffer();
  commit_(old);
}

void MetalDeviceQueue::flush() { flush_batch_(); }

platform::CommandBufferRef MetalDeviceQueue::acquire_cb() {
  return batch_ ? batch_ : queue_->command_buffer();
}

void MetalDeviceQueue::submit_cb(const platform::CommandBufferRef& cb) {
  if (cb && cb != batch_) commit_(cb);
}

bool MetalDeviceQueue::wait_committed_(const char* timed_out_fmt) {
  static Stat wait_stat("q_sync_wait");
  if (highest_ == 0) return true;
  StatTimer timer(wait_stat);
  const uint32_t timeout = gpu_timeout_ms();
  if (!timeline_->wait_until_signaled(highest_, timeout)) {
    platform::system_log(timed_out_fmt, static_cast<ull>(highest_),
                         static_cast<ull>(timeline_->signaled_value()));
    return false;
  }
  // The timeline moves when a buffer's work is done, its completion handlers run just
  // after; waiting for the last buffer (the queue runs them in commit order) makes every
  // failure count visible before the caller reads it.
  return !last_committed_ || last_committed_->wait_until_completed(timeout);
}

bool MetalDeviceQueue::work_outstanding() const { return timeline_->signaled_value() < highest_; }

void MetalDeviceQueue::release_when_done(std::function<void()> release) {
  if (!release) return;
  if (!work_outstanding()) {
    release();
    return;
  }
  // Neither on the timeline nor watched for errors: nothing waits for this buffer, and its
  // failure must not fail a later page's mark.
  const uint64_t done_at = highest_;
  platform::CommandBufferRef cb = queue_->command_buffer();
  cb->encode_wait(timeline_, done_at);
  cb->add_completed_handler(
      [release = std::move(release), timeline = timeline_, done_at](platform::CommandBuffer&) mutable {
        // Only the timeline shows the work finished: this buffer may end without it (given up
        // with its queue, or failed) while that work still runs, or runs later.
        const uint64_t reached = timeline->signaled_value();
        if (reached >= done_at) {
          release();
          return;
        }
        platform::system_log(
            "[apple] work a timed-out wait gave up on never finished (timeline at %llu, wanted %llu) — its "
            "buffers are kept for the life of the process rather than reused under it",
            static_cast<ull>(reached), static_cast<ull>(done_at));
        keep_for_good(std::move(release));
      });
  cb->commit();
}

void MetalDeviceQueue::synchronize() {
  if (in_batch_) {
    platform::system_log(
        "[apple] DeviceQueue::synchronize() called with a batch OPEN — that is a logic error "
        "(the open command buffer is not submitted). Flushing it; close the BatchScope before "
        "synchronizing.");
    flush_batch_();
  }
  wait_committed_(
      "[apple] queue synchronize timed out waiting for %llu (signalled %llu) — GPU fault or "
      "lost command buffer");
}

bool MetalDeviceQueue::sync_ok(uint64_t mark) {
  const uint64_t want = highest_;
  flush_batch_();
  const bool waited = wait_committed_(
      "[apple] queue synchronize TIMED OUT waiting for %llu (signalled %llu) — treating this "
      "page's device buffers as UNDEFINED");
  const uint64_t now = failure_count();
  if (now != mark) {
    platform::system_log(
        "[apple] %llu command buffer(s) FAILED on this queue while producing this result "
        "(mark=%llu now=%llu, timeline want=%llu) — its device buffers hold the PREVIOUS "
        "page's bytes; refusing to read them",
        static_cast<ull>(now - mark), static_cast<ull>(mark), static_cast<ull>(now),
        static_cast<ull>(want));
    return false;
  }
  return waited;
}

}  // namespace norva_ocr::apple
