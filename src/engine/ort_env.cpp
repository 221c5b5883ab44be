#include "engine/ort_env.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <onnxruntime_session_options_config_keys.h>

#include "engine/thread_room.hpp"
#include "norva_ocr/fork.hpp"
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

// The fork generation of the process that first made an environment: the runtime's threads
// live there.
std::atomic<uint64_t> runtime_generation{0};

#if defined(__GLIBC__)
// Making its first environment, the runtime starts a thread of its own and registers, inside
// its library, an exit handler that stops that thread and destroys the condition variable it
// waits on. In a forked child the thread stayed in the parent, still counted as a waiter, and
// that destruction blocks for good; nothing reachable from outside the library lets a child
// skip it. This handler is registered just after the runtime's, so it runs just before it
// (exit handlers run in reverse order): in a forked child it ends the process there, flushing
// stdio and keeping the exit status. Every handler registered later (libraries armed once
// the engine had started, the engine's own objects, which leave what the parent's threads
// hold alone) has run by then; only those registered before the runtime started are skipped.
// In the runtime's own process it does nothing and the exit goes on as usual.
void end_before_runtime_teardown(int status, void*) {
  if (runtime_generation.load(std::memory_order_relaxed) == fork_generation()) return;
  std::fflush(nullptr);
  _exit(status);
}
#endif

// Runs in the child, on its only thread, before anything else does.
void on_fork_child() {
  if (shared_pool_runs.exchange(0, std::memory_order_relaxed) > 0) shared_pool_lost.store(true);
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

void note_runtime_started() {
  static const bool armed = [] {
    runtime_generation.store(fork_generation(), std::memory_order_relaxed);
#if defined(__GLIBC__)
    on_exit(&end_before_runtime_teardown, nullptr);
#endif
    pthread_atfork(nullptr, nullptr, &on_fork_child);
    return true;
  }();
  (void)armed;
}

Ort::Env make_runtime_env(const char* logid) {
  Ort::Env env(runtime_log_severity(), logid, &forward_runtime_log, nullptr);
  note_runtime_started();
  env.DisableTelemetryEvents();
  return env;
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
  if (env::flag_is_one("ORT_SHARED_POOL")) {
    Ort::ThreadingOptions tp;
    const int threads = configure_global_pool(tp);
    note_shared_pool_threads(threads);
    log::log_msg(log::kInfo, "shared ONNX Runtime thread pool", "threads", static_cast<int32_t>(threads));
    out.env = Ort::Env(tp, &forward_runtime_log, nullptr, runtime_log_severity(), "OrtEngine");
    out.env.DisableTelemetryEvents();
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

bool intra_op_spinning() { return env::flag_unless_zero("ORT_SPIN", true); }

int global_pool_size() {
  const int cores = usable_cores();
  const int by_default = detail::global_pool_threads(cores, nullptr);
  ThreadAsk ask{"ORT_GLOBAL_THREADS", "", by_default};
  const int bounded = env::get_setting<int32_t>(
      "ORT_GLOBAL_THREADS", by_default,
      [&](const char* v) {
        long long asked = 0;
        if (!env::detail::parse_int(v, asked)) return env::Reading<int32_t>{by_default, false};
        ask = {"ORT_GLOBAL_THREADS", v, asked};
        // A count above the bound is said with the room below (fit_threads), in one line.
        const int used = detail::global_pool_threads(cores, v);
        return env::Reading<int32_t>{used, asked >= 1};
      },
      "a whole number of threads, 1 or more");
  const std::lock_guard<std::mutex> one_at_a_time(thread_start_mutex());
  const int fitted = fit_threads(bounded, ask);
  // Made once for the whole process, which has no use without it: a pool smaller than asked
  // beats none.
  const int started = startable_threads(fitted - 1);
  if (started < fitted - 1) {
    log::log_msg(log::kWarn, "the shared thread pool gets only the threads that could be started", "setting",
                 "ORT_GLOBAL_THREADS", "asked", fitted, "used", started + 1);
    return started + 1;
  }
  return fitted;
}

namespace {

// A session on the shared pool takes no count of its own: a usable ORT_NUM_THREADS that it
// leaves aside is said once per value (an unusable one is said by its reader, naming the pool).
void say_count_not_taken(const ThreadAsk& ask) {
  if (ask.text.empty() || !log::first_time(log::setting_value_key("pool:", ask.setting, ask.text))) return;
  log::log_msg(log::kWarn,
               "ORT_NUM_THREADS does not set the text stages' threads under ORT_SHARED_POOL=1: they run on the "
               "shared pool (ORT_GLOBAL_THREADS); layout, table and formula sessions take it",
               "setting", ask.setting, "value", log::shown_value(ask.text), "used",
               static_cast<int32_t>(shared_pool_threads()));
}

}  // namespace

SessionThreads apply_session_threads(Ort::SessionOptions& options, int fallback, bool shared_pool) {
  const ThreadChoice choice = host_ort_intra_op_choice(fallback, usable_cores());
  const int threads = choice.threads;
  options.SetIntraOpNumThreads(threads);
  options.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, intra_op_spinning() ? "1" : "0");
  if (shared_pool) {
    options.DisablePerSessionThreads();
    say_count_not_taken(choice.ask);
  }
  SessionThreads out;
  out.intra_op = shared_pool ? 0 : threads;
  out.ask = choice.ask;
  out.spinning = options.GetConfigEntryOrDefault(kOrtSessionOptionsConfigAllowIntraOpSpinning, "") == "1";
  return out;
}

ProcessEnv& process_env() {
  // Released at exit only by the process that made it: with the shared pool the environment
  // has threads of its own, and in a forked child releasing it would wait for them for good.
  struct Owner {
    ProcessEnv* env = new ProcessEnv(create_process_env());
    uint64_t generation = fork_generation();
    ~Owner() {
      if (generation == fork_generation()) delete env;
    }
  };
  static Owner owner;
  return *owner.env;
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
