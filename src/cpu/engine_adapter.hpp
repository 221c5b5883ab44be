#pragma once
// The host IEngine: one OrtEngine behind the generic tensor interface. Nothing in the engine
// calls it; it is the host reference of the seam.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/ort_engine.hpp"
#include "norva_ocr/backend/device.hpp"

namespace norva_ocr::cpu {

class CpuEngineAdapter final : public backend::IEngine {
 public:
  CpuEngineAdapter();
  ~CpuEngineAdapter() override;

  // The engine's own environment rules pick the provider (no EpConfig).
  bool load(const std::string& model_path) override;
  backend::EngineCaps caps() const override;
  const std::vector<std::string>& input_names() const override { return input_names_; }
  const std::vector<std::string>& output_names() const override { return output_names_; }
  // Runs the first input only; the one lease points at data held until the next run.
  bool run(const std::vector<backend::DeviceTensor>& inputs,
           const std::vector<backend::DeviceTensor>& outputs,
           std::vector<backend::OutputLease>& leases, backend::DeviceQueue& queue) override;

 private:
  std::unique_ptr<engine::OrtEngine> engine_;
  std::vector<std::string> input_names_{"input"};
  std::vector<std::string> output_names_{"output"};
  std::vector<float> output_data_;
  std::vector<int64_t> output_shape_;
};

}  // namespace norva_ocr::cpu
