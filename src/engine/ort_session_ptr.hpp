#pragma once
// Ownership of an ONNX Runtime session. A session's intra-op pool threads belong to the
// process that created it; in a forked child they are gone, and releasing the session there
// joins threads that do not exist (the child crashes or hangs). The session itself still runs
// in the child, its parallel work falling back to the calling thread, so the child keeps using
// it and never releases it: the child's memory is a copy-on-write image of the parent's, so
// the session costs it nothing.

#include <cstdint>
#include <memory>
#include <utility>

#include <onnxruntime_cxx_api.h>

#include "norva_ocr/fork.hpp"

namespace norva_ocr::engine {

struct SessionRelease {
  uint64_t generation = fork_generation();  // of the process that created the session
  void operator()(Ort::Session* session) const {
    if (generation == fork_generation()) delete session;
  }
};

using SessionPtr = std::unique_ptr<Ort::Session, SessionRelease>;

// Ort::Session(env, model_path, options) and the runtime's other constructors.
template <typename... Args>
SessionPtr make_session(Args&&... args) {
  return SessionPtr(new Ort::Session(std::forward<Args>(args)...));
}

}  // namespace norva_ocr::engine
