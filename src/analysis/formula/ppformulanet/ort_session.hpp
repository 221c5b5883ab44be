#pragma once
// One ONNX Runtime CPU session for the fused formula graph (grey 384 x 384 planes in, token
// ids out), with an environment of its own. Also offers generic named-tensor runs.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/ort_threads.hpp"

namespace norva_ocr::formula {

// One named tensor over caller-owned, row-major memory.
struct OrtTensor {
  const char* name = nullptr;
  void* data = nullptr;
  std::vector<int64_t> shape;
  bool is_int64 = false;  // false = float32

  int64_t element_count() const;
  size_t byte_size() const;
};

class OrtSession {
 public:
  OrtSession();
  ~OrtSession();
  OrtSession(const OrtSession&) = delete;
  OrtSession& operator=(const OrtSession&) = delete;
  // Exchanges models, bindings and environments; both sessions stay usable.
  void swap(OrtSession& other) noexcept { impl_.swap(other.impl_); }

  // False after one error log line; an earlier model stays usable.
  bool load_cpu(const std::string& model_path);
  bool ready() const;
  // The loaded session's thread settings; zeros before a load.
  engine::SessionThreads threads() const;

  std::vector<std::string> input_names() const;
  std::vector<std::string> output_names() const;

  // Every input and output bound to its caller buffer; the caller sizes the outputs.
  bool run(const std::vector<OrtTensor>& inputs, const std::vector<OrtTensor>& outputs);
  // Like run, but the first call's binding is kept and re-run by every later call, whatever
  // its arguments, until reset_graph: the caller refills the same buffers between calls.
  bool run_graph(const std::vector<OrtTensor>& inputs, const std::vector<OrtTensor>& outputs);
  void reset_graph();

  // Runs `n` planes of 384 x 384 floats at `data`; on success `ids` holds the token matrix
  // row by row, `rows` x `seq_len`. `rows` is 0 after a failure, `ids` then unchanged.
  bool run_tokens(const char* input_name, const char* output_name, const float* data, int64_t n,
                  std::vector<int64_t>& ids, int64_t& seq_len, int64_t& rows);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace norva_ocr::formula
