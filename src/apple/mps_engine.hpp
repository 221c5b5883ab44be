#pragma once
// The graph engine of the Apple backend: one exported graph (graph.json + weights.bin), built
// and compiled on demand, one executable per batch size, and runs encoded onto a Metal device
// queue without waiting. An optional argmax head returns only the index and the value of the
// maximum along one axis, so that a classifier or CTC output stays small.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "norva_ocr/backend/device.hpp"

namespace norva_ocr::apple {

class MpsEngine final : public backend::IEngine {
 public:
  MpsEngine();
  ~MpsEngine() override;
  MpsEngine(const MpsEngine&) = delete;
  MpsEngine& operator=(const MpsEngine&) = delete;

  // Reads dir/graph.json and dir/weights.bin whole and parses the description; builds
  // nothing. False (with a line on the system log) when a file is missing or does not parse;
  // the engine then keeps what it held.
  bool load(const std::string& dir) override;
  // A second view of `other`'s graph at another input height and width, sharing its weights
  // and its parsed description; no file access. False unless `other` is loaded, both sizes
  // are positive and its input shape has at least four elements.
  bool load_shared(const MpsEngine& other, int height, int width);
  // A change of precision drops every compiled graph.
  void set_fp16(bool on);
  // Output names become "__argmax_idx" and "__argmax_max" when on; always drops every
  // compiled graph.
  void enable_argmax_head(bool on, int axis);
  // Builds and compiles the graph for `batch` unless it is cached; false when nothing is
  // loaded or the graph cannot be built.
  bool prepare(int batch);
  // {C, H, W} of an input shape of at least four elements; empty otherwise, and when one of
  // them does not fit an int.
  std::vector<int> input_chw() const;
  // The input shape as the description gives it (batch first), in full.
  const std::vector<int64_t>& input_shape() const;

  backend::EngineCaps caps() const override;
  const std::vector<std::string>& input_names() const override { return input_names_; }
  const std::vector<std::string>& output_names() const override { return output_names_; }
  // Encodes one run of the graph for the batch of inputs[0] on `queue` (a MetalDeviceQueue).
  // Every tensor must start a registered Metal buffer large enough for its compiled shape:
  // the whole buffer is bound. With the argmax head outputs[0] receives int32 indices and
  // outputs[1] float32 maxima, else outputs[0] the float32 result. Nothing waits; `leases`
  // is untouched. False, with nothing encoded, when any of that does not hold.
  bool run(const std::vector<backend::DeviceTensor>& inputs,
           const std::vector<backend::DeviceTensor>& outputs, std::vector<backend::OutputLease>& leases,
           backend::DeviceQueue& queue) override;

  // Dimensions 1 and 2 of the output of the most recently prepared graph (the time steps and
  // classes of a recognizer): -1 before any, 0 when the output has fewer than 3 dimensions.
  int output_dim1() const { return output_dim1_; }
  int output_dim2() const { return output_dim2_; }
  // The whole output shape of the most recently prepared graph, before any argmax head;
  // empty before any.
  const std::vector<int64_t>& output_shape() const { return output_shape_; }
  // Compiled graphs held (one per batch size met since the cache was last cleared).
  size_t compiled_graph_count() const;

 private:
  struct Impl;
  struct CompiledGraph;

  const CompiledGraph* graph_for_batch_(int batch);
  void clear_cache_();

  std::unique_ptr<Impl> impl_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
  bool argmax_head_ = false;
  bool fp16_ = false;
  int argmax_axis_ = 2;
  int output_dim1_ = -1;
  int output_dim2_ = -1;
  std::vector<int64_t> output_shape_;
};

}  // namespace norva_ocr::apple
