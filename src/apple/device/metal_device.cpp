/*
 * Creates the backend's process-wide device objects lazily in function-local statics: the default
 * device, a command queue and graph device built on it, the shader library path, the library, and
 * a cache of compute pipelines by function name. The first pipeline request drives the whole
 * chain, from directory search and library load to pipeline creation. The library and the pipeline
 * cache each have a mutex. Failures throw and leave nothing cached, so later calls try again.
 */
#include "apple/device/metal_device.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "apple/diagnostics/contention.hpp"
#include "apple/platform/module_location.hpp"
#include "norva_ocr/env.hpp"

namespace norva_ocr::apple {

namespace {

std::string join_quoted(const std::vector<std::string>& dirs) {
  std::string out;
  // Example: {"/a", "/b"} gives "'/a', '/b'"; an empty list gives the placeholder text.
  for (const std::string& d : dirs) out += (out.empty() ? "'" : ", '") + d + "'";
  return out.empty() ? "(no directory could be told)" : out;
}

constexpr const char* kRemedy =
    "set NORVA_APPLE_METALLIB or place norva_apple.metallib next to the executable/module";

}  // namespace

namespace detail {

std::vector<std::string> metallib_search_dirs() {
  std::vector<std::string> dirs;
  const std::string module = platform::module_directory();
  // The companion folder is derived only when the module directory is known; otherwise it is empty
  // and the loop skips it.
  const std::string companions = module.empty() ? "" : module + "/" + kModuleCompanionDir;
  // This order is the search priority, with the executable's directory first; a directory
  // appearing twice, for example when the executable and module share one, is kept once.
  for (std::string d : {platform::executable_directory(), module, companions}) {
    if (d.empty()) continue;
    bool seen = false;
    for (const std::string& e : dirs) seen = seen || e == d;
    if (!seen) dirs.push_back(std::move(d));
  }
  return dirs;
}

std::string find_metallib(const std::vector<std::string>& dirs) {
  for (const std::string& d : dirs) {
    const std::filesystem::path p = std::filesystem::path(d) / kMetallibName;
    std::error_code ec;
    // The error_code overload means an unreadable or absent path counts as not found instead of
    // throwing.
    if (std::filesystem::is_regular_file(p, ec)) return p.string();
  }
  return {};
}

}  // namespace detail

platform::Device* mtl_device() {
  // Initialized once; a null result is kept and never retried.
  static platform::Device* device = platform::system_default_device();
  return device;
}

platform::CommandQueueRef mtl_command_queue() {
  static platform::CommandQueueRef queue =
      mtl_device() != nullptr ? platform::CommandQueue::create(*mtl_device()) : nullptr;
  return queue;
}

const platform::GraphDevice* mps_graph_device() {
  static const std::unique_ptr<platform::GraphDevice> device =
      mtl_device() != nullptr ? platform::GraphDevice::create(*mtl_device()) : nullptr;
  return device.get();
}

const char* metallib_path() {
  static const std::string override_path = env::get_string("NORVA_APPLE_METALLIB", "");
  if (!override_path.empty()) return override_path.c_str();
  // Set once, from empty to the path found, and never changed after: a pointer handed out
  // stays valid.
  static std::mutex mu;
  static std::string found;
  std::lock_guard<std::mutex> lock(mu);
  // A failed search leaves found empty, so the next call searches again; once set it is never
  // reassigned, which keeps earlier c_str() pointers valid.
  if (found.empty()) found = detail::find_metallib(detail::metallib_search_dirs());
  return found.empty() ? "" : found.c_str();
}

std::shared_ptr<platform::Library> mtl_library() {
  static std::mutex mu;
  static std::shared_ptr<platform::Library> library;
  std::lock_guard<std::mutex> lock(mu);
  // Only success is remembered; after a throw, library stays null.
  if (library) return library;
  const std::string path = metallib_path();
  if (path.empty())
    throw std::runtime_error(
        "[apple] failed to load Metal shader library: no norva_apple.metallib in " +
        join_quoted(detail::metallib_search_dirs()) +
        " (the current directory is not searched) — " + kRemedy);
  std::string reason;
  if (mtl_device() == nullptr)
    reason = "no Metal device";
  else
    library = platform::Library::load(*mtl_device(), path, reason);
  if (!library)
    throw std::runtime_error("[apple] failed to load Metal shader library at '" + path +
                             "' — " + kRemedy + " (" +
                             (reason.empty() ? "no NSError" : reason) + ")");
  return library;
}

platform::PipelineRef mtl_pipeline(const char* name) {
  static Stat lookup_stat("pso_lookup");
  static Stat lock_stat("pso_lock");
  static std::mutex mu;
  static std::unordered_map<std::string, platform::PipelineRef> cache;
  if (name == nullptr) throw std::invalid_argument("[apple] mtl_pipeline: no function name");
  StatTimer timer(lookup_stat);
  auto lock = timed_lock(mu, lock_stat);
  // The lock is held through library loading and pipeline creation, so two threads asking for the
  // same new name build it once, and pipelines are built one at a time.
  if (auto it = cache.find(name); it != cache.end()) return it->second;

  std::shared_ptr<platform::Library> library = mtl_library();
  std::shared_ptr<platform::Function> function = library->function(name);
  if (!function)
    throw std::runtime_error(std::string("[apple] shader function '") + name +
                             "' missing from " + metallib_path());
  std::string error;
  platform::PipelineRef pipeline =
      platform::ComputePipelineState::create(*mtl_device(), *function, error);
  if (!pipeline)
    throw std::runtime_error(std::string("[apple] compute pipeline for '") + name +
                             "' failed: " + (error.empty() ? "unknown Metal error" : error));
  // Cached only after creation succeeded.
  cache.emplace(name, pipeline);
  return pipeline;
}

}  // namespace norva_ocr::apple
