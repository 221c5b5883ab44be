// Host stand-in for the model framework: a package's exported graph built with the graph
// builder and run on the host graph, one compiled executable per batch size, with the
// outputs the manifest asks for.

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <Eigen/Core>

#include "apple/graph_builder.hpp"
#include "apple/platform/coreml.hpp"
#include "apple/platform/graph.hpp"
#include "apple/platform/host_coreml_package.hpp"
#include "apple/platform/host_graph_run.hpp"

namespace norva_ocr::apple::platform {

namespace {

// ------------------------------------------------------------------ test hooks

struct Hooks {
  // `mu` guards every field except `finished`, which is atomic so that destructors can count
  // without taking the lock.
  std::mutex mu;
  std::condition_variable released;
  // While `held` is true, new predictions block in PredictionHooks, and `waiting` counts how many
  // are blocked.
  bool held = false;
  int waiting = 0;
  // The number of upcoming predictions that will fail with fail_error.
  int fail_next = 0;
  std::string fail_error;
  // Consumed by exactly one prediction, which sleeps this long.
  int64_t delay_next_ms = 0;
  std::atomic<uint64_t> finished{0};
};

// Never destroyed: workers of a model service may still predict while the process exits.
Hooks& hooks() {
  // A function-local static is initialized once, even when the first calls race.
  static Hooks* h = new Hooks;
  return *h;
}

// Applies the hooks on entry; counts the prediction as finished when it goes.
class PredictionHooks {
 public:
  // The order is: wait while held, then claim one pending failure, then take the delay. The sleep
  // happens after the lock is released, so a delayed prediction does not block the hooks of
  // others.
  PredictionHooks() {
    Hooks& h = hooks();
    int64_t delay = 0;
    {
      std::unique_lock<std::mutex> lock(h.mu);
      if (h.held) {
        ++h.waiting;
        // The predicate form re-checks `held` after spurious wakeups. hold_predictions(false)
        // wakes these waiters.
        h.released.wait(lock, [&] { return !h.held; });
        --h.waiting;
      }
      fail_ = h.fail_next > 0;
      if (fail_) {
        --h.fail_next;
        error_ = h.fail_error;
      }
      // Exchanging with 0 hands the delay to this prediction alone.
      delay = std::exchange(h.delay_next_ms, 0);
    }
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  // The destructor runs on every exit from predict_, including hook failures, errors and
  // exceptions, so prediction_count counts failed predictions too.
  ~PredictionHooks() { hooks().finished.fetch_add(1); }
  PredictionHooks(const PredictionHooks&) = delete;
  PredictionHooks& operator=(const PredictionHooks&) = delete;

  bool fail(std::string& error) const {
    if (fail_) error = error_;
    return fail_;
  }

 private:
  bool fail_ = false;
  std::string error_;
};

// ------------------------------------------------------------------ values

std::string shape_text(const std::vector<int64_t>& v) {
  std::string s = "[";
  // For example, {1, 3, 32} becomes "[1, 3, 32]".
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

// Walks from the last dimension, expecting each stride to equal the product of the later
// dimensions. Dimensions of size 1 are exempt because their stride is never used. For shape [2,3],
// strides [3,1] pass and padded strides [4,1] fail.
bool is_row_major(const MultiArray& a) {
  int64_t stride = 1;
  for (size_t k = a.shape().size(); k-- > 0;) {
    if (a.shape()[k] > 1 && a.strides()[k] != stride) return false;
    stride *= a.shape()[k];
  }
  return true;
}

// The input's float32 elements in row-major order, through its strides.
void gather_float32(const MultiArray& a, std::vector<float>& out) {
  out.resize(static_cast<size_t>(a.count()));
  const auto* base = static_cast<const float*>(a.data());
  std::vector<int64_t> index(a.shape().size(), 0);
  for (float& v : out) {
    int64_t offset = 0;
    for (size_t k = 0; k < index.size(); ++k) offset += index[k] * a.strides()[k];
    v = base[offset];
    // An odometer step: the last index advances and carries into earlier ones. For shape [2,2]
    // with strides [4,1], the offsets read are 0, 1, 4, 5.
    for (size_t k = index.size(); k-- > 0;) {
      if (++index[k] < a.shape()[k]) break;
      index[k] = 0;
    }
  }
}

// NaN becomes 0, out-of-range values clamp to the int32 limits, and lround rounds halves away from
// zero. So 2.5 becomes 3, -2.5 becomes -3, and 3e9 becomes INT32_MAX.
int32_t saturate_int32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (v >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::lround(v));
}

// Row-major values (float32, or int32 bit patterns when `is_int`) stored as `out`'s type
// through its strides (rows of the last dimension may be padded).
void store(const float* values, bool is_int, MultiArray& out) {
  const int64_t last = out.shape().back();
  const int64_t rows = out.count() / last;
  // Only the last dimension may be padded: outer dimensions are treated as packed rows of
  // row_stride. For shape [2,3,5] with strides [24,8,1], flattened row r=3 (index [1,0]) lands at
  // 3*8 = 24, the same as 1*24 + 0*8.
  const int64_t row_stride = out.shape().size() > 1 ? out.strides()[out.shape().size() - 2] : last;
  auto value_at = [&](int64_t i) -> double {
    if (!is_int) return values[i];
    int32_t bits;
    // Int32 targets share the float result buffers. memcpy reads the bit pattern back without
    // breaking aliasing rules.
    std::memcpy(&bits, values + i, sizeof bits);
    return bits;
  };
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t j = 0; j < last; ++j) {
      const double v = value_at(r * last + j);
      const int64_t at = r * row_stride + j;
      // float16 is rounded through Eigen::half, and int32 goes through saturate_int32.
      switch (out.type()) {
        case ArrayType::kFloat32: static_cast<float*>(out.data())[at] = static_cast<float>(v); break;
        case ArrayType::kFloat16:
          static_cast<Eigen::half*>(out.data())[at] = Eigen::half(static_cast<float>(v));
          break;
        case ArrayType::kFloat64: static_cast<double*>(out.data())[at] = v; break;
        case ArrayType::kInt32: static_cast<int32_t*>(out.data())[at] = saturate_int32(v); break;
      }
    }
}

}  // namespace

// ------------------------------------------------------------------ model

struct Model::Impl {
  // One batch size: the executable and, per output feature, which of its targets it reads.
  struct Compiled {
    Executable executable;
    // Indexed by output feature, in description order. Outputs with the same compute share one
    // target.
    std::vector<size_t> target_of_output;
  };

