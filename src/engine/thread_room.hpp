#pragma once
// The threads this process may still start, and a trial start of a pool's threads before the
// runtime is asked for them. The runtime starts a pool's threads one by one; when one cannot
// be started after others were, it waits for the started ones, which wait for work, for good
// (init hangs). So every session's thread count is first fitted to the room that the process's
// limits leave, and the threads it adds are then started once on trial.

#include <mutex>
#include <stdexcept>

#include "engine/ort_threads.hpp"
#include <string>
#include <string_view>

namespace norva_ocr::engine {

// No limit applies, or none could be read.
inline constexpr long long kNoTaskLimit = -1;

// Threads this process may still start, by the limits it can read: RLIMIT_NPROC less the
// threads this process has now, unless the kernel exempts it (its real user is root); for its
// pids cgroup and each parent, pids.max less pids.current; and the address space RLIMIT_AS
// leaves, in threads of kThreadAddressSpace. The smallest, or kNoTaskLimit. RLIMIT_NPROC
// counts every task of the user, and those of other processes are not seen here: the trial
// start catches what this misses.
long long thread_room();

// `count` pool threads (what `ask` asked for, already bounded) fitted to thread_room(), with
// detail::reserved_tasks(usable_cores()) kept. Gives the one warning (warn_threads_lowered)
// when the count used is below what `ask` asked, by the bound, the room or both.
int fit_threads(int count, const ThreadAsk& ask);
// The same for a count its setting asked for as it is.
int fit_threads(int asked, std::string_view setting);

// OpenCV's pool, which starts a worker per core (less one) at its first parallel section and
// ends the process when one cannot start, fitted to what thread_room() leaves with
// detail::kImagePoolSpare tasks kept. Warns once when it lowers the pool. Nothing happens when
// no limit applies.
void fit_image_pool();

// Held while a pool is fitted and started under a known limit, so that the pools of one
// process are fitted one after the other, each to the room the last one left.
std::mutex& thread_start_mutex();

// How many of `wanted` threads can be started now: they are started together and kept until
// the last has started or one could not be, then ended. Started as the runtime starts its
// own (default attributes), so a cap on address space counts their stacks alike.
int startable_threads(int wanted);

// A session's intra-op threads could not be started.
class SessionThreadsError : public std::runtime_error {
 public:
  SessionThreadsError(int threads, const std::string& why) : std::runtime_error(why), threads_(threads) {}
  int threads() const { return threads_; }

 private:
  int threads_;
};

// Throws SessionThreadsError unless the threads that a pool of `threads` adds to its caller's
// (threads - 1) can be started now.
void require_startable_threads(int threads);

// The error line of a session that `e` stopped: it names ORT_NUM_THREADS, which chooses the
// count, and the model only as the one whose session it was.
void log_session_threads_failure(const SessionThreadsError& e, std::string_view model);

// How many such lines this thread has logged, so that a caller loading several models can tell
// a load that the thread setting stopped from one that a model stopped.
int session_threads_failures_on_this_thread();

namespace detail {

// Tasks that pools leave to the caller's own threads and to OpenCV's pool, which starts a
// worker per core (less one) at its first parallel section and ends the process when it
// cannot: 8, plus one per usable core.
long long reserved_tasks(int usable_cores);

// Tasks kept beyond OpenCV's pool: a recognizer's helper thread and the caller's own.
inline constexpr long long kImagePoolSpare = 2;

// The thread count OpenCV's pool may use, `wanted` (its own count, the caller included) fitted
// to `room` with `spare` kept; at least 1 (the caller alone).
int fit_image_pool_to_room(int wanted, long long room, long long spare);

// A session may add this fraction (1 / n) of the room beyond the reserve when it is made: a
// pipeline makes several (detector, recognizer, classifiers, layout), one after the other, and
// each later one still finds room.
inline constexpr long long kRoomShare = 4;

// A pool of `asked` threads (it adds asked - 1) fitted to `room` with `reserve` kept; at
// least 1.
int fit_threads_to_room(int asked, long long room, long long reserve);

// RLIMIT_NPROC's room: `limit` (negative = infinity) less `threads`, at least 0;
// kNoTaskLimit when `exempt` or the limit is infinite.
long long nproc_room(long long limit, long long threads, bool exempt);

// Address space a pool thread takes besides its stack: glibc reserves 64 MiB for the malloc
// arena of each thread that allocates, as the runtime's threads do (up to 8 arenas per core).
inline constexpr long long kThreadArenaBytes = 64LL << 20;

// RLIMIT_AS's room in threads: `limit` (negative = infinity) less `used` bytes, over
// `per_thread` bytes; at least 0; kNoTaskLimit when the limit is infinite.
long long address_space_room(long long limit, long long used, long long per_thread);

// The number after `key` ("Threads:", "VmSize:") in a /proc/<pid>/status text, a unit after it
// ignored; -1 when the text has none.
long long status_number(std::string_view status, std::string_view key);

// pids.max less pids.current (at least 0) of the pids cgroup named for this process in
// `self_cgroup` (the text of /proc/self/cgroup) and of each parent, read under `root`
// (normally /sys/fs/cgroup), v1 or v2; the smallest, or kNoTaskLimit when none is set ("max",
// or files missing or unreadable).
long long pids_room(const std::string& root, std::string_view self_cgroup);

// The smaller of two rooms, kNoTaskLimit being the largest.
long long smaller_room(long long a, long long b);

}  // namespace detail
}  // namespace norva_ocr::engine
