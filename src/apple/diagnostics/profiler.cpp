#include "apple/diagnostics/profiler.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "norva_ocr/env.hpp"
#include "norva_ocr/fork.hpp"

namespace norva_ocr::apple {

Profiler& Profiler::get() {
  // Never destroyed: a scope may end during static destruction. The table is printed by a
  // process-exit hook instead, in a forked child too: the mutex is held across forks so that
  // the child never finds it locked by a thread that stayed in the parent.
  static Profiler* p = [] {
    auto* prof = new Profiler;
    hold_across_fork<&Profiler::mutex>();
    std::atexit([] { Profiler::get().dump(); });
    return prof;
  }();
  return *p;
}

bool Profiler::enabled() {
  static const bool on = env::flag_unless_zero("NORVA_APPLE_PROFILE", false);
  return on;
}

void Profiler::add(const char* scope, double ms) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry& e = entries_[scope];
  e.total_ms += ms;
  ++e.calls;
}

void Profiler::dump() {
  std::lock_guard<std::mutex> lock(mu_);
  if (entries_.empty()) return;
  std::vector<std::pair<std::string, Entry>> rows(entries_.begin(), entries_.end());
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.second.total_ms > b.second.total_ms;
  });
  std::fprintf(stderr, "\n=== apple profile (total ms / calls / ms-per-call) ===\n");
  for (const auto& [name, e] : rows)
    std::fprintf(stderr, "  %-28s %9.1f  %7ld  %8.3f\n", name.c_str(), e.total_ms,
                 static_cast<long>(e.calls), e.calls == 0 ? 0.0 : e.total_ms / e.calls);
  std::fprintf(stderr, "%s\n", std::string(54, '=').c_str());
  entries_.clear();
}

}  // namespace norva_ocr::apple
