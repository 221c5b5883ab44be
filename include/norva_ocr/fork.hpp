#pragma once
// Which process an object's threads live in. fork() copies the whole memory but only the
// forking thread: every other thread stays behind in the parent, along with any lock it held
// and any wait it was in. An object that starts threads notes the fork generation it did so
// in; when the generation has moved on, the object is in a forked child and its threads are
// not there: it must neither wait on them, join them nor destroy what they may still hold
// (the child's memory is a copy-on-write image, so leaking it costs nothing), and it starts
// afresh where it can.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace norva_ocr {

namespace detail {

inline std::atomic<uint64_t>& fork_generation_counter() {
  static std::atomic<uint64_t> generation{0};
  return generation;
}

// Runs in the child, on its only thread, before anything else does.
inline void count_fork_in_child() { fork_generation_counter().fetch_add(1, std::memory_order_relaxed); }

}  // namespace detail

// The same value for the life of a process, one more in each child forked after the first
// call (a grandchild counts on from its parent). An object that reads it when it starts its
// threads can tell later whether it still lives in the process that owns them.
inline uint64_t fork_generation() {
  static const int registered = pthread_atfork(nullptr, nullptr, &detail::count_fork_in_child);
  (void)registered;
  return detail::fork_generation_counter().load(std::memory_order_relaxed);
}

// Holds the process-wide mutex that `get` returns across every fork (taken before, released
// after, in the parent and in the child), so that a child never starts with it locked by a
// thread that stayed in the parent. For leaf locks held briefly: nothing else may be taken
// while one is held. Register once, when the mutex is made; it must live until exit.
template <std::mutex& (*get)()>
void hold_across_fork() {
  pthread_atfork([] { get().lock(); }, [] { get().unlock(); }, [] { get().unlock(); });
}

}  // namespace norva_ocr
