/*
 * Chooses intra-op thread counts and words the warnings about them. A backend's default and the
 * shared pool's size sit in relaxed atomics. host_ort_intra_op_choice merges these with
 * ORT_NUM_THREADS, which is read on each call, the usable cores and the per-core bound, and keeps
 * what was asked so that warn_threads_lowered can later name both the count asked for and the
 * count used. The warning text for an unusable value spells out what each session falls back to.
 */
#include "engine/ort_threads.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "engine/thread_room.hpp"
#include "engine/usable_cores.hpp"
#include "norva_ocr/env.hpp"
#include "norva_ocr/log.hpp"

namespace norva_ocr {

namespace {

std::atomic<int>& default_slot() {
  // The value 0 means no backend default; relaxed ordering is enough, since the value is a single
  // count with nothing else tied to it.
  static std::atomic<int> threads{0};
  return threads;
}

// The leading digits, as atoi reads them ("8x" is 8), without atoi's undefined overflow: a
// number too large for long long saturates.
long long leading_number(const char* text) { return std::strtoll(text, nullptr, 10); }

}  // namespace

void set_host_ort_intra_op_threads(int n) { default_slot().store(n, std::memory_order_relaxed); }

// The usable cores are queried again on each call, not cached here.
int host_ort_intra_op_threads(int fallback) { return host_ort_intra_op_threads(fallback, engine::usable_cores()); }

int host_ort_intra_op_threads(int fallback, int usable_cores) {
  return host_ort_intra_op_choice(fallback, usable_cores).threads;
}

namespace engine {
namespace {

std::atomic<int>& pool_slot() {
  static std::atomic<int> threads{0};
  return threads;
}

// A count as an unusable ORT_NUM_THREADS leaves it, with what the warning says of it.
struct ThreadDefault {
  // The default of 1 is the floor every count is clamped to.
  int threads = 1;
  std::string said;
};
std::string shown(const ThreadDefault& d) { return d.said; }

// What a usable count comes to in each session: on the shared pool the text stages do not
// take it.
std::string shown_count(int threads, int pool_threads) {
  // For example, shown_count(4, 8) gives "4 (layout, table encoder, formulas; the text stages run
  // on the shared pool of 8)".
  std::string text = std::to_string(threads);
  if (pool_threads > 0)
    text += " (layout, table encoder, formulas; the text stages run on the shared pool of " +
            std::to_string(pool_threads) + ")";
  return text;
}

}  // namespace

void note_shared_pool_threads(int threads) { pool_slot().store(std::max(threads, 0), std::memory_order_relaxed); }
int shared_pool_threads() { return pool_slot().load(std::memory_order_relaxed); }

std::string default_threads_text(int stored, int usable_cores, int pool_threads) {
  // Every default shown is clamped to 1..usable_cores, as host_ort_intra_op_choice clamps them.
  const auto capped = [&](int n) { return std::to_string(std::max(1, std::min(n, usable_cores))); };
  // A backend default applies to every session alike, so a single count is shown.
  if (stored > 0) return shown_count(std::max(1, std::min(stored, usable_cores)), pool_threads);
  const std::string text_stages =
      pool_threads > 0 ? "the shared pool of " + std::to_string(pool_threads) + " (text stages), " + capped(kTextStageThreads) +
                             " (formulas)"
                       : capped(kTextStageThreads) + " (text stages, formulas)";
  // With no default, 2 cores and no pool this gives "each session's default: 2 (text stages,
  // formulas), 2 (layout), 2 (table encoder, one per usable core)".
  return "each session's default: " + text_stages + ", " + capped(kLayoutThreads) + " (layout), " +
         capped(usable_cores) + " (table encoder, one per usable core)";
}

}  // namespace engine

engine::ThreadChoice host_ort_intra_op_choice(int fallback, int usable_cores) {
  const int stored = default_slot().load(std::memory_order_relaxed);
  // For example, with no stored default, fallback 4 and 2 cores, this gives 2; a stored 8 on 16
  // cores gives 8.
  const int by_default = std::max(1, std::min(stored > 0 ? stored : fallback, usable_cores));
  const int pool = engine::shared_pool_threads();
  // The ask starts as the default itself with empty text, so a later warn_threads_lowered call
  // finds nothing lowered by the bound.
  engine::ThreadChoice out{by_default, {"ORT_NUM_THREADS", "", by_default}};
  // Plain getenv: the value is not recorded.
  env::get_setting<engine::ThreadDefault>(
      "ORT_NUM_THREADS", {},
      [&](const char* v) {
        // Text such as "abc", "0" or "-3" leaves the default in place and is reported, with the
        // text naming what each session uses instead.
        const long long asked = leading_number(v);
        long long whole = 0;
        // Leading digits still count: "8x" is used as 8, but since it is not a whole number the
        // reading is flagged and the value reported once.
        const bool number = env::detail::parse_int(v, whole);
        if (asked <= 0)
          return env::Reading<engine::ThreadDefault>{{by_default, engine::default_threads_text(stored, usable_cores, pool)},
                                                     false};
        // The count is bounded here, but out.ask keeps the raw request (say 100 on 2 cores, used
        // as 8) so that the warning issued when the count is settled can name it.
        out.threads = engine::bounded_threads(asked, usable_cores);
        out.ask = {"ORT_NUM_THREADS", v, asked};
        // A whole number above the bound is said when the count is settled (warn_threads_lowered).
        return env::Reading<engine::ThreadDefault>{{out.threads, engine::shown_count(out.threads, pool)}, number};
      },
      "a whole number of threads, 1 or more", false);
  return out;
}

namespace engine {

int max_explicit_threads(int usable_cores) {
  // The product is taken in long long so that a huge core count cannot overflow int; it is clamped
  // to 1..INT_MAX, so 0 cores gives 1.
  return static_cast<int>(std::clamp<long long>(static_cast<long long>(usable_cores) * kMaxThreadsPerCore, 1, INT_MAX));
}

int bounded_threads(long long asked, int usable_cores) {
  return static_cast<int>(std::clamp<long long>(asked, 1, max_explicit_threads(usable_cores)));
}

void warn_threads_lowered(const ThreadAsk& ask, int bound, int used, long long room, int usable_cores) {
  // For example, asked 100 with bound 8 is lowered by the bound; used 3 below a bound of 8 is
  // lowered by the room; both can hold at once.
  const bool by_bound = ask.asked > bound;
  const bool by_room = used < bound;
  if (!by_bound && !by_room) return;
  // The key joins the setting and its text, so each distinct value warns once per process.
  if (!log::first_time(log::setting_value_key("threads:", ask.setting, ask.text))) return;
  // An ask with no text came from a default, so its number is shown instead of the text.
  const std::string asked = ask.text.empty() ? std::to_string(ask.asked) : log::shown_value(ask.text);
  static_assert(kMaxThreadsPerCore == 4, "the messages name the bound");
  // This branch covers a count lowered by the bound alone, where the room played no part.
  if (!by_room) {
    log::log_msg(log::kWarn, "thread count lowered to its bound, 4 threads per usable core", "setting", ask.setting,
                 "asked", asked, "used", used, "cores", usable_cores);
    return;
  }
  log::log_msg(log::kWarn,
               by_bound ? "thread count lowered to its bound, 4 threads per usable core, and below it: the process "
                          "may start only `room` more threads (its limits: RLIMIT_NPROC, its cgroup's pids.max, "
                          "RLIMIT_AS)"
                        : "fewer threads than asked: the process may start only `room` more (its limits: "
                          "RLIMIT_NPROC, its cgroup's pids.max, RLIMIT_AS)",
               "setting", ask.setting, "asked", asked, "used", used, "room", static_cast<int64_t>(room));
}

}  // namespace engine
}  // namespace norva_ocr
