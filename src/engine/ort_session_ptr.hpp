#pragma once
// Ownership of an ONNX Runtime session. A session's intra-op pool threads belong to the
// process that created it; in a forked child they are gone, and releasing the session there
// joins threads that do not exist (the child crashes or hangs). The session itself still runs
// in the child, its parallel work falling back to the calling thread, so the child keeps using
// it and never releases it: the child's memory is a copy-on-write image of the parent's, so
// the session costs it nothing.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <onnxruntime_cxx_api.h>

#include "io/regular_file.hpp"
#include "norva_ocr/fork.hpp"

namespace norva_ocr::engine {

struct SessionRelease {
  uint64_t generation = fork_generation();  // of the process that created the session
  void operator()(Ort::Session* session) const {
    if (generation == fork_generation()) delete session;
  }
};

using SessionPtr = std::unique_ptr<Ort::Session, SessionRelease>;

// A session of the model file at `path`. Every model the engine runs on the runtime is made
// here, so every one is checked first: anything but a regular file throws std::runtime_error
// saying what it is (the runtime would wait for good on a named pipe).
inline SessionPtr make_session(const Ort::Env& env, const std::string& path, const Ort::SessionOptions& options) {
  const std::string problem = io::regular_file_problem(path);
  if (!problem.empty()) throw std::runtime_error(problem);
  return SessionPtr(new Ort::Session(env, path.c_str(), options));
}

}  // namespace norva_ocr::engine
