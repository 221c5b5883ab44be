#pragma once
// Shared by the Apple graph tests: run an exported graph through the graph engine on a Metal
// queue and its ONNX model on ONNX Runtime with the same input, and compare the two outputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "apple/apple_test_util.hpp"
#include "apple/mps_engine.hpp"
#include "apple/queue/metal_device_queue.hpp"
#include "engine/ort_engine.hpp"

namespace norva_test {

struct GraphOutput {
  std::vector<float> data;
  std::vector<int64_t> shape;
};

// Runs `engine` once on a Metal queue: the input copied into device memory, the output read
// back after the queue's work completed. The output buffer holds `out_shape`; the engine
// refuses (and the run fails) when its graph's output has another element count.
inline std::vector<float> run_engine(norva_ocr::apple::MpsEngine& engine, const std::vector<float>& input,
                                     const std::vector<int64_t>& in_shape, const std::vector<int64_t>& out_shape) {
  using norva_ocr::apple::test::as;
  using norva_ocr::apple::test::device_alloc;
  int64_t out_count = 1;
  for (int64_t d : out_shape) out_count *= d;
  norva_ocr::backend::DeviceBuffer in = device_alloc(input.size() * sizeof(float));
  norva_ocr::backend::DeviceBuffer out = device_alloc(static_cast<size_t>(out_count) * sizeof(float));
  std::copy(input.begin(), input.end(), as<float>(in));
  norva_ocr::apple::MetalDeviceQueue queue;
  std::vector<norva_ocr::backend::OutputLease> leases;
  const uint64_t mark = queue.failure_count();
  EXPECT_TRUE(engine.run({{"", in.data, norva_ocr::backend::kAppleShared, 0, 0, in_shape}},
                         {{"", out.data, norva_ocr::backend::kAppleShared, 0, 0, out_shape}}, leases, queue));
  EXPECT_TRUE(queue.sync_ok(mark));
  return std::vector<float>(as<float>(out), as<float>(out) + out_count);
}

// Dimensions 1 and 2 of the engine's last prepared output against a reference shape (the
// element count is checked by the run itself).
inline void expect_output_dims(const norva_ocr::apple::MpsEngine& engine, const std::vector<int64_t>& ref) {
  EXPECT_EQ(engine.output_dim1(), ref.size() >= 3 ? ref[1] : 0);
  EXPECT_EQ(engine.output_dim2(), ref.size() >= 3 ? ref[2] : 0);
}

// An engine loaded from `dir`, in the given precision.
inline std::unique_ptr<norva_ocr::apple::MpsEngine> load_engine(const std::string& dir, bool fp16) {
  auto engine = std::make_unique<norva_ocr::apple::MpsEngine>();
  EXPECT_TRUE(engine->load(dir)) << dir;
  engine->set_fp16(fp16);
  return engine;
}

inline GraphOutput run_onnx(const std::string& model, const std::vector<float>& input,
                            const std::vector<int64_t>& shape) {
  norva_ocr::backend::EpConfig ep;
  ep.provider = "cpu";
  norva_ocr::engine::OrtEngine engine(model, ep);
  EXPECT_TRUE(engine.load()) << model;
  norva_ocr::engine::OrtOutput out = engine.infer(input.data(), shape);
  return {std::move(out.data), std::move(out.shape)};
}

// Largest |ours - ref| / (|ref| + max |ref|): relative to each value, with the output's own
// scale as the floor so that values near zero (sums that cancel) are not held to more
// digits than the output has.
inline double scaled_difference(const std::vector<float>& ours, const std::vector<float>& ref) {
  double scale = 0.0;
  for (float v : ref) scale = std::max(scale, static_cast<double>(std::fabs(v)));
  double worst = 0.0;
  for (size_t i = 0; i < std::min(ours.size(), ref.size()); ++i) {
    const double d = std::fabs(static_cast<double>(ours[i]) - ref[i]);
    const double allowed = std::fabs(static_cast<double>(ref[i])) + scale;
    if (std::isnan(ours[i]) != std::isnan(ref[i])) return INFINITY;
    if (allowed > 0.0) worst = std::max(worst, d / allowed);
  }
  return worst;
}

// Deterministic values in [-1, 1).
inline std::vector<float> pattern(size_t count, uint32_t seed) {
  std::vector<float> v(count);
  uint32_t s = seed * 2654435761u + 1;
  for (float& x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<float>(s >> 8) / static_cast<float>(1 << 23) - 1.0f;
  }
  return v;
}

}  // namespace norva_test
