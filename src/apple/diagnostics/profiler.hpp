#pragma once
// The Apple stage profiler (NORVA_APPLE_PROFILE): wall time summed per named scope, printed
// as one table on standard error at process exit when anything was recorded.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace norva_ocr::apple {

class Profiler {
 public:
  // The process-wide instance, created on first use.
  static Profiler& get();
  // NORVA_APPLE_PROFILE set, non-empty and not exactly "0"; read once per process.
  static bool enabled();

  void add(const char* scope, double ms);
  // Prints the table when a scope was recorded, then clears it.
  void dump();

 private:
  struct Entry {
    double total_ms = 0.0;
    int64_t calls = 0;
  };
  static std::mutex& mutex() { return get().mu_; }

  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// Adds the scope's wall time under its name when the profiler is on.
class ProfileScope {
 public:
  explicit ProfileScope(const char* name)
      : name_(name), enabled_(Profiler::enabled()) {
    if (enabled_) start_ = std::chrono::steady_clock::now();
  }
  ~ProfileScope() {
    if (!enabled_) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start_)
                        .count();
    Profiler::get().add(name_, static_cast<double>(ns) / 1e6);
  }
  ProfileScope(const ProfileScope&) = delete;
  ProfileScope& operator=(const ProfileScope&) = delete;

 private:
  const char* name_;
  bool enabled_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace norva_ocr::apple
