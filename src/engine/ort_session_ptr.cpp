/*
 * Builds every runtime session: it checks the path, serialises creation under a known task limit,
 * fits and trial-starts the intra-op threads, and turns a thread-start failure from the runtime
 * into SessionThreadsError.
 */
#include "engine/ort_session_ptr.hpp"

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "io/regular_file.hpp"

namespace norva_ocr::engine {

SessionPtr make_session(SessionThreads& threads, const Ort::Env& env, const std::string& path,
                        Ort::SessionOptions& options) {
  const std::string problem = io::regular_file_problem(path);
  if (!problem.empty()) throw std::runtime_error(problem);
  // The lock is taken only for a multi-threaded session under a known limit, so that each
  // session's fit reads the room the previous one left.
  std::unique_lock<std::mutex> one_at_a_time(thread_start_mutex(), std::defer_lock);
  if (threads.intra_op > 1 && thread_room() != kNoTaskLimit) one_at_a_time.lock();
  // Fitting only ever lowers the count; when it does, the options and the caller's record are
  // lowered together.
  if (const int fitted = fit_threads(threads.intra_op, threads.ask); fitted < threads.intra_op) {
    options.SetIntraOpNumThreads(fitted);
    threads.intra_op = fitted;
  }
  require_startable_threads(threads.intra_op);
  try {
    return SessionPtr(new Ort::Session(env, path.c_str(), options));
  } catch (const Ort::Exception& e) {
    // Its first thread failing is the one case the runtime reports rather than hangs on.
    if (std::strstr(e.what(), "pthread_create") != nullptr) throw SessionThreadsError(threads.intra_op, e.what());
    throw;
  }
}

}  // namespace norva_ocr::engine