  detail::HostPackage package;
  // Only recorded and returned by compute_units; nothing in this file varies with it.
  ComputeUnits units = ComputeUnits::kAll;
  mutable std::mutex mu;
  // Builds are cached per batch size and entries are never erased. The entries are shared_ptr to
  // const, so a prediction can keep using its executable after the lock is released.
  mutable std::map<int64_t, std::shared_ptr<const Compiled>> compiled;

  std::shared_ptr<const Compiled> compiled_for(int64_t batch, std::string& error) const {
    // The lock is held for the whole build. Concurrent first predictions for one batch therefore
    // build only once, but lookups for any other batch wait until the build is done.
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = compiled.find(batch); it != compiled.end()) return it->second;
    try {
      Graph graph;
      const BuiltGraph built =
          build_mps_graph(graph, package.graph, WeightsView{package.weights->data(), package.weights->size()},
                          static_cast<int32_t>(batch), false);
      // argmax and max both reduce over the output's last axis.
      const int64_t axis = built.output.rank() - 1;
      std::vector<Tensor> targets;
      std::map<detail::OutputCompute, size_t> made;
      auto c = std::make_shared<Compiled>();
      for (const detail::PackageOutput& out : package.outputs) {
        // Deduplicates targets by compute. For outputs [argmax, max, argmax], the targets are
        // [argmax, max] and target_of_output is [0, 1, 0].
        auto [it, fresh] = made.try_emplace(out.compute, targets.size());
        if (fresh) {
          switch (out.compute) {
            case detail::OutputCompute::kOutput: targets.push_back(built.output); break;
            case detail::OutputCompute::kArgmax: targets.push_back(graph.argmax(built.output, axis)); break;
            case detail::OutputCompute::kMax: targets.push_back(graph.reduce_max(built.output, axis)); break;
          }
        }
        c->target_of_output.push_back(it->second);
      }
      c->executable = graph.compile({{built.input, built.input_shape}}, targets);
      // Only a successful build is cached. A failed build is retried by the next prediction for
      // that batch.
      compiled[batch] = c;
      return c;
    } catch (const std::exception& e) {
      error = std::string("graph for batch ") + std::to_string(batch) + ": " + e.what();
      return nullptr;
    }
  }

  // The input array checked against the constraint; its batch size.
  bool check_input(const FeatureMap& inputs, const MultiArray*& array, std::string& error) const {
    // parse_manifest requires exactly one input, so index 0 is always present.
    const FeatureDescription& d = package.description.inputs[0];
    const auto it = inputs.find(d.name);
    // A present but invalid array is reported the same way as a missing one.
    if (it == inputs.end() || !it->second.valid()) {
      error = "input '" + d.name + "' missing";
      return false;
    }
    array = &it->second;
    if (array->type() != ArrayType::kFloat32) {
      error = "input '" + d.name + "' is " + array_type_name(array->type()) + ", the model takes float32";
      return false;
    }
    const MultiArrayConstraint& c = *d.multi_array;
    bool allowed = array->shape() == c.shape;
    // The shape must equal the default shape or one of the enumerated shapes. The manifest makes
    // these differ only in batch, so in effect the batch picks one.
    for (const auto& s : c.enumerated_shapes) allowed = allowed || array->shape() == s;
    if (!allowed) {
      error = "input '" + d.name + "' shape " + shape_text(array->shape()) + " is not one the model accepts";
      return false;
    }
    return true;
  }
};

Model::Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Model::~Model() = default;

const ModelDescription& Model::description() const { return impl_->package.description; }
ComputeUnits Model::compute_units() const { return impl_->units; }

