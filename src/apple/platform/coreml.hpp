#pragma once
// Platform seam: the model framework that runs compiled model packages (the Neural Engine
// recognition packages and the optional detector package). On Apple machines this is CoreML;
// on the host (host_coreml.cpp) a package is a directory "<name>.mlpackage" holding an
// exported graph (graph.json + weights.bin) and "manifest.json":
//
//   {"format": "norva-host-mlpackage", "version": 1,
//    "inputs":  [{"name": "x", "type": "float32", "shape": [1, 3, 48, 320],
//                 "enumerated_shapes": [[1, 3, 48, 320], [8, 3, 48, 320]]}],
//    "outputs": [{"name": "idx", "type": "int32", "compute": "argmax"},
//                {"name": "score", "type": "float16", "compute": "max", "row_alignment": 16}],
//    "metadata": {"creator_defined": {"norva.classes": "18710"}}}
//
// One float32 input of rank 4 whose channels, height and width are the exported graph's;
// "shape" is the default shape, "enumerated_shapes" (optional) the shapes a prediction may
// use. Each output says what it holds: "output" (the graph's result), "argmax" or "max"
// (index or value of the maximum along the result's last axis), stored as its "type"
// (float32, float16, float64 or int32) with rows of the last dimension starting every
// "row_alignment" elements (default 1), as frameworks pad the rows of their outputs.
// "metadata" (optional) holds what a Core ML model's description carries as metadata; of it
// only "creator_defined" is read: string values by string keys, as the package's writer set
// them (a Core ML package's user-defined metadata).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norva_ocr::apple::platform {

enum class ArrayType : int32_t { kFloat32 = 0, kFloat16 = 1, kFloat64 = 2, kInt32 = 3 };

const char* array_type_name(ArrayType type);
size_t array_type_size(ArrayType type);

// An n-dimensional array: element strides (not bytes) per dimension, over memory of its own
// or over caller memory. Copies share the memory.
class MultiArray {
 public:
  MultiArray() = default;

  // Over caller memory, neither copied nor freed: the memory must outlive every use of the
  // array. False (error set) unless every dimension is at least 1, there is one non-negative
  // stride per dimension, `data` is aligned for the type and every element lies in `bytes`.
  static bool wrap(void* data, size_t bytes, ArrayType type, std::vector<int64_t> shape,
                   std::vector<int64_t> strides, MultiArray& out, std::string& error);
  // Zero-filled memory of its own, row-major, each row of the last dimension starting at a
  // multiple of `row_alignment` elements.
  static MultiArray allocate(ArrayType type, std::vector<int64_t> shape, int64_t row_alignment = 1);

  bool valid() const { return data_ != nullptr; }
  void* data() const { return data_; }
  // The span every element lies in, padding included.
  size_t bytes() const { return bytes_; }
  ArrayType type() const { return type_; }
  const std::vector<int64_t>& shape() const { return shape_; }
  const std::vector<int64_t>& strides() const { return strides_; }
  int64_t count() const;

 private:
  std::shared_ptr<void> storage_;  // empty over caller memory
  void* data_ = nullptr;
  size_t bytes_ = 0;
  ArrayType type_ = ArrayType::kFloat32;
  std::vector<int64_t> shape_;
  std::vector<int64_t> strides_;
};

// Features of a prediction by name.
using FeatureMap = std::map<std::string, MultiArray>;

struct MultiArrayConstraint {
  ArrayType type = ArrayType::kFloat32;
  std::vector<int64_t> shape;  // the default shape; empty when the model does not say
  std::vector<std::vector<int64_t>> enumerated_shapes;  // empty: only the default shape
};

struct FeatureDescription {
  std::string name;
  // Absent for features that are not multi-arrays (images, dictionaries); host packages hold
  // multi-arrays only.
  std::optional<MultiArrayConstraint> multi_array;
};

// Features in the model's own order.
struct ModelDescription {
  std::vector<FeatureDescription> inputs;
  std::vector<FeatureDescription> outputs;
  // The creator-defined entries of the model description's metadata, verbatim; empty when
  // the model has none. On Apple machines a native layer fills this from the description's
  // metadata under MLModelCreatorDefinedKey (its user-defined metadata): nothing else tells
  // what a package was made for, since its outputs need not show it. The recognition
  // packages' writer stores their class count (the dictionary size the index output chooses
  // among) under "norva.classes" as a decimal string.
  std::map<std::string, std::string> creator_defined;
};

// The framework's numbering.
enum class ComputeUnits : int32_t { kCpuOnly = 0, kCpuAndGpu = 1, kAll = 2, kCpuAndNeuralEngine = 3 };

// Compiles a package into a model that `Model::load` accepts; `compiled` is its location.
// On the host compiling validates the package (manifest, exported graph, a trial build) and
// the compiled location is the package's absolute path. False with `error` set on failure.
bool compile_model(const std::string& package, std::string& compiled, std::string& error);

class Model {
 public:
  struct Impl;

  // Null (error set) when the compiled model cannot be loaded.
  static std::unique_ptr<Model> load(const std::string& compiled, ComputeUnits units, std::string& error);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  const ModelDescription& description() const;
  ComputeUnits compute_units() const;

  // One prediction: `inputs` must hold every input feature (type and one of its allowed
  // shapes; any strides); `outputs` receives every output feature in arrays of their own.
  // False with `error` set on failure. Several threads may predict at once.
  bool predict(const FeatureMap& inputs, FeatureMap& outputs, std::string& error) const;

 private:
  explicit Model(std::unique_ptr<Impl> impl);
  bool predict_(const FeatureMap& inputs, FeatureMap& outputs, std::string& error) const;
  std::unique_ptr<Impl> impl_;
};

// Test hooks, process-wide, so that failure, delay and pooling handling is exercised for real.
namespace testing {
// The next `count` predictions of any model fail with `error` instead of running.
void fail_next_predictions(int count, std::string error);
// The next prediction of any model waits `milliseconds` before it runs.
void delay_next_prediction(int64_t milliseconds);
// While held, every prediction waits before it runs; releasing lets them all go on.
void hold_predictions(bool held);
// Predictions waiting in a hold right now.
int held_predictions();
// Predictions finished (succeeded or failed) since the process started.
uint64_t prediction_count();
}  // namespace testing

}  // namespace norva_ocr::apple::platform
