#pragma once
// Shared by the Apple graph tests: run an exported graph on the host graph and its ONNX model
// on ONNX Runtime with the same input, and compare the two outputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "apple/exported_graph.hpp"
#include "apple/graph_builder.hpp"
#include "apple/platform/graph.hpp"
#include "engine/ort_engine.hpp"

namespace norva_test {

struct GraphOutput {
  std::vector<float> data;
  std::vector<int64_t> shape;
};

// An export loaded once; its weights stay alive with it.
struct LoadedExport {
  norva_ocr::apple::ExportedGraph description;
  std::shared_ptr<const std::vector<uint8_t>> weights;

  explicit LoadedExport(const std::string& dir) {
    std::string error;
    const auto status = norva_ocr::apple::load_export(dir, description, weights, error);
    EXPECT_EQ(status, norva_ocr::apple::ExportLoadStatus::kOk) << dir << ": " << error;
  }
  norva_ocr::apple::WeightsView view() const {
    return weights ? norva_ocr::apple::WeightsView{weights->data(), weights->size()} : norva_ocr::apple::WeightsView{};
  }
};

// Builds, compiles and runs the export for the batch of `input`'s shape.
inline GraphOutput run_export(const LoadedExport& e, const std::vector<float>& input,
                              const std::vector<int64_t>& shape, bool fp16) {
  using namespace norva_ocr::apple;
  platform::Graph graph;
  const BuiltGraph built = build_mps_graph(graph, e.description, e.view(), static_cast<int32_t>(shape[0]), fp16);
  const platform::Executable exe = graph.compile({{built.input, built.input_shape}}, {built.output});
  GraphOutput out{std::vector<float>(static_cast<size_t>(built.output.element_count())), built.output.shape()};
  std::string error;
  const bool ok = exe.run({{const_cast<float*>(input.data()), input.size() * sizeof(float), platform::DataType::kFloat32, shape}},
                          {{out.data.data(), out.data.size() * sizeof(float), platform::DataType::kFloat32, out.shape}},
                          error);
  EXPECT_TRUE(ok) << error;
  return out;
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
