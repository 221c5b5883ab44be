/*
 * Loads a pair-scoring model into an ONNX Runtime session and runs it over batches of feature
 * rows, giving for each row the last column of its probability output. load creates a one-thread
 * session, then Impl::check accepts a single [N, features] float input and picks the first float
 * output shaped [N, 1] or [N, 2]. A model failing either step leaves impl_ empty, so score reports
 * it as not loaded. A process-wide Slot, guarded by one mutex, holds the installed path and a
 * cache keyed by path and feature count, so each model is loaded at most once and a failure reason
 * is kept.
 */
#include "analysis/layout/order_model.hpp"

#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include <onnxruntime_cxx_api.h>

#include "engine/ort_env.hpp"
#include "engine/ort_session_ptr.hpp"
#include "engine/thread_watch.hpp"
#include "norva_ocr/env.hpp"
#include "norva_ocr/log.hpp"

namespace norva_ocr::layout {

namespace {

bool is_float_tensor(const Ort::TypeInfo& info) {
  return info.GetONNXType() == ONNX_TYPE_TENSOR &&
         info.GetTensorTypeAndShapeInfo().GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
}

// Joins dimensions as text for error messages, e.g. {-1, 12} gives "[-1, 12]".
std::string shape_text(const std::vector<int64_t>& dims) {
  std::string s = "[";
  for (size_t k = 0; k < dims.size(); ++k) s += (k ? ", " : "") + std::to_string(dims[k]);
  return s + "]";
}

// loaded maps (path, features) to the model and its load error; a null model with an empty error
// is a freshly created entry that shared_order_model has not yet tried to load.
struct Slot {
  std::mutex mutex;
  std::string installed;
  std::map<std::pair<std::string, size_t>, std::pair<std::shared_ptr<OrderModel>, std::string>> loaded;
};

Slot& slot() {
  static Slot* s = new Slot();  // never destroyed: pipelines may read pages during static destruction
  return *s;
}

}  // namespace

struct OrderModel::Impl {
  Ort::Env env = engine::make_runtime_env("ReadingOrder");
  engine::SessionThreads threads;
  engine::SessionPtr session;
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::string input_name, output_name;
  int64_t classes = 2;  // columns of the probability output
  // Set by load before check runs, which compares the input's second dimension with it.
  size_t features = 0;

