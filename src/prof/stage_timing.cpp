/*
 * Adds up time and call counts per pipeline stage in one process-wide array of atomic counters,
 * and writes them out as JSON. A ScopedStageTimer reads the enabled flag once when it is built
 * and, on stop, records the steady-clock nanoseconds since then through record. dump_json reads
 * and zeroes every counter, so each dump covers only what was recorded since the previous one.
 */
#include <chrono>
#include <cstdio>

#include "norva_ocr/env.hpp"
#include "norva_ocr/prof.hpp"

namespace norva_ocr::prof {
namespace {

// steady_clock is monotonic, so the difference of two readings cannot go negative when the wall
// clock is set back.
uint64_t now_ns() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

std::array<Accumulator, kStageCount>& accs() {
  // A function-local static is built on first use, and C++ makes that first construction
  // thread-safe; every caller shares this one array.
  static std::array<Accumulator, kStageCount> accumulators;
  return accumulators;
}

bool enabled() {
  // Read once per process, so changing the variable after the first call has no effect.
  static const bool on = env::flag_is_one("PROFILE_STAGES");
  return on;
}

void record(int stage_id, uint64_t ns) {
  // Ids outside [0, kStageCount) are dropped without a trace.
  if (stage_id < 0 || stage_id >= kStageCount) return;
  Accumulator& a = accs()[static_cast<size_t>(stage_id)];
  // Relaxed order: the total and the count are separate atomics, so a concurrent dump may see one
  // update without the other.
  a.total_ns.fetch_add(ns, std::memory_order_relaxed);
  a.count.fetch_add(1, std::memory_order_relaxed);
}

ScopedStageTimer::ScopedStageTimer(int stage_id)
    : stage_id_(stage_id), enabled_(enabled()) {
  if (enabled_) start_ns_ = now_ns();
}

void ScopedStageTimer::stop() {
  if (!enabled_) return;
  // Cleared before recording, so a second stop() records nothing.
  enabled_ = false;
  record(stage_id_, now_ns() - start_ns_);
}

std::string dump_json() {
  std::string out = "{";
  for (int i = 0; i < kStageCount; ++i) {
    Accumulator& a = accs()[static_cast<size_t>(i)];
    // exchange(0) reads and resets in one step; a record landing between the two exchanges can put
    // its time and its count in different dumps.
    const uint64_t ns = a.total_ns.exchange(0);
    const uint64_t count = a.count.exchange(0);
    char member[128];
    // For example 2,500,000 ns over 3 calls at i = 1 gives `,"name":{"ms":2.500000,"count":3}`.
    // The leading comma comes only after the first member.
    std::snprintf(member, sizeof(member), "%s\"%s\":{\"ms\":%.6f,\"count\":%llu}", i > 0 ? "," : "",
                  kStageNames[static_cast<size_t>(i)], static_cast<double>(ns) / 1e6,
                  static_cast<unsigned long long>(count));
    out += member;
  }
  out += "}";
  return out;
}

}  // namespace norva_ocr::prof
