#pragma once
// Process-wide stage timing: lock-free totals per stage, switched on by PROFILE_STAGES=1
// (read once per process). Stages wrap a phase in a ScopedStageTimer; profile_dump reads
// and resets the totals through dump_json().

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace norva_ocr::prof {

enum StageId : int32_t {
  kDet = 0,
  kDetPre = 1,
  kDetInfer = 2,
  kDetPost = 3,
  kCls = 4,
  kRecPre = 5,
  kRecInfer = 6,
  kRecDecode = 7,
  kRec = 8,
  kSort = 9,
  kCombine = 10,
  kLayout = 11,
  kFormula = 12,
  kTable = 13,
  kStageCount = 14,
};

// Indexed by StageId; these are the names profile_dump prints.
inline constexpr std::array<const char*, kStageCount> kStageNames = {
    "det",        "det_pre", "det_infer", "det_post", "cls",    "rec_pre", "rec_infer",
    "rec_decode", "rec",     "sort",      "combine",  "layout", "formula", "table"};

struct Accumulator {
  std::atomic<uint64_t> total_ns{0};
  std::atomic<uint64_t> count{0};
};

std::array<Accumulator, kStageCount>& accs();

// PROFILE_STAGES is exactly "1"; read on the first call and cached for the process.
bool enabled();

// Adds one interval to a stage (relaxed adds; total and count are independent atomics).
void record(int stage_id, uint64_t ns);

class ScopedStageTimer {
 public:
  explicit ScopedStageTimer(int stage_id);
  ~ScopedStageTimer() { stop(); }
  ScopedStageTimer(const ScopedStageTimer&) = delete;
  ScopedStageTimer& operator=(const ScopedStageTimer&) = delete;

  // Ends the phase before the scope does; later calls do nothing.
  void stop();

 private:
  int32_t stage_id_;
  bool enabled_;
  uint64_t start_ns_ = 0;
};

// One JSON object without spaces, a member per stage in id order:
// "name":{"ms":<total/1e6, six decimals>,"count":<n>}. Each total and count is swapped with
// 0 as it is read, so an interval recorded meanwhile lands in this dump or the next.
std::string dump_json();

}  // namespace norva_ocr::prof
