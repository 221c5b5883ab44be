#pragma once
// The process-wide ONNX Runtime environment every engine shares, and the CPU memory
// descriptions its runs wrap caller buffers with.

#include <string>

#include <onnxruntime_cxx_api.h>

#include "engine/ort_session_policy.hpp"
#include "engine/ort_threads.hpp"
#include "engine/usable_cores.hpp"
#include "norva_ocr/env.hpp"

namespace norva_ocr::engine {

struct ProcessEnv {
  Ort::Env env{nullptr};
  bool global_pool = false;  // sessions may disable their own threads and use this pool
};

// The runtime's own messages go through the engine's logger: its warnings (a lenient shape
// merge on load, say) ask nothing of the user, so they are debug lines and the runtime is
// asked for them only under LOG_LEVEL=debug; its errors stay error lines.
OrtLoggingLevel runtime_log_severity();
void forward_runtime_log(void* param, OrtLoggingLevel severity, const char* category, const char* logid,
                         const char* code_location, const char* message);

// An environment whose messages take the path above, made the way note_runtime_started asks,
// with the runtime's usage events off (runtime_privacy.hpp). The runtime keeps one environment
// per process and ignores the settings of later ones, so every stage that keeps an environment
// of its own builds it through here.
Ort::Env make_runtime_env(const char* logid);

// Builds the environment: with ORT_SHARED_POOL=1 it owns a global intra-op pool
// (configure_global_pool). Logs the runtime it found. Throws
// std::runtime_error when the runtime does not offer the API version of our headers.
ProcessEnv create_process_env();

// Created on first use, kept until process exit (and never released in a forked child).
ProcessEnv& process_env();

// Call right after making an Ort::Env (the first one registers the runtime's own exit
// handler): from then on a forked child ends just before that handler, which would wait for
// the parent's threads. Idempotent.
void note_runtime_started();

// Counts a model run on the shared pool while it lasts (a session with per-session threads
// disabled), so that a process forked during it knows the pool is lost to it.
class SharedPoolRun {
 public:
  SharedPoolRun();
  ~SharedPoolRun();
  SharedPoolRun(const SharedPoolRun&) = delete;
  SharedPoolRun& operator=(const SharedPoolRun&) = delete;
};

inline constexpr const char* kSharedPoolLostMessage =
    "[OrtEngine] ORT_SHARED_POOL=1: this process was forked while another thread was running a model on "
    "the shared ONNX Runtime thread pool; the pool's threads stayed in the parent in the middle of that "
    "run, so no model can run here: fork while the engine is idle, leave ORT_SHARED_POOL unset (each "
    "session then has threads of its own), or start workers with multiprocessing's 'spawn' method";

// Throws std::runtime_error(kSharedPoolLostMessage) in a process forked while a run used the
// shared pool; returns at once otherwise.
void require_shared_pool_intact();

// "1.21.1 (API 21; providers: CPUExecutionProvider)": the library actually loaded.
std::string runtime_description();

// The spinning policy of every session's intra-op threads and of the shared pool: spin unless
// ORT_SPIN is "0", read on each call. Spinning keeps the next parallel section from waiting
// for threads to wake, which is most of the gain of a second thread on a page; "0" gives the
// cores back when they are shared with more threads than they can run.
bool intra_op_spinning();

// The thread settings of every session the engine builds (its own, and those of the layout
// stage, the formula session and the table encoder): intra-op threads by
// host_ort_intra_op_threads(fallback) (make_session fits them to what the process may still
// start), spinning by ORT_SPIN (both read now), and with `shared_pool` no threads of the
// session's own. Returns what the options now carry.
SessionThreads apply_session_threads(Ort::SessionOptions& options, int fallback, bool shared_pool = false);

// The shared pool's size: ORT_GLOBAL_THREADS (bounded, with a warning when lowered), else the
// usable cores; fitted to the threads the process may still start (fit_threads), and to
// those a trial start could start, since a pool the runtime cannot finish starting is never
// made: the environment waits for it for good.
int global_pool_size();

// The shared pool's settings, applied to `pool`: an Ort::ThreadingOptions, or a recorder in
// tests, since the runtime's threading options cannot be read back. Its intra-op threads are
// global_pool_size(); they are returned.
template <typename Pool>
int configure_global_pool(Pool& pool) {
  const int threads = global_pool_size();
  pool.SetGlobalIntraOpNumThreads(threads);
  pool.SetGlobalInterOpNumThreads(1);
  pool.SetGlobalDenormalAsZero();
  pool.SetGlobalSpinControl(intra_op_spinning() ? 1 : 0);
  return threads;
}

// CPU arena memory descriptions: one for copied-out runs, one for lent-out (view) runs.
const Ort::MemoryInfo& copy_run_memory();
const Ort::MemoryInfo& view_run_memory();

}  // namespace norva_ocr::engine
