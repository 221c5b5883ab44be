#pragma once
// Engine calls in flight and interpreter exit. Finalisation ends a daemon thread as it takes
// the interpreter lock back after an engine call (from inside a destructor, so the process
// aborts), and the static destructors that follow pull the engine's process-wide objects
// (the runtime environment, registries, the logger) from under any call still running. So the
// module's exit hook waits for the calls in flight before finalisation begins, and a call that
// would begin after it never does.

#include <nanobind/nanobind.h>

namespace norva_py {

inline constexpr const char* kExitingMessage =
    "the interpreter is exiting: engine calls from other threads are refused once its exit has begun";

// Counts one engine call. Made and destroyed with the interpreter lock held, so it outlives the
// lock's release around the call. Once the exit hook has begun, a call from a thread other than
// the exiting one is refused (std::runtime_error, kExitingMessage) before it touches anything:
// the exit would otherwise wait for it, or end under it.
class EngineCall {
 public:
  EngineCall();
  ~EngineCall();
  EngineCall(const EngineCall&) = delete;
  EngineCall& operator=(const EngineCall&) = delete;
};

// Registers the wait for the calls in flight with the interpreter's exit hooks (atexit), and
// what it needs to know about forks.
void register_exit_wait();

}  // namespace norva_py
