#include "engine_calls.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace norva_py {

namespace {

namespace nb = nanobind;

// Changed only with the interpreter lock held, which orders a call's start against the exit
// hook; read without it by the waiting hook.
std::atomic<int> in_flight{0};
std::atomic<bool> exiting{false};
std::atomic<std::thread::id> exiting_thread{};

[[noreturn]] void park() {
  PyEval_SaveThread();  // never restored: finalisation deletes this thread's state
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void wait_for_calls_in_flight() {
  exiting_thread.store(std::this_thread::get_id());
  exiting.store(true);
  nb::gil_scoped_release release;
  while (in_flight.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

EngineCall::EngineCall() {
  if (exiting.load() && exiting_thread.load() != std::this_thread::get_id()) park();
  in_flight.fetch_add(1);
}

EngineCall::~EngineCall() { in_flight.fetch_sub(1); }

void register_exit_wait() {
  nb::module_::import_("atexit").attr("register")(nb::cpp_function(&wait_for_calls_in_flight));
  // A forked child has only the forking thread, which is not inside a call.
  pthread_atfork(nullptr, nullptr, [] { in_flight.store(0); });
}

}  // namespace norva_py
