// The host graph against ONNX Runtime, both on one thread, on one model: the exported graph is
// built (graph builder) and compiled once, then both run the same input several times.
//   bench_host_graph MODEL.onnx EXPORT_DIR [batch] [fp16] [runs]
// EXPORT_DIR comes from scripts/export_graph.py on MODEL.onnx; a detector page is
// EXPORT_DIR=det_c960x960 with batch 1, a recognizer batch rec_b320 with batch 16.
// Prints the median time of each, their ratio and the largest output difference.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "apple/exported_graph.hpp"
#include "apple/graph_builder.hpp"
#include "apple/platform/graph.hpp"
#include "bench/bench_util.hpp"

using namespace norva_ocr;
using norva_bench::Clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MODEL.onnx EXPORT_DIR [batch] [fp16] [runs]\n", argv[0]);
    return 2;
  }
  const std::string model = argv[1], dir = argv[2];
  const int batch = argc > 3 ? std::atoi(argv[3]) : 1;
  const bool fp16 = argc > 4 && std::atoi(argv[4]) != 0;
  const int runs = argc > 5 ? std::max(1, std::atoi(argv[5])) : 5;

  apple::ExportedGraph description;
  std::shared_ptr<const std::vector<uint8_t>> weights;
  std::string error;
  if (apple::load_export(dir, description, weights, error) != apple::ExportLoadStatus::kOk) {
    std::fprintf(stderr, "[bench_host_graph] cannot load %s: %s\n", dir.c_str(), error.c_str());
    return 1;
  }
  apple::platform::Graph graph;
  auto t0 = Clock::now();
  const apple::BuiltGraph built =
      apple::build_mps_graph(graph, description, {weights->data(), weights->size()}, batch, fp16);
  const apple::platform::Executable exe = graph.compile({{built.input, built.input_shape}}, {built.output});
  const double compile_ms = norva_bench::ms_since(t0);

  std::vector<float> input(static_cast<size_t>(built.input.element_count()));
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (float& v : input) v = dist(rng);
  std::vector<float> ours(static_cast<size_t>(built.output.element_count()));

  std::vector<double> graph_ms;
  for (int i = 0; i < runs; ++i) {
    t0 = Clock::now();
    if (!exe.run({{input.data(), input.size() * 4, apple::platform::DataType::kFloat32, built.input_shape}},
                 {{ours.data(), ours.size() * 4, apple::platform::DataType::kFloat32, built.output.shape()}}, error)) {
      std::fprintf(stderr, "[bench_host_graph] run failed: %s\n", error.c_str());
      return 1;
    }
    graph_ms.push_back(norva_bench::ms_since(t0));
  }

  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench_host_graph");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  options.SetInterOpNumThreads(1);
  options.SetExecutionMode(ORT_SEQUENTIAL);
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  Ort::Session session(env, model.c_str(), options);
  Ort::AllocatorWithDefaultOptions allocator;
  const std::string in_name = session.GetInputNameAllocated(0, allocator).get();
  const std::string out_name = session.GetOutputNameAllocated(0, allocator).get();
  const char* in_names[] = {in_name.c_str()};
  const char* out_names[] = {out_name.c_str()};
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value in_value = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(),
                                                        built.input_shape.data(), built.input_shape.size());
  std::vector<double> ort_ms;
  std::vector<Ort::Value> out;
  for (int i = 0; i < runs + 1; ++i) {  // the first run warms the session up
    t0 = Clock::now();
    out = session.Run(Ort::RunOptions{nullptr}, in_names, &in_value, 1, out_names, 1);
    if (i > 0) ort_ms.push_back(norva_bench::ms_since(t0));
  }
  const float* ref = out[0].GetTensorData<float>();
  const size_t ref_count = out[0].GetTensorTypeAndShapeInfo().GetElementCount();
  double max_diff = 0.0, max_ref = 0.0;
  size_t non_finite = 0;
  for (float v : ours) non_finite += std::isfinite(v) ? 0 : 1;
  for (size_t i = 0; i < std::min(ref_count, ours.size()); ++i) {
    max_diff = std::max(max_diff, std::fabs(static_cast<double>(ours[i]) - ref[i]));
    max_ref = std::max(max_ref, std::fabs(static_cast<double>(ref[i])));
  }
  const double g = median(graph_ms), o = median(ort_ms);
  std::printf("%s batch %d %s: host graph %.1f ms, ONNX Runtime %.1f ms (1 thread), ratio %.2f; "
              "build+compile %.0f ms; max |diff| %.3g (max |ref| %.3g, %zu vs %zu values, %zu not finite)\n",
              dir.c_str(), batch, fp16 ? "fp16" : "fp32", g, o, g / o, compile_ms, max_diff, max_ref,
              ours.size(), ref_count, non_finite);
  return 0;
}