  // "" when the session takes [N, features] floats and gives float probabilities.
  std::string check() {
    Ort::AllocatorWithDefaultOptions allocator;
    if (session->GetInputCount() != 1)
      return "it has " + std::to_string(session->GetInputCount()) + " inputs, not 1";
    const Ort::TypeInfo in = session->GetInputTypeInfo(0);
    if (!is_float_tensor(in)) return "its input is not a float tensor";
    const std::vector<int64_t> dims = in.GetTensorTypeAndShapeInfo().GetShape();
    // Only the second dimension is compared, so a dynamic batch dimension (-1) passes while a
    // dynamic feature width fails.
    if (dims.size() != 2 || dims[1] != static_cast<int64_t>(features))
      return "its input is " + shape_text(dims) + ", not [N, " + std::to_string(features) + "]";
    input_name = session->GetInputNameAllocated(0, allocator).get();
    // The first output that is a float tensor of width 1 or 2 wins; later outputs are never read.
    for (size_t k = 0; k < session->GetOutputCount(); ++k) {
      const Ort::TypeInfo out = session->GetOutputTypeInfo(k);
      if (!is_float_tensor(out)) continue;
      const std::vector<int64_t> shape = out.GetTensorTypeAndShapeInfo().GetShape();
      // A declared width of -1 does not count as 1 or 2, so such an output is skipped.
      if (shape.size() != 2 || (shape[1] != 1 && shape[1] != 2)) continue;
      classes = shape[1];
      output_name = session->GetOutputNameAllocated(k, allocator).get();
      return "";
    }
    return "it has no float output of probabilities [N, 2] or [N, 1]";
  }
};

OrderModel::OrderModel() = default;
OrderModel::~OrderModel() = default;

std::string OrderModel::load(const std::string& path, size_t features) {
  // Cleared first so that a failed reload leaves no earlier model usable.
  impl_.reset();
  if (path.empty()) return "no reading-order model is installed";
  std::error_code ec;
  // The error_code overload does not throw; an error while checking counts as missing.
  if (!std::filesystem::exists(path, ec)) return "the reading-order model " + path + " is missing";
  auto im = std::make_unique<Impl>();
  im->features = features;
  Ort::SessionOptions options;
  // A page's pairs are one small batch: a pool of threads would cost more than it saves.
  options.SetIntraOpNumThreads(1);
  options.SetInterOpNumThreads(1);
  // Records the same single thread in threads, which each run hands to SessionRun.
  im->threads.intra_op = 1;
  try {
    im->session = engine::make_session(im->threads, im->env, path, options);
  } catch (const std::exception& e) {
    return "the reading-order model " + path + " could not be read (" + e.what() + ")";
  }
  std::string mismatch;
  // check queries the runtime, which can throw; the message becomes the mismatch reason.
  try {
    mismatch = im->check();
  } catch (const std::exception& e) {
    mismatch = e.what();
  }
  if (!mismatch.empty()) return "the reading-order model " + path + " does not fit: " + mismatch;
  // impl_ is set only once the session is created and fits.
  impl_ = std::move(im);
  log::log_msg(log::kDebug, "reading order: model loaded", "model", path);
  return "";
}

bool OrderModel::score(const std::vector<float>& rows, size_t count, size_t features, std::vector<float>& before,
                       std::string& error) {
  // Cleared first so a caller never sees stale probabilities after a failure.
  before.clear();
  if (!impl_) {
    error = "the reading-order model is not loaded";
    return false;
  }
  // rows must hold exactly count * features floats: 3 pairs of 12 features need 36.
  if (features != impl_->features || rows.size() != count * features) {
    error = "the reading-order model takes rows of " + std::to_string(impl_->features) + " features";
    return false;
  }
  // No pairs means success with an empty result, without a run.
  if (count == 0) return true;
  const std::array<int64_t, 2> shape{static_cast<int64_t>(count), static_cast<int64_t>(features)};
  try {
    // The runtime reads the caller's rows in place; it never writes an input.
    Ort::Value input = Ort::Value::CreateTensor<float>(impl_->memory, const_cast<float*>(rows.data()), rows.size(),
                                                      shape.data(), shape.size());
    const char* in_name = impl_->input_name.c_str();
    const char* out_name = impl_->output_name.c_str();
    const engine::SessionRun running(impl_->threads.intra_op);
    std::vector<Ort::Value> out = impl_->session->Run(Ort::RunOptions{nullptr}, &in_name, &input, 1, &out_name, 1);
    const auto info = out.at(0).GetTensorTypeAndShapeInfo();
    const std::vector<int64_t> dims = info.GetShape();
    // The output must have one row per pair and the width found at load.
    if (dims.size() != 2 || dims[0] != static_cast<int64_t>(count) || dims[1] != impl_->classes) {
      error = "the reading-order model gave " + shape_text(dims) + " for " + std::to_string(count) + " pairs";
      return false;
    }
    const float* p = out[0].GetTensorData<float>();
    before.resize(count);
    // Takes each row's last column: with classes 2, pair k reads p[2k + 1]; with classes 1, p[k].
    for (size_t k = 0; k < count; ++k) before[k] = p[k * static_cast<size_t>(impl_->classes) + (impl_->classes - 1)];
  } catch (const std::exception& e) {
    error = std::string("the reading-order model run failed (") + e.what() + ")";
    before.clear();
    return false;
  }
  return true;
}

void set_installed_order_model(std::string path) {
  const std::lock_guard lock(slot().mutex);
  slot().installed = std::move(path);
}

std::string order_model_path() {
  // Read once per process through the static; later changes to the environment are ignored.
  static const std::string named = env::get_string("NORVA_READING_ORDER_MODEL", "");
  if (!named.empty()) return named;
  const std::lock_guard lock(slot().mutex);
  return slot().installed;
}

std::shared_ptr<OrderModel> shared_order_model(const std::string& path, size_t features, std::string& error) {
  const std::lock_guard lock(slot().mutex);
  // operator[] inserts a fresh entry for an unseen key, under the lock.
  auto& entry = slot().loaded[{path, features}];
  // Loading happens while the lock is held, so concurrent callers for one key wait and never load
  // twice; an entry with a kept error is not retried, so the error is logged once.
  if (!entry.first && entry.second.empty()) {
    auto model = std::make_shared<OrderModel>();
    entry.second = model->load(path, features);
    if (entry.second.empty()) {
      entry.first = std::move(model);
    } else {
      log::log_msg(log::kError, "reading order: model not used, the rule-based order is", "error", entry.second);
    }
  }
  error = entry.second;
  return entry.first;
}

}  // namespace norva_ocr::layout
