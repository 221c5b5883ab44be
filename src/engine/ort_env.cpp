#include "engine/ort_env.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <onnxruntime_session_options_config_keys.h>

#include "norva_ocr/log.hpp"

namespace norva_ocr::engine {
namespace {

// The header wrapper binds the API table of ORT_API_VERSION when the library loads; an
// older runtime hands back none, and every call would then crash.
void require_api_version() {
  if (OrtGetApiBase()->GetApi(ORT_API_VERSION) != nullptr) return;
  throw std::runtime_error(std::string("[OrtEngine] ONNX Runtime ") +
                           OrtGetApiBase()->GetVersionString() + " does not offer API version " +
                           std::to_string(ORT_API_VERSION) +
                           ", which this build was compiled against; install onnxruntime " +
                           "1." + std::to_string(ORT_API_VERSION) + " or newer");
}

// Model runs in flight on the environment's shared pool, and whether this process was forked
// while there were some: that pool's threads then stayed in the parent in the middle of a run,
// with its queues and locks as they were, and the pool cannot serve here.
std::atomic<int> shared_pool_runs{0};
std::atomic<bool> shared_pool_lost{false};

#if defined(__GLIBC__)
// The runtime starts threads of its own along with its environment, and destroys them with
// its static objects at exit. In a forked child those threads stayed in the parent, and that
// destruction waits for them for good. So a child of a process that started the runtime ends
// right after the interpreter (or the program) has finished, flushing what stdio holds and
// keeping the exit status, without running the static destructors it inherited.
void end_without_inherited_destructors(int status, void*) {
  std::fflush(nullptr);
  _exit(status);
}
#endif

// Runs in the child, on its only thread, before anything else does.
void on_fork_child() {
  if (shared_pool_runs.exchange(0, std::memory_order_relaxed) > 0) shared_pool_lost.store(true);
#if defined(__GLIBC__)
  // Registered after every static object the parent made, so it runs before their destructors.
  on_exit(&end_without_inherited_destructors, nullptr);
#endif
}

// Once the runtime has started: a process that never started it forks like any other.
void note_runtime_started() {
  static const int registered = pthread_atfork(nullptr, nullptr, &on_fork_child);
  (void)registered;
}

}  // namespace

OrtLoggingLevel runtime_log_severity() {
  return log::config().min_level <= log::kDebug ? ORT_LOGGING_LEVEL_WARNING : ORT_LOGGING_LEVEL_ERROR;
}

void forward_runtime_log(void*, OrtLoggingLevel severity, const char*, const char* logid,
                         const char* code_location, const char* message) {
  const log::Level level = severity >= ORT_LOGGING_LEVEL_ERROR ? log::kError : log::kDebug;
  // The runtime's text is a value, never the message: it may hold anything, newlines included.
  log::log_msg(level, "onnxruntime", "message", message, "logid", logid, "where", code_location);
}

Ort::Env make_runtime_env(const char* logid) {
  return Ort::Env(runtime_log_severity(), logid, &forward_runtime_log, nullptr);
}

std::string runtime_description() {
  std::string providers;
  for (const auto& p : Ort::GetAvailableProviders()) {
    if (!providers.empty()) providers += ", ";
    providers += p;
  }
  return Ort::GetVersionString() + " (API " + std::to_string(ORT_API_VERSION) +
         "; providers: " + providers + ")";
}

ProcessEnv create_process_env() {
  require_api_version();
  ProcessEnv out;
  const std::string shared = env::get_string("ORT_SHARED_POOL", "");
  if (shared == "1") {
    Ort::ThreadingOptions tp;
    const int threads = configure_global_pool(tp);
    log::log_msg(log::kInfo, "shared ONNX Runtime thread pool", "threads", static_cast<int32_t>(threads));
    out.env = Ort::Env(tp, &forward_runtime_log, nullptr, runtime_log_severity(), "OrtEngine");
    out.global_pool = true;
  } else {
    out.env = make_runtime_env("OrtEngine");
  }
  note_runtime_started();
  log::log_msg(log::kInfo, "ONNX Runtime ready", "runtime", runtime_description());
  return out;
}

SharedPoolRun::SharedPoolRun() { shared_pool_runs.fetch_add(1); }
SharedPoolRun::~SharedPoolRun() { shared_pool_runs.fetch_sub(1); }

void require_shared_pool_intact() {
  if (shared_pool_lost.load()) throw std::runtime_error(kSharedPoolLostMessage);
}

bool intra_op_spinning() { return detail::pool_threads_spin(env::get_string("ORT_SPIN", "").c_str()); }

SessionThreads apply_session_threads(Ort::SessionOptions& options, int fallback, bool shared_pool) {
  const int threads = host_ort_intra_op_threads(fallback);
  options.SetIntraOpNumThreads(threads);
  options.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, intra_op_spinning() ? "1" : "0");
  if (shared_pool) options.DisablePerSessionThreads();
  SessionThreads out;
  out.intra_op = shared_pool ? 0 : threads;
  out.spinning = options.GetConfigEntryOrDefault(kOrtSessionOptionsConfigAllowIntraOpSpinning, "") == "1";
  return out;
}

ProcessEnv& process_env() {
  static ProcessEnv env = create_process_env();
  return env;
}

const Ort::MemoryInfo& copy_run_memory() {
  static const Ort::MemoryInfo info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  return info;
}

const Ort::MemoryInfo& view_run_memory() {
  static const Ort::MemoryInfo info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  return info;
}

}  // namespace norva_ocr::engine
