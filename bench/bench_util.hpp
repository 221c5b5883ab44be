// Shared by the benchmarks: a monotonic clock, the dependency folder and the sorted input
// files of a data folder.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace norva_bench {

// The dependency folder: NORVA_DEPS_DIR when set, else the one the build was configured with.
inline std::string deps_dir() {
  const char* env = std::getenv("NORVA_DEPS_DIR");
  return (env != nullptr && env[0] != '\0') ? env : NORVA_DEPS_DIR;
}

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline double ms_since(Clock::time_point t0) { return seconds_since(t0) * 1e3; }

// Files of `dir` (only those ending in `extension` unless it is empty), sorted so that runs
// see the same order; empty when the folder does not exist.
inline std::vector<std::filesystem::path> sorted_files(const std::filesystem::path& dir,
                                                       std::string_view extension = {}) {
  std::vector<std::filesystem::path> files;
  if (!std::filesystem::is_directory(dir)) return files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (extension.empty() || e.path().extension() == extension) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace norva_bench
