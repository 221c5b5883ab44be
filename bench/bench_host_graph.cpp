// The graph engine against ONNX Runtime, both on one thread, on one model: the exported graph
// is built and compiled once by MpsEngine, then each run is encoded on a Metal queue and waited
// for, as the Apple stages run it (on these machines the queue's worker runs the host graph).
//   bench_host_graph MODEL.onnx EXPORT_DIR [batch] [fp16] [runs]
// EXPORT_DIR comes from scripts/export_graph.py on MODEL.onnx; a detector page is
// EXPORT_DIR=det_c960x960 with batch 1, a recognizer batch rec_b320 with batch 16.
// Prints the median time of each, their ratio and the largest output difference.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "apple/memory/metal_allocator.hpp"
#include "apple/mps_engine.hpp"
#include "apple/queue/metal_device_queue.hpp"
#include "bench/bench_util.hpp"

using namespace norva_ocr;
using norva_bench::Clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

backend::DeviceBuffer device_buffer(size_t bytes) {
  auto allocator = apple::shared_allocator();
  return backend::DeviceBuffer(allocator, allocator->allocate(bytes), bytes, backend::kAppleShared);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MODEL.onnx EXPORT_DIR [batch] [fp16] [runs]\n", argv[0]);
    return 2;
  }
  const std::string model = argv[1], dir = argv[2];
  const int batch = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  const bool fp16 = argc > 4 && std::atoi(argv[4]) != 0;
  const int runs = argc > 5 ? std::max(1, std::atoi(argv[5])) : 5;

  apple::MpsEngine engine;
  if (!engine.load(dir)) return 1;  // the engine said why
  const std::vector<int> chw = engine.input_chw();
  if (chw.size() != 3) {
    std::fprintf(stderr, "[bench_host_graph] %s: the input is not N, C, H, W\n", dir.c_str());
    return 1;
  }
  const std::vector<int64_t> in_shape = {batch, chw[0], chw[1], chw[2]};
  std::vector<float> input(static_cast<size_t>(batch) * chw[0] * chw[1] * chw[2]);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (float& v : input) v = dist(rng);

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
  Ort::Value in_value = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), in_shape.data(),
                                                        in_shape.size());
  std::vector<double> ort_ms;
  std::vector<Ort::Value> out;
  for (int i = 0; i < runs + 1; ++i) {  // the first run warms the session up
    auto t0 = Clock::now();
    out = session.Run(Ort::RunOptions{nullptr}, in_names, &in_value, 1, out_names, 1);
    if (i > 0) ort_ms.push_back(norva_bench::ms_since(t0));
  }
  const float* ref = out[0].GetTensorData<float>();
  const auto ref_info = out[0].GetTensorTypeAndShapeInfo();
  const std::vector<int64_t> out_shape = ref_info.GetShape();
  const size_t ref_count = ref_info.GetElementCount();

  engine.set_fp16(fp16);
  auto t0 = Clock::now();
  if (!engine.prepare(batch)) return 1;
  const double compile_ms = norva_bench::ms_since(t0);
  backend::DeviceBuffer in = device_buffer(input.size() * sizeof(float));
  backend::DeviceBuffer result = device_buffer(ref_count * sizeof(float));
  if (in.data == nullptr || result.data == nullptr) return 1;
  std::memcpy(in.data, input.data(), input.size() * sizeof(float));
  apple::MetalDeviceQueue queue;
  std::vector<backend::OutputLease> leases;
  std::vector<double> engine_ms;
  for (int i = 0; i < runs; ++i) {
    t0 = Clock::now();
    const uint64_t mark = queue.failure_count();
    if (!engine.run({{"", in.data, backend::kAppleShared, 0, 0, in_shape}},
                    {{"", result.data, backend::kAppleShared, 0, 0, out_shape}}, leases, queue) ||
        !queue.sync_ok(mark)) {
      std::fprintf(stderr, "[bench_host_graph] run failed\n");
      return 1;
    }
    engine_ms.push_back(norva_bench::ms_since(t0));
  }

  const auto* ours = static_cast<const float*>(result.data);
  double max_diff = 0.0, max_ref = 0.0;
  size_t non_finite = 0;
  for (size_t i = 0; i < ref_count; ++i) {
    non_finite += std::isfinite(ours[i]) ? 0 : 1;
    max_diff = std::max(max_diff, std::fabs(static_cast<double>(ours[i]) - ref[i]));
    max_ref = std::max(max_ref, std::fabs(static_cast<double>(ref[i])));
  }
  const double g = median(engine_ms), o = median(ort_ms);
  std::printf("%s batch %d %s: graph engine %.1f ms, ONNX Runtime %.1f ms (1 thread), ratio %.2f; "
              "build+compile %.0f ms; max |diff| %.3g (max |ref| %.3g, %zu values, %zu not finite)\n",
              dir.c_str(), batch, fp16 ? "fp16" : "fp32", g, o, g / o, compile_ms, max_diff, max_ref, ref_count,
              non_finite);
  return 0;
}
