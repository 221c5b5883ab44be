#pragma once
// Intra-op thread counts of host ONNX Runtime sessions.

#include <string>
#include <string_view>

namespace norva_ocr {

// Stores the process-wide default (0 = none); written once by a backend while it loads.
void set_host_ort_intra_op_threads(int n);

// ORT_NUM_THREADS when it is set to a value above 0 (its leading digits, as atoi reads them),
// bounded by engine::max_explicit_threads; else the stored default when above 0, else
// `fallback`, either capped by the usable cores (engine::usable_cores), since idle threads that
// spin on cores the process does not have slow every run down. The variable is read on every
// call; a value above the bound is lowered with one warning.
int host_ort_intra_op_threads(int fallback);
// The same rule with the usable cores given.
int host_ort_intra_op_threads(int fallback, int usable_cores);

namespace engine {

// What a session's thread settings came to, as the session options carry them.
struct SessionThreads {
  int intra_op = 0;       // threads of the session's own pool; 0 on the shared pool
  bool spinning = false;  // idle intra-op threads spin before they sleep
};

// A thread count set explicitly (ORT_NUM_THREADS, ORT_GLOBAL_THREADS) is used up to this many
// threads per usable core. No compute pool gains from more threads than cores; the margin is
// there for deliberate oversubscription and for cores we undercount. Beyond it a slip of the
// keyboard (100000) asks for threads the process cannot start: the runtime then crashes, fails
// every model, or waits for good on a pool it could not finish starting.
inline constexpr int kMaxThreadsPerCore = 4;

// kMaxThreadsPerCore x `usable_cores`, at least 1.
int max_explicit_threads(int usable_cores);

// An explicit count `asked` (any value its text gave) as used: 1 .. max_explicit_threads.
int bounded_threads(long long asked, int usable_cores);

// Warns, once per setting and value, that `setting`=`text` asked for `asked` threads and gets
// `used`; nothing when `asked` <= `used`.
void warn_threads_bounded(std::string_view setting, std::string_view text, long long asked, int used,
                          int usable_cores);

namespace detail {

// True the first time it sees `key` in this process: thread settings are read each time a
// session is made, and their warnings are worth one line each, not one per session.
bool first_warning(const std::string& key);

}  // namespace detail
}  // namespace engine
}  // namespace norva_ocr
