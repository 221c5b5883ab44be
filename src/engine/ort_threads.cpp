#include "engine/ort_threads.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "engine/usable_cores.hpp"
#include "norva_ocr/log.hpp"

namespace norva_ocr {

namespace {

std::atomic<int>& default_slot() {
  static std::atomic<int> threads{0};
  return threads;
}

// The leading digits, as atoi reads them ("8x" is 8), without atoi's undefined overflow: a
// number too large for long long saturates.
long long leading_number(const char* text) { return std::strtoll(text, nullptr, 10); }

}  // namespace

void set_host_ort_intra_op_threads(int n) { default_slot().store(n, std::memory_order_relaxed); }

int host_ort_intra_op_threads(int fallback) { return host_ort_intra_op_threads(fallback, engine::usable_cores()); }

int host_ort_intra_op_threads(int fallback, int usable_cores) {
  // Plain getenv: the value is not recorded.
  if (const char* v = std::getenv("ORT_NUM_THREADS"); v != nullptr) {
    const long long asked = leading_number(v);
    if (asked > 0) {
      const int used = engine::bounded_threads(asked, usable_cores);
      engine::warn_threads_bounded("ORT_NUM_THREADS", v, asked, used, usable_cores);
      return used;
    }
  }
  const int stored = default_slot().load(std::memory_order_relaxed);
  return std::max(1, std::min(stored > 0 ? stored : fallback, usable_cores));
}

namespace engine {

int max_explicit_threads(int usable_cores) {
  return static_cast<int>(std::clamp<long long>(static_cast<long long>(usable_cores) * kMaxThreadsPerCore, 1, INT_MAX));
}

int bounded_threads(long long asked, int usable_cores) {
  return static_cast<int>(std::clamp<long long>(asked, 1, max_explicit_threads(usable_cores)));
}

void warn_threads_bounded(std::string_view setting, std::string_view text, long long asked, int used,
                          int usable_cores) {
  if (asked <= used || !detail::first_warning(std::string(setting) + "=" + std::string(text))) return;
  static_assert(kMaxThreadsPerCore == 4, "the message names the bound");
  log::log_msg(log::kWarn, "thread count lowered to its bound, 4 threads per usable core", "setting", setting,
               "asked", text, "used", used, "cores", usable_cores);
}

namespace detail {

bool first_warning(const std::string& key) {
  static std::mutex mutex;
  static std::set<std::string> warned;
  const std::lock_guard<std::mutex> lock(mutex);
  return warned.insert(key).second;
}

}  // namespace detail
}  // namespace engine
}  // namespace norva_ocr
