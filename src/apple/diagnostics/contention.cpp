#include "apple/diagnostics/contention.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "norva_ocr/env.hpp"
#include "norva_ocr/fork.hpp"

namespace norva_ocr::apple {

namespace {

struct Registry {
  std::mutex mu;
  std::deque<detail::StatCounters> stats;  // addresses stay put as it grows
};

Registry& registry();

std::mutex& registry_mutex() { return registry().mu; }

// Never destroyed: statistics may be touched by code that runs during static destruction.
// The table is printed at exit, in a forked child too: the mutex is held across forks so
// that the child never finds it locked by a thread that stayed in the parent.
Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;
    hold_across_fork<&registry_mutex>();
    std::atexit(contention_dump);
    return reg;
  }();
  return *r;
}

}  // namespace

bool contention_enabled() {
  static const bool on = env::flag_unless_zero("NORVA_APPLE_CONTENTION", false);
  return on;
}

Stat::Stat(std::string_view name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  counters_ = &r.stats.emplace_back(name);
}

void contention_dump() {
  if (!contention_enabled()) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  std::vector<detail::StatCounters*> order;
  for (auto& s : r.stats) order.push_back(&s);
  auto weight = [](const detail::StatCounters* s) {
    return s->total_ns.load() + s->blocked_ns.load();
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](auto* a, auto* b) { return weight(a) > weight(b); });
  std::fprintf(stderr,
               "\n=== apple contention (ms total / calls / us-per-call / blocked-ms / "
               "blocked-calls / units) ===\n");
  for (detail::StatCounters* s : order) {
    const long long total = s->total_ns.exchange(0);
    const long long calls = s->calls.exchange(0);
    const long long units = s->units.exchange(0);
    const long long blocked = s->blocked_ns.exchange(0);
    const long long blocked_calls = s->blocked_calls.exchange(0);
    if (calls == 0 && total == 0 && blocked == 0) continue;
    const double per_call = calls == 0 ? 0.0 : static_cast<double>(total) / 1000.0 / calls;
    std::fprintf(stderr, "  %-30s %10.1f %9lld %9.2f %10.1f %9lld %10lld\n", s->name.c_str(),
                 static_cast<double>(total) / 1e6, calls, per_call,
                 static_cast<double>(blocked) / 1e6, blocked_calls, units);
  }
  std::fprintf(stderr, "%s\n", std::string(84, '=').c_str());
}

}  // namespace norva_ocr::apple
