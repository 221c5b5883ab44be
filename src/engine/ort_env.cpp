#include "engine/ort_env.hpp"

#include <cstdio>
#include <stdexcept>

#include <onnxruntime_session_options_config_keys.h>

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

}  // namespace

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
    std::fprintf(stdout, "[OrtEngine] Shared ORT threadpool: %d threads\n", threads);
    out.env = Ort::Env(tp, ORT_LOGGING_LEVEL_WARNING, "OrtEngine");
    out.global_pool = true;
  } else {
    out.env = Ort::Env(ORT_LOGGING_LEVEL_WARNING, "OrtEngine");
  }
  std::fprintf(stdout, "[OrtEngine] ONNX Runtime %s\n", runtime_description().c_str());
  return out;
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
