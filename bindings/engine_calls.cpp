#include "engine_calls.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace norva_py {

namespace {

namespace nb = nanobind;
using Clock = std::chrono::steady_clock;

// Changed only with the interpreter lock held, which orders a call's start against the exit
// hook; read without it by the waiting hook.
std::atomic<int> in_flight{0};
std::atomic<bool> exiting{false};
std::atomic<std::thread::id> exiting_thread{};

// Whether other Python threads ran when this process was forked (from the last fork of its
// parent on): their frames were copied here but never run again, so whatever they referenced
// is never released.
std::atomic<bool> threads_before_fork{false};
std::atomic<bool> forked_with_threads{false};

constexpr auto kSlice = std::chrono::milliseconds(10);
constexpr auto kQuietWait = std::chrono::seconds(1);

bool other_python_threads() { return nb::cast<long>(nb::module_::import_("_thread").attr("_count")()) > 0; }

void flush_python_stream(const char* name) {
  try {
    nb::object stream = nb::module_::import_("sys").attr(name);
    if (!stream.is_none()) stream.attr("flush")();
  } catch (const nb::python_error&) {  // a closed or broken stream: nothing more to keep
  }
}

// A signal handler raised (KeyboardInterrupt for Ctrl-C) while calls still run. Finalisation
// and the static destructors would pull the engine's objects from under those calls, so the
// process ends here, the way the interpreter ends on an uncaught KeyboardInterrupt: output
// flushed, then killed by SIGINT (status 130 in a shell). Any other exception ends it with 1.
[[noreturn]] void end_during_wait() {
  const bool interrupt = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0;
  PyErr_Clear();
  std::fprintf(stderr, "[Pipeline] exit %s while %d engine call(s) still run; ending the process without them\n",
               interrupt ? "interrupted" : "stopped by a signal handler's exception", in_flight.load());
  flush_python_stream("stdout");
  flush_python_stream("stderr");
  std::fflush(nullptr);
  if (interrupt) {
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
  }
  _exit(interrupt ? 130 : 1);
}

void wait_for_calls_in_flight() {
  exiting_thread.store(std::this_thread::get_id());
  exiting.store(true);
  // Threads that outlive the exit (daemon threads, and those the fork left behind) keep what
  // their frames reference, which finalisation never releases: nanobind would report it as
  // leaked, pointing at a reference counting bug that is not there.
  if (in_flight.load() > 0 || other_python_threads() || forked_with_threads.load()) nb::set_leak_warnings(false);
  const Clock::time_point start = Clock::now();
  bool told = false;
  while (in_flight.load() > 0) {
    {
      nb::gil_scoped_release release;
      std::this_thread::sleep_for(kSlice);
    }
    // With the lock held: a pending Ctrl-C runs its handler here, not later inside another
    // exit hook.
    if (PyErr_CheckSignals() != 0) end_during_wait();
    const int left = in_flight.load();
    if (!told && left > 0 && Clock::now() - start >= kQuietWait) {
      told = true;
      std::fprintf(stderr,
                   "[Pipeline] exit waits for %d engine call(s) still running on other threads to finish "
                   "(Ctrl-C ends the process without waiting)\n",
                   left);
      std::fflush(stderr);
    }
  }
}

void note_threads_before_fork() { threads_before_fork.store(other_python_threads()); }

void note_threads_in_child() {
  if (threads_before_fork.load()) forked_with_threads.store(true);
}

}  // namespace

EngineCall::EngineCall() {
  if (exiting.load() && exiting_thread.load() != std::this_thread::get_id())
    throw std::runtime_error(kExitingMessage);
  in_flight.fetch_add(1);
}

EngineCall::~EngineCall() { in_flight.fetch_sub(1); }

void register_exit_wait() {
  nb::module_::import_("atexit").attr("register")(nb::cpp_function(&wait_for_calls_in_flight));
  // A forked child has only the forking thread, which is not inside a call.
  pthread_atfork(nullptr, nullptr, [] { in_flight.store(0); });
  nb::module_::import_("os").attr("register_at_fork")(nb::arg("before") = nb::cpp_function(&note_threads_before_fork),
                                                      nb::arg("after_in_child") =
                                                          nb::cpp_function(&note_threads_in_child));
}

}  // namespace norva_py
