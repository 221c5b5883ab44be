#pragma once
// Ownership of an ONNX Runtime session. A session's intra-op pool threads belong to the
// process that created it; in a forked child they are gone, and releasing the session there
// joins threads that do not exist (the child crashes or hangs). The session itself still runs
// in the child, its parallel work falling back to the calling thread, so the child keeps using
// it and never releases it: the child's memory is a copy-on-write image of the parent's, so
// the session costs it nothing.

#include <cstdint>
#include <memory>
#include <string>

#include <onnxruntime_cxx_api.h>

#include "engine/ort_threads.hpp"
#include "engine/thread_room.hpp"
#include "norva_ocr/fork.hpp"

namespace norva_ocr::engine {

struct SessionRelease {
  uint64_t generation = fork_generation();  // of the process that created the session
  void operator()(Ort::Session* session) const {
    if (generation == fork_generation()) delete session;
  }
};

using SessionPtr = std::unique_ptr<Ort::Session, SessionRelease>;

// The session of the model file at `path`, whose `options` carry `threads` intra-op threads.
// Every model the engine runs on the runtime is made here, so every one is checked first:
// anything but a regular file throws std::runtime_error saying what it is (the runtime would
// wait for good on a named pipe). The threads its pool adds are fitted to what the process may
// still start (fit_threads, which lowers `threads` and the options with it) and started once on
// trial first: the runtime, when it cannot start one of them after others, waits for good.
// Under a known limit the process's sessions are made one at a time, so that each is fitted to
// the room the last one left. Throws SessionThreadsError when the threads cannot be started,
// here or in the runtime.
SessionPtr make_session(SessionThreads& threads, const Ort::Env& env, const std::string& path,
                        Ort::SessionOptions& options);

}  // namespace norva_ocr::engine
