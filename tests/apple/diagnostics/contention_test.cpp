/*
 * Tests the contention statistics: a Stat collects time and units from StatTimer scopes and waits
 * from timed_lock, contention_dump writes one row per Stat to stderr, busiest first, and a dump
 * clears what it wrote. Each test body runs in a child process (EXPECT_EXIT), so its setenv and
 * its counters stay out of the other tests and a table written at exit can be matched on the
 * child's stderr.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "apple/diagnostics/contention.hpp"
#include "support/child.hpp"

namespace norva_ocr::apple {
namespace {

// A mutex some other thread always holds when it is tried and that comes free 20 ms later: a
// lock wait on it blocks however late the waiter gets to it (a real holder may be gone by then
// on a loaded machine).
struct HeldElsewhere {
  // Refusing every try_lock forces timed_lock onto its waiting path, and the 20 ms sleep in lock
  // makes that wait long enough to show in the table.
  bool try_lock() { return false; }
  void lock() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }
  void unlock() {}
};

// The guard returned by timed_lock unlocks at the end of this scope, so the Stat gets exactly one
// call, counted as blocked.
void wait_blocked(Stat& stat) {
  HeldElsewhere mu;
  auto lock = timed_lock(mu, stat);
}

TEST(AppleContention, TableListsBusiestFirstSkipsIdleAndResets) {
  // The lambda returns an empty string when every check holds and otherwise a text naming the
  // first mismatch with the table that failed it.
  EXPECT_EXIT(norva_test::in_child([] {
                setenv("NORVA_APPLE_CONTENTION", "yes", 1);
                if (!contention_enabled()) return std::string("statistics not on");
                // idle is constructed but never timed, so it must be left out of the table.
                Stat busy("t_busy"), lock_only("t_lock_only"), idle("t_idle");
                { StatTimer t(busy, 5); }
                { StatTimer t(busy, 5); }
                // lock_only has no StatTimer of its own; all it gets is the one blocked wait.
                wait_blocked(lock_only);
                const std::string first = norva_test::capture_stderr([] { contention_dump(); });
                // A dump taken straight after the first must no longer show the rows the first one
                // printed.
                const std::string second = norva_test::capture_stderr([] { contention_dump(); });
                // The two leading spaces and the trailing space anchor the match to a whole row
                // name, so one name cannot match inside another.
                const size_t lock_row = first.find("  t_lock_only ");
                const size_t busy_row = first.find("  t_busy ");
                if (first.find("\n=== apple contention (ms total / calls / us-per-call / "
                               "blocked-ms / blocked-calls / units) ===\n") != 0)
                  return "header: " + first;
                // lock_only's 20 ms wait outweighs busy's two near-instant timers, so lock_only's
                // row must come first.
                if (lock_row == std::string::npos || busy_row == std::string::npos ||
                    lock_row > busy_row)
                  return "rows: " + first;
                if (first.find("t_idle") != std::string::npos) return "idle row: " + first;
                // Waited only: no time of its own, one call, one blocked call, no units.
                auto line_at = [&](size_t at) {
                  return first.substr(at, first.find('\n', at) - at);
                };
                const std::string lock_line = line_at(lock_row);
                // " 0.0 " is its own time, and eight spaces before "1 " match a right-aligned
                // count of one call or one blocked call.
                if (lock_line.find(" 0.0 ") == std::string::npos ||
                    lock_line.find(std::string(8, ' ') + "1 ") == std::string::npos)
                  return "lock row: " + lock_line;
                const std::string busy_line = line_at(busy_row);
                // The units column comes last: the two timers gave 5 units each, 5 + 5 = 10.
                if (busy_line.substr(busy_line.size() - 3) != " 10") return "units: " + busy_line;
                // The closing rule is 84 '=' signs and a newline, the last 85 characters of the
                // dump.
                if (first.substr(first.size() - 85) != std::string(84, '=') + "\n")
                  return "closing line: " + first;
                if (second.find("t_busy") != std::string::npos) return "not reset: " + second;
                return std::string();
              }),
              testing::ExitedWithCode(0), "");
}

// Switched on, the table is written when the process exits, with no explicit dump call.
TEST(AppleContention, TableIsWrittenAtExitOnlyWhenSwitchedOn) {
  EXPECT_EXIT(
      {
        setenv("NORVA_APPLE_CONTENTION", "1", 1);
        Stat s("t_at_exit");
        { StatTimer t(s); }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "  t_at_exit ");
  // "0" and an empty value both count as off: nothing is recorded, not even a timed_lock call, and
  // stderr stays empty.
  for (const char* value : {"0", ""}) {
    SCOPED_TRACE(value);
    EXPECT_EXIT(
        {
          setenv("NORVA_APPLE_CONTENTION", value, 1);
          Stat s("t_at_exit");
          { StatTimer t(s); }
          std::mutex mu;
          { auto lock = timed_lock(mu, s); }
          if (contention_enabled() || s.counters().calls.load() != 0) std::exit(1);
          std::exit(0);
        },
        testing::ExitedWithCode(0), "^$");
  }
}

}  // namespace
}  // namespace norva_ocr::apple
