// The threads a process may still start, by the limits it can read, and the trial start that
// catches what those miss: rules on hand-made limits and cgroup files, then a real per-user
// task limit in a child process.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <string_view>

#include "engine/thread_room.hpp"
#include "engine/usable_cores.hpp"
#include "support/child.hpp"
#include "support/fake_cgroup.hpp"
#include "support/log_lines.hpp"
#include "support/task_limit.hpp"

namespace norva_ocr::engine {
namespace {

constexpr long long kNone = kNoTaskLimit;

// A pool may add a quarter of the room beyond the tasks kept for the caller and OpenCV's pool.
TEST(ThreadRoom, APoolTakesAQuarterOfTheRoomBeyondTheReserve) {
  struct Case {
    int asked;
    long long room;
    long long reserve;
    int threads;
  };
  const Case cases[] = {
      {64, kNone, 16, 64},     {INT_MAX, kNone, 16, INT_MAX},  // no limit known: as asked
      {1, 0, 16, 1},           {0, 100, 16, 1},        {-5, 100, 16, 1},  // a single thread adds none
      {4, 0, 9, 1},            {4, 9, 9, 1},           {4, 12, 9, 1},     {4, 13, 9, 2},
      {64, 32, 16, 5},         {64, 32, 9, 6},         {32, 46, 16, 8},   {3, 1000, 16, 3},
      {64, 1000, 16, 64},      {INT_MAX, 1000, 16, 247},                   {INT_MAX, LLONG_MAX, 16, INT_MAX},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::fit_threads_to_room(c.asked, c.room, c.reserve), c.threads)
        << c.asked << " threads, room " << c.room << ", reserve " << c.reserve;
  EXPECT_EQ(detail::reserved_tasks(8), 16);
  EXPECT_EQ(detail::reserved_tasks(1), 9);
  EXPECT_EQ(detail::reserved_tasks(0), 9);
}

// OpenCV's pool counts the caller among its threads: a room of r beyond the spare lets it add r.
TEST(ThreadRoom, OpenCvPoolFitsTheRoomLessASpare) {
  const struct {
    int wanted;
    long long room, spare;
    int threads;
  } cases[] = {
      {8, kNone, 2, 8}, {8, 100, 2, 8}, {8, 9, 2, 8}, {8, 8, 2, 7}, {8, 4, 2, 3},
      {8, 2, 2, 1},     {8, 0, 2, 1},   {1, 0, 2, 1}, {0, 5, 2, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::fit_image_pool_to_room(c.wanted, c.room, c.spare), c.threads)
        << c.wanted << " threads, room " << c.room << ", spare " << c.spare;
}

TEST(ThreadRoom, LimitsAsRoom) {
  EXPECT_EQ(detail::nproc_room(40, 8, false), 32);
  EXPECT_EQ(detail::nproc_room(40, 40, false), 0);
  EXPECT_EQ(detail::nproc_room(40, 50, false), 0);  // the user's count may pass a lowered limit
  EXPECT_EQ(detail::nproc_room(-1, 8, false), kNone);
  EXPECT_EQ(detail::nproc_room(40, 8, true), kNone);  // root: the kernel does not enforce it

  constexpr long long kGiB = 1LL << 30, kMiB = 1LL << 20;
  EXPECT_EQ(detail::address_space_room(4 * kGiB, 850 * kMiB, 72 * kMiB), 45);
  EXPECT_EQ(detail::address_space_room(kGiB, 2 * kGiB, 72 * kMiB), 0);
  EXPECT_EQ(detail::address_space_room(-1, kGiB, 72 * kMiB), kNone);
  EXPECT_EQ(detail::address_space_room(kGiB, 0, 0), kGiB);

  EXPECT_EQ(detail::smaller_room(kNone, kNone), kNone);
  EXPECT_EQ(detail::smaller_room(kNone, 5), 5);
  EXPECT_EQ(detail::smaller_room(7, kNone), 7);
  EXPECT_EQ(detail::smaller_room(7, 0), 0);
}

TEST(ThreadRoom, NumbersOfAProcStatusText) {
  const std::string status = "Name:\tpython3\nThreadsX:\t99\nVmSize:\t  854572 kB\nThreads:\t8\n";
  EXPECT_EQ(detail::status_number(status, "Threads:"), 8);
  EXPECT_EQ(detail::status_number(status, "VmSize:"), 854572);
  EXPECT_EQ(detail::status_number(status, "VmRSS:"), -1);
  EXPECT_EQ(detail::status_number("", "Threads:"), -1);
  EXPECT_EQ(detail::status_number("Threads:\tmany\n", "Threads:"), -1);
  EXPECT_EQ(detail::status_number("Threads:\t-3\n", "Threads:"), -1);
  EXPECT_EQ(detail::status_number("Threads:\t12", "Threads:"), 12);  // no newline at the end
}

// pids.max less pids.current of the process's cgroup and each parent, the smallest.
TEST(ThreadRoom, PidsLimitOfTheCgroupAndItsParents) {
  const norva_test::FakeCgroupFs fs;
  const auto room = [&](std::string_view self) { return detail::pids_room(fs.root(), self); };
  EXPECT_EQ(room("0::/a/b\n"), kNone);  // no files: no limit
  fs.write("a/pids.max", "100\n");
  fs.write("a/pids.current", "40\n");
  fs.write("a/b/pids.max", "max\n");
  fs.write("a/b/pids.current", "30\n");
  EXPECT_EQ(room("0::/a/b\n"), 60);  // the parent's limit binds
  fs.write("a/b/pids.max", "35\n");
  EXPECT_EQ(room("0::/a/b\n"), 5);   // the smallest wins
  EXPECT_EQ(room("0::/a\n"), 60);    // a child's limit does not bind its parent
  fs.write("a/b/pids.current", "50\n");
  EXPECT_EQ(room("0::/a/b\n"), 0);   // over a lowered limit: nothing left
  EXPECT_EQ(room("0::/a/b/c\n"), 0);  // a directory that is not there is skipped
  EXPECT_EQ(room("0::/../a/b\n"), kNone);  // a cgroup outside our namespace: only the root
  fs.write("pids.max", "20\n");  // a container's own root under a cgroup namespace
  fs.write("pids.current", "12\n");
  EXPECT_EQ(room("0::/../a/b\n"), 8);
  EXPECT_EQ(room(""), 8);
  for (const char* text : {"", "garbage", "-1", "1e3", "10 10"}) {
    fs.write("pids.max", text);
    EXPECT_EQ(room("0::/\n"), kNone) << "'" << text << "'";
  }
  fs.write("pids.max", "20\n");
  fs.remove("pids.current");
  EXPECT_EQ(room("0::/\n"), kNone);  // a limit whose count cannot be read
}

TEST(ThreadRoom, PidsLimitOnAV1Hierarchy) {
  const norva_test::FakeCgroupFs fs;
  const std::string self = "12:memory:/docker/x\n8:pids:/docker/x\n1:name=systemd:/docker/x\n0::/docker/x\n";
  fs.write("pids/docker/x/pids.max", "64\n");
  fs.write("pids/docker/x/pids.current", "24\n");
  fs.write("docker/x/pids.max", "1000\n");  // the unified hierarchy has no pids controller here
  fs.write("docker/x/pids.current", "1\n");
  EXPECT_EQ(detail::pids_room(fs.root(), self), 40);
  EXPECT_EQ(detail::pids_room(fs.root(), "8:pids,cpu:/docker/x\n"), 40);  // reached through "pids"
}

// Run in a child of a user of its own, with a real task limit.
TEST(ThreadRoomEnv, AUserTaskLimitIsSeenAndTheTrialStartStopsAtIt) {
  if (!norva_test::can_become_own_user()) GTEST_SKIP() << "needs root to switch to a user of its own";
  EXPECT_EXIT(norva_test::in_child([]() -> std::string {
                if (std::string why = norva_test::become_own_user(); !why.empty()) return why;
                // Room for the reserve and 4 more: a pool may add one thread.
                const long long room = detail::reserved_tasks(usable_cores()) + 4;
                const std::string n = std::to_string(room);
                if (!norva_test::limit_user_tasks(norva_test::own_threads() + room)) return "setrlimit failed";
                if (thread_room() > room) return "room " + std::to_string(thread_room()) + " under a limit of " + n;
                if (startable_threads(5) != 5) return "5 threads did not start";
                if (const int got = startable_threads(static_cast<int>(room) + 8); got != room)
                  return std::to_string(got) + " threads started, not " + n;
                require_startable_threads(static_cast<int>(room) + 1);  // adds `room`: all start
                try {
                  require_startable_threads(static_cast<int>(room) + 2);
                  return "a pool adding " + std::to_string(room + 1) + " threads passed the trial start";
                } catch (const SessionThreadsError& e) {
                  if (e.threads() != room + 2) return "error names " + std::to_string(e.threads()) + " threads";
                  if (std::string(e.what()).find("only " + n + " of the " + std::to_string(room + 1)) ==
                      std::string::npos)
                    return std::string("error text: ") + e.what();
                }
                // Lowered to the room with one warning naming the setting; later calls say nothing.
                const std::string err = norva_test::capture_stderr([] {
                  if (fit_threads(64, "ORT_NUM_THREADS") != 2) std::fprintf(stderr, "not lowered to 2\n");
                  fit_threads(64, "ORT_NUM_THREADS");
                });
                const auto rows = norva_ocr::testing_support::log_rows(err, {"setting", "asked", "used", "room"});
                if (rows.size() != 1 ||
                    rows[0].find("setting=ORT_NUM_THREADS asked=64 used=2 room=" + n) == std::string::npos)
                  return "warnings: " + err;
                return {};
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::engine
