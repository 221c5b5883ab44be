#include "engine/declared_shapes.hpp"

#include <exception>

#include "engine/ort_env.hpp"
#include "engine/ort_session_ptr.hpp"

namespace norva_ocr::engine {

std::optional<std::vector<int64_t>> declared_output_shape(const std::string& path) {
  try {
    // One thread and no graph rewriting: only the model's declarations are read. The thread
    // settings are not asked: what they say of their counts belongs to the sessions that run.
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_DISABLE_ALL);
    options.SetIntraOpNumThreads(1);
    SessionThreads threads;
    threads.intra_op = 1;
    threads.ask.asked = 1;
    const SessionPtr session = make_session(threads, process_env().env, path, options);
    if (session->GetOutputCount() == 0) return std::nullopt;
    return session->GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace norva_ocr::engine
