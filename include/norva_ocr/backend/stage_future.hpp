#pragma once
// One-shot result of a stage: a deferred callable run on the thread that asks for it.

#include <functional>
#include <utility>

namespace norva_ocr::backend {

template <typename T>
class StageFuture {
 public:
  StageFuture() = default;
  explicit StageFuture(std::function<T()> producer) : producer_(std::move(producer)) {}

  StageFuture(StageFuture&& other) noexcept : producer_(std::move(other.producer_)) {
    other.producer_ = nullptr;  // a moved-from future runs nothing
  }
  StageFuture& operator=(StageFuture&& other) noexcept {
    if (this != &other) {
      finish_pending_();
      producer_ = std::move(other.producer_);
      other.producer_ = nullptr;
    }
    return *this;
  }
  StageFuture(const StageFuture&) = delete;
  StageFuture& operator=(const StageFuture&) = delete;

  // Started work is always finished before its inputs go away; its result and
  // any exception are discarded.
  ~StageFuture() { finish_pending_(); }

  static StageFuture ready(T value) {
    return StageFuture([v = std::move(value)]() mutable { return std::move(v); });
  }

  // Runs the callable once; an empty (or consumed) future yields an empty value.
  T get() {
    if (!producer_) return T{};
    auto producer = std::move(producer_);
    producer_ = nullptr;
    return producer();
  }

  bool valid() const { return static_cast<bool>(producer_); }

 private:
  void finish_pending_() noexcept {
    if (!producer_) return;
    auto producer = std::move(producer_);
    producer_ = nullptr;
    try {
      (void)producer();
    } catch (...) {
    }
  }

  std::function<T()> producer_;
};

}  // namespace norva_ocr::backend