std::unique_ptr<Model> Model::load(const std::string& compiled, ComputeUnits units, std::string& error) {
  auto impl = std::make_unique<Impl>();
  // The enum is checked as an integer because a cast can put any value into it.
  if (static_cast<int32_t>(units) < 0 || static_cast<int32_t>(units) > 3) {
    error = "unknown compute units " + std::to_string(static_cast<int32_t>(units));
    return nullptr;
  }
  try {
    if (!detail::read_host_package(compiled, impl->package, error)) return nullptr;
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
  impl->units = units;
  return std::unique_ptr<Model>(new Model(std::move(impl)));
}

bool Model::predict(const FeatureMap& inputs, FeatureMap& outputs, std::string& error) const {
  // Nothing escapes: predictions run on worker and dispatch-queue threads.
  try {
    return predict_(inputs, outputs, error);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

bool Model::predict_(const FeatureMap& inputs, FeatureMap& outputs, std::string& error) const {
  // Constructed first, so held, delayed and failed predictions are all counted as finished.
  const PredictionHooks hook;
  if (hook.fail(error)) return false;
  const MultiArray* input = nullptr;
  if (!impl_->check_input(inputs, input, error)) return false;
  const int64_t batch = input->shape()[0];
  const auto compiled = impl_->compiled_for(batch, error);
  if (!compiled) return false;

  std::vector<float> gathered;
  void* feed = input->data();
  // The host run reads packed row-major data. A strided input is gathered into a packed copy
  // first; otherwise its memory is fed directly.
  if (!is_row_major(*input)) {
    gather_float32(*input, gathered);
    feed = gathered.data();
  }
  const Executable& exe = compiled->executable;
  std::vector<std::vector<float>> results(exe.target_count());
  std::vector<detail::HostTensorData> bound;
  for (size_t t = 0; t < results.size(); ++t) {
    int64_t n = 1;
    for (int64_t d : exe.target_shape(t)) n *= d;
    // Each target gets a zeroed buffer of 4-byte elements, sized by the product of its shape. An
    // int32 target leaves its bit patterns here, and store decodes them.
    results[t].assign(static_cast<size_t>(n), 0.0f);
    bound.push_back({results[t].data(), results[t].size() * sizeof(float), exe.target_dtype(t), exe.target_shape(t)});
  }
  const detail::HostTensorData fed{feed, static_cast<size_t>(input->count()) * sizeof(float), DataType::kFloat32,
                                   input->shape()};
  if (!detail::run_on_host(exe, {fed}, bound, error)) return false;

  FeatureMap made;
  const ModelDescription& d = impl_->package.description;
  for (size_t o = 0; o < d.outputs.size(); ++o) {
    const size_t t = compiled->target_of_output[o];
    // package.outputs runs parallel to description.outputs because parse_manifest pushes both
    // together. The element type and row padding come from the manifest, and the shape comes from
    // the compiled target.
    MultiArray out = MultiArray::allocate(d.outputs[o].multi_array->type, exe.target_shape(t),
                                          impl_->package.outputs[o].row_alignment);
    if (!out.valid()) {
      error = "output '" + d.outputs[o].name + "' shape " + shape_text(exe.target_shape(t)) + " cannot be stored";
      return false;
    }
    store(results[t].data(), exe.target_dtype(t) == DataType::kInt32, out);
    made[d.outputs[o].name] = std::move(out);
  }
  // `outputs` is replaced only on success. Every failure above leaves the caller's map untouched.
  outputs = std::move(made);
  return true;
}

// Nothing is compiled. The package is fully checked, including the trial graph build, and its
// normalized absolute path becomes the `compiled` string that Model::load reads again.
bool compile_model(const std::string& package, std::string& compiled, std::string& error) {
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::absolute(package, ec);
  if (ec || !std::filesystem::is_directory(path, ec)) {
    error = "no package directory at " + package;
    return false;
  }
  detail::HostPackage checked;
  try {
    if (!detail::read_host_package(path.string(), checked, error)) return false;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  compiled = path.lexically_normal().string();
  return true;
}

// ------------------------------------------------------------------ hooks

namespace testing {

void fail_next_predictions(int count, std::string error) {
  std::lock_guard<std::mutex> lock(hooks().mu);
  // Replaces any failures still pending, together with their message.
  hooks().fail_next = count;
  hooks().fail_error = std::move(error);
}

void delay_next_prediction(int64_t milliseconds) {
  std::lock_guard<std::mutex> lock(hooks().mu);
  hooks().delay_next_ms = milliseconds;
}

void hold_predictions(bool held) {
  {
    std::lock_guard<std::mutex> lock(hooks().mu);
    hooks().held = held;
  }
  // Notified outside the lock; releasing wakes every blocked prediction at once.
  hooks().released.notify_all();
}

int held_predictions() {
  std::lock_guard<std::mutex> lock(hooks().mu);
  // The number of predictions blocked by hold_predictions right now.
  return hooks().waiting;
}

uint64_t prediction_count() { return hooks().finished.load(); }

}  // namespace testing

}  // namespace norva_ocr::apple::platform
