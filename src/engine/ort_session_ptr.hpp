#pragma once
// Ownership of an ONNX Runtime session. A session's intra-op pool threads belong to the
// process that created it; in a forked child they are gone, and releasing the session there
// joins threads that do not exist (the child crashes or hangs). The session itself still runs
// in the child, its parallel work falling back to the calling thread, so the child keeps using
// it and never releases it: the child's memory is a copy-on-write image of the parent's, so
// the session costs it nothing.

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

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

// Ort::Session(env, model_path, options) and the runtime's other constructors, for a session
// whose options carry `threads`. The threads its pool adds are started once on trial first:
// the runtime, when it cannot start one of them after others, waits for good. Throws
// SessionThreadsError when they cannot be started, here or in the runtime.
template <typename... Args>
SessionPtr make_session(const SessionThreads& threads, Args&&... args) {
  require_startable_threads(threads.intra_op);
  try {
    return SessionPtr(new Ort::Session(std::forward<Args>(args)...));
  } catch (const Ort::Exception& e) {
    // Its first thread failing is the one case the runtime reports rather than hangs on.
    if (std::strstr(e.what(), "pthread_create") != nullptr) throw SessionThreadsError(threads.intra_op, e.what());
    throw;
  }
}

}  // namespace norva_ocr::engine
