/*
 * Estimates how many more threads the process may start, as the smallest of its RLIMIT_NPROC
 * headroom, its address-space headroom divided by a per-thread cost, and the headroom of each pids
 * cgroup level, with kNoTaskLimit when none applies. Session thread counts and OpenCV's pool are
 * fitted to that room, and a session's added threads are started once on trial before the runtime
 * starts them. Failures are counted per calling thread.
 */
#include "engine/thread_room.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "engine/cgroup_files.hpp"
#include "engine/ort_threads.hpp"
#include "engine/usable_cores.hpp"
#include "norva_ocr/log.hpp"

namespace norva_ocr::engine {
namespace {

// The soft limit, negative for none.
long long soft_limit(int resource) {
  rlimit limit{};
  // A failed query, an infinite limit and a limit too large for long long are all treated as no
  // limit.
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(LLONG_MAX))
    return -1;
  return static_cast<long long>(limit.rlim_cur);
}

// The stack a thread started with default attributes gets, as the runtime starts its own.
long long default_stack_bytes() {
  // This 8 MiB figure is kept when the default attributes cannot be read, and on non-glibc builds.
  size_t size = 8u << 20;
#if defined(__GLIBC__)
  pthread_attr_t attr;
  // The glibc default attributes give the stack size that a thread started without attributes
  // receives.
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
#endif
  return static_cast<long long>(size);
}

}  // namespace

long long thread_room() {
  const std::string status = cgroup::read_file("/proc/self/status");
  // Only what can be seen: this process's threads. Unread, count one (this thread).
  const long long threads = std::max(detail::status_number(status, "Threads:"), 1LL);
  // uid 0 is treated as exempt from RLIMIT_NPROC, so that limit adds no room bound.
  long long room = detail::nproc_room(soft_limit(RLIMIT_NPROC), threads, getuid() == 0);
  // VmSize is given in kB; each further thread is charged its stack plus an arena. The
  // address-space bound is skipped when VmSize cannot be read.
  if (const long long vm_kib = detail::status_number(status, "VmSize:"); vm_kib >= 0)
    room = detail::smaller_room(room, detail::address_space_room(soft_limit(RLIMIT_AS), vm_kib * 1024,
                                                                 default_stack_bytes() + detail::kThreadArenaBytes));
#if defined(__linux__)
  // Only Linux has the cgroup pids files; elsewhere the room rests on the rlimits alone.
  room = detail::smaller_room(room, detail::pids_room("/sys/fs/cgroup", cgroup::read_file("/proc/self/cgroup")));
#endif
  return room;
}

int fit_threads(int count, const ThreadAsk& ask) {
  // A session on the shared pool (0) runs no threads of its own, and the bound never leaves 1.
  if (count <= 1) return count;
  const int cores = usable_cores();
  const long long room = thread_room();
  // The reserve leaves tasks for the rest of the process; a room at or below it still leaves the
  // session 1 thread.
  const int used = detail::fit_threads_to_room(count, room, detail::reserved_tasks(cores));
  // The fitted count is passed as the bound, so an ORT_NUM_THREADS of 100 already bounded to 8 is
  // warned as lowered by the bound here.
  warn_threads_lowered(ask, count, used, room, cores);
  return used;
}

int fit_threads(int asked, std::string_view setting) {
  // The ask is given empty text, so its warning shows the number rather than a setting value.
  return fit_threads(asked, ThreadAsk{std::string(setting), "", asked});
}

void fit_image_pool() {
  const long long room = thread_room();
  // Without a known limit, OpenCV's pool is left as it is.
  if (room == kNoTaskLimit) return;
  const int wanted = cv::getNumThreads();
  const int used = detail::fit_image_pool_to_room(wanted, room, detail::kImagePoolSpare);
  if (used >= wanted) return;
  cv::setNumThreads(used);
  // The key is fixed, so only the first shrink in the process is logged.
  if (log::first_time("room:OpenCV"))
    log::log_msg(log::kWarn,
                 "OpenCV's thread pool made smaller: the process may start only `room` more threads (its "
                 "limits: RLIMIT_NPROC, its cgroup's pids.max, RLIMIT_AS)",
                 "pool", "OpenCV", "asked", wanted, "used", used, "room", static_cast<int64_t>(room));
}

std::mutex& thread_start_mutex() {
  static std::mutex mutex;
  return mutex;
}

