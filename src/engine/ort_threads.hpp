#pragma once
// Intra-op thread counts of host ONNX Runtime sessions.

#include <string>
#include <string_view>

namespace norva_ocr {

// Stores the process-wide default (0 = none); written once by a backend while it loads.
void set_host_ort_intra_op_threads(int n);

namespace engine {

// A thread count as the setting that chooses it asked for it.
struct ThreadAsk {
  std::string setting;  // the setting that chooses the count
  std::string text;     // its value as given; empty when it is unset and a default applies
  long long asked = 0;  // the count asked for
};

// A thread count as it is used, with what was asked for it.
struct ThreadChoice {
  int threads = 1;
  ThreadAsk ask;
};

}  // namespace engine

namespace engine {

// The sessions' own intra-op threads when neither ORT_NUM_THREADS nor a backend's default
// sets them, each capped by the usable cores. The table encoder takes one per usable core.
inline constexpr int kTextStageThreads = 4;  // detector, recognizer, classifiers, formula
inline constexpr int kLayoutThreads = 2;

// Says that the text stages run on a shared pool of `threads` (0: no shared pool), so that a
// warning about ORT_NUM_THREADS names what they use; set when the runtime's environment is made.
void note_shared_pool_threads(int threads);
int shared_pool_threads();

// What each session uses when ORT_NUM_THREADS sets nothing: `stored` (a backend's default,
// 0 for none) for all, else each session's own default, the text stages on the shared pool of
// `pool_threads` when there is one (0: none).
std::string default_threads_text(int stored, int usable_cores, int pool_threads);

}  // namespace engine

// ORT_NUM_THREADS when it is set to a value above 0 (its leading digits, as atoi reads them),
// bounded by engine::max_explicit_threads; else the stored default when above 0, else
// `fallback`, either capped by the usable cores (engine::usable_cores), since idle threads that
// spin on cores the process does not have slow every run down. The variable is read on every
// call; a value that is not a whole number above 0 is said once per value, naming what every
// session uses (default_threads_text), since each has its own default. A value above the bound is
// lowered: the warning comes from the one who settles the count (make_session), so that it
// names the count finally used.
int host_ort_intra_op_threads(int fallback);
// The same rule with the usable cores given.
int host_ort_intra_op_threads(int fallback, int usable_cores);
// The same, with what ORT_NUM_THREADS asked.
engine::ThreadChoice host_ort_intra_op_choice(int fallback, int usable_cores);

namespace engine {

// What a session's thread settings came to, as the session options carry them.
struct SessionThreads {
  int intra_op = 0;       // threads of the session's own pool; 0 on the shared pool
  bool spinning = false;  // idle intra-op threads spin before they sleep
  ThreadAsk ask{};        // what ORT_NUM_THREADS asked, for the warning when the count is settled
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

// The one warning of a thread count used below what its setting asked, once per setting and
// value: `bound` is what the per-core bound (max_explicit_threads) left of the count asked,
// `used` what the process's room (`room` more threads it may start, kNoTaskLimit for none)
// left of that. One line names the value asked and the value used, whichever lowered it, or
// both; nothing when the count asked is used.
void warn_threads_lowered(const ThreadAsk& ask, int bound, int used, long long room, int usable_cores);

}  // namespace engine
}  // namespace norva_ocr
