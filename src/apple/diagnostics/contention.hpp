#pragma once
// Contention statistics of the Apple backend (NORVA_APPLE_CONTENTION): time, calls, units and
// lock waits counted at named points of the device layer and the stages, printed as one
// table on standard error at process exit. Switched off, a point costs one test of a flag
// read once, and a measured lock is a plain lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace norva_ocr::apple {

// NORVA_APPLE_CONTENTION set, non-empty and not exactly "0"; read once per process.
bool contention_enabled();

namespace detail {

// Owned by the process-wide registry and never freed, so a statistic whose owner is gone
// still appears in the exit table and nothing dangles.
struct StatCounters {
  explicit StatCounters(std::string_view n) : name(n) {}
  const std::string name;
  std::atomic<int64_t> total_ns{0};
  std::atomic<int64_t> calls{0};
  std::atomic<int64_t> units{0};
  std::atomic<int64_t> blocked_ns{0};
  std::atomic<int64_t> blocked_calls{0};
};

inline int64_t elapsed_ns(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              since)
      .count();
}

}  // namespace detail

// One named measuring point, usually a function-local static. The name is copied.
class Stat {
 public:
  explicit Stat(std::string_view name);
  const std::string& name() const { return counters_->name; }
  detail::StatCounters& counters() const { return *counters_; }

 private:
  detail::StatCounters* counters_;
};

// Times the scope into `stat` (one call, plus `units`) when statistics are on.
class StatTimer {
 public:
  explicit StatTimer(Stat& stat, int64_t units = 0)
      : stat_(contention_enabled() ? &stat : nullptr), units_(units) {
    if (stat_ != nullptr) start_ = std::chrono::steady_clock::now();
  }
  ~StatTimer() {
    if (stat_ == nullptr) return;
    detail::StatCounters& c = stat_->counters();
    c.total_ns.fetch_add(detail::elapsed_ns(start_), std::memory_order_relaxed);
    c.calls.fetch_add(1, std::memory_order_relaxed);
    if (units_ != 0) c.units.fetch_add(units_, std::memory_order_relaxed);
  }
  StatTimer(const StatTimer&) = delete;
  StatTimer& operator=(const StatTimer&) = delete;
  void set_units(int64_t units) { units_ = units; }

 private:
  Stat* stat_;
  int64_t units_;
  std::chrono::steady_clock::time_point start_;
};

// Locks `mu`; with statistics on, counts the call and, when the lock was taken, the wait.
template <typename Mutex>
std::unique_lock<Mutex> timed_lock(Mutex& mu, Stat& stat) {
  if (!contention_enabled()) return std::unique_lock<Mutex>(mu);
  detail::StatCounters& c = stat.counters();
  std::unique_lock<Mutex> lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    const auto start = std::chrono::steady_clock::now();
    lock.lock();
    c.blocked_ns.fetch_add(detail::elapsed_ns(start), std::memory_order_relaxed);
    c.blocked_calls.fetch_add(1, std::memory_order_relaxed);
  }
  c.calls.fetch_add(1, std::memory_order_relaxed);
  return lock;
}

// Prints the table to standard error and zeroes the counters; nothing when statistics are
// off. Also runs at process exit.
void contention_dump();

}  // namespace norva_ocr::apple