int startable_threads(int wanted) {
  if (wanted <= 0) return 0;
  // Each trial thread blocks until every start has been attempted, so the count reflects threads
  // alive together, as a pool's threads would be.
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::vector<std::thread> started;
  started.reserve(static_cast<size_t>(wanted));
  for (int i = 0; i < wanted; ++i) {
    try {
      started.emplace_back([&] {
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [&] { return release; });
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  {
    // Setting the flag under the mutex means no waiting thread can miss the wakeup.
    const std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  released.notify_all();
  // All trial threads are joined before returning, so none is still holding room when the real
  // pool starts.
  for (std::thread& t : started) t.join();
  return static_cast<int>(started.size());
}

void require_startable_threads(int threads) {
  // A session of n intra-op threads adds n-1 threads, so a session of 1, or 0 on the shared pool,
  // needs no trial.
  const int adds = threads - 1;
  if (adds <= 0) return;
  const int started = startable_threads(adds);
  if (started < adds)
    throw SessionThreadsError(threads, "only " + std::to_string(started) + " of the " + std::to_string(adds) +
                                           " threads that a session of " + std::to_string(threads) +
                                           " intra-op threads adds could be started");
}

namespace {
// The count is per calling thread, so failures on other threads never show in it.
thread_local int threads_failures = 0;
}  // namespace

int session_threads_failures_on_this_thread() { return threads_failures; }

void log_session_threads_failure(const SessionThreadsError& e, std::string_view model) {
  ++threads_failures;
  log::log_msg(log::kError,
               "a model session's threads cannot be started: the process is at one of its limits; lower "
               "ORT_NUM_THREADS",
               "setting", "ORT_NUM_THREADS", "threads", e.threads(), "error", e.what(), "model", model);
}

namespace detail {

// For example, 4 usable cores reserve 12 tasks, and 0 cores still reserve 9.
long long reserved_tasks(int usable_cores) { return 8 + std::max(usable_cores, 1); }

int fit_threads_to_room(int asked, long long room, long long reserve) {
  if (asked <= 1) return 1;
  if (room == kNoTaskLimit) return asked;
  // Only the room beyond the reserve is shared out, rounded down; the session's first thread is
  // not charged against it.
  const long long adds = std::max(0LL, room - reserve) / kRoomShare;
  return static_cast<int>(std::min<long long>(asked, 1 + adds));
}

int fit_image_pool_to_room(int wanted, long long room, long long spare) {
  if (wanted <= 1 || room == kNoTaskLimit) return std::max(wanted, 1);
  // With wanted 8, room 10 and spare 4, this gives min(8, 1 + 6) = 7; a room at or below the spare
  // gives 1.
  return static_cast<int>(std::min<long long>(wanted, 1 + std::max(0LL, room - spare)));
}

long long nproc_room(long long limit, long long threads, bool exempt) {
  // For example, a limit of 100 with 30 threads leaves 70; no limit, or exemption, leaves none.
  if (exempt || limit < 0) return kNoTaskLimit;
  return std::max(0LL, limit - threads);
}

long long address_space_room(long long limit, long long used, long long per_thread) {
  if (limit < 0) return kNoTaskLimit;
  // The divisor is held at 1 or more; 100 MiB of headroom at 10 MiB a thread gives 10.
  return std::max(0LL, limit - used) / std::max(per_thread, 1LL);
}

long long status_number(std::string_view status, std::string_view key) {
  size_t at = 0;
  while (at < status.size()) {
    // A last line with no newline ends at the end of the text.
    const size_t end = std::min(status.find('\n', at), status.size());
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (line.substr(0, key.size()) != key) continue;
    line = cgroup::trimmed(line.substr(key.size()));
    // VmSize lines end in " kB", which is dropped before parsing; Threads lines have no suffix.
    if (line.size() > 3 && line.substr(line.size() - 3) == " kB") line.remove_suffix(3);
    uint64_t n = 0;
    // A value that cannot be parsed gives -1, the same result as a missing key.
    if (!cgroup::parse_count(line, n) || n > static_cast<uint64_t>(LLONG_MAX)) return -1;
    return static_cast<long long>(n);
  }
  return -1;
}

long long pids_room(const std::string& root, std::string_view self_cgroup) {
  long long room = kNoTaskLimit;
  for (const std::string& dir : cgroup::controller_dirs(root, self_cgroup, "pids").dirs) {
    uint64_t max = 0, current = 0;
    // Every pids level along the process's cgroup path with a numeric limit bounds the room, and
    // the tightest level wins.
    if (!cgroup::parse_count(cgroup::read_file(dir + "/pids.max"), max)) continue;  // "max": no limit
    if (!cgroup::parse_count(cgroup::read_file(dir + "/pids.current"), current)) continue;
    // A level at or over its limit leaves 0 room; the subtraction is capped so that it always fits
    // in long long.
    const long long left = max > current ? static_cast<long long>(std::min<uint64_t>(max - current, LLONG_MAX)) : 0;
    room = smaller_room(room, left);
  }
  return room;
}

long long smaller_room(long long a, long long b) {
  // kNoTaskLimit acts as the identity here, so a real limit always wins over no limit.
  if (a == kNoTaskLimit) return b;
  if (b == kNoTaskLimit) return a;
  return std::min(a, b);
}

}  // namespace detail
}  // namespace norva_ocr::engine
