/*
 * Wraps one OrtEngine as a host IEngine. load builds a new engine from the model path each time it
 * is called, and run feeds the first input tensor as floats and exposes the result through a
 * single lease over buffers the adapter owns.
 */
#include "cpu/engine_adapter.hpp"

#include <utility>

namespace norva_ocr::cpu {

CpuEngineAdapter::CpuEngineAdapter() = default;
CpuEngineAdapter::~CpuEngineAdapter() = default;

bool CpuEngineAdapter::load(const std::string& model_path) {
  engine_ = std::make_unique<engine::OrtEngine>(model_path);
  return engine_->load();
}

backend::EngineCaps CpuEngineAdapter::caps() const {
  backend::EngineCaps c;
  c.kind = backend::kHost;
  c.flags[3] = true;
  c.dtypes = {0};
  return c;
}

bool CpuEngineAdapter::run(const std::vector<backend::DeviceTensor>& inputs,
                           const std::vector<backend::DeviceTensor>&,
                           std::vector<backend::OutputLease>& leases, backend::DeviceQueue&) {
  if (!engine_ || inputs.empty() || inputs.front().data == nullptr) return false;
  const backend::DeviceTensor& in = inputs.front();
  engine::OrtOutput out = engine_->infer(static_cast<const float*>(in.data), in.shape);
  // Assigning here replaces the buffers that earlier leases pointed at, even if this run then
  // returns false.
  output_data_ = std::move(out.data);
  output_shape_ = std::move(out.shape);
  if (output_data_.empty()) return false;
  leases.clear();
  leases.push_back(backend::OutputLease{"output", output_data_.data(), 0, output_shape_});
  return true;
}

}  // namespace norva_ocr::cpu
