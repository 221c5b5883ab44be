// Cost of refusing a hostile export: one Unsqueeze that lifts a [1,4] input to a high rank,
// then a long chain of Relu nodes on it. Writes the export, then loads it and builds it
// at batch 1 onto a host graph as an engine would (checks, then the graph, then compile).
// Prints the outcome (the refusal message or "built"), the wall time and the peak RSS of the
// process.
//   bench_graph_refusal OUT_DIR [rank=40004] [relu_nodes=4000]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "apple/exported_graph.hpp"
#include "apple/graph_builder.hpp"
#include "apple/platform/graph.hpp"
#include "bench/bench_util.hpp"

using namespace norva_ocr::apple;

namespace {

void write_export(const std::string& dir, long rank, long relu_nodes) {
  std::filesystem::create_directories(dir);
  std::string json = R"({"input":"x","output":"r)" + std::to_string(relu_nodes - 1) +
                     R"(","input_shape":[1,4],"initializers":[],"nodes":[{"op":"Unsqueeze","in":["x"],"out":["u"],"attr":{"axes":[)";
  for (long a = 0; a < rank - 2; ++a) json += (a > 0 ? "," : "") + std::to_string(a);
  json += "]}}";
  for (long i = 0; i < relu_nodes; ++i)
    json += R"(,{"op":"Relu","in":[")" + (i == 0 ? std::string("u") : "r" + std::to_string(i - 1)) +
            R"("],"out":["r)" + std::to_string(i) + R"("]})";
  json += "]}";
  std::ofstream(dir + "/graph.json") << json;
  std::ofstream(dir + "/weights.bin");
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR [rank] [relu_nodes]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const long rank = argc > 2 ? std::atol(argv[2]) : 40004;
  const long relu_nodes = argc > 3 ? std::atol(argv[3]) : 4000;
  write_export(dir, rank, relu_nodes);
  const long rss_before = peak_rss_kib();

  const auto t0 = norva_bench::Clock::now();
  ExportedGraph description;
  std::shared_ptr<const std::vector<uint8_t>> weights;
  std::string outcome = "built";
  if (load_export(dir, description, weights, outcome) != ExportLoadStatus::kOk) {
    outcome = "load failed: " + outcome;
  } else {
    try {
      platform::Graph graph;
      const BuiltGraph built =
          build_mps_graph(graph, description, {weights->data(), weights->size()}, 1, false);
      graph.compile({{built.input, built.input_shape}}, {built.output});
    } catch (const std::exception& e) {
      outcome = e.what();
    }
  }
  const double ms = norva_bench::ms_since(t0);
  std::printf("graph.json %lld bytes, rank %ld, %ld Relu nodes: %s\n",
              static_cast<long long>(std::filesystem::file_size(dir + "/graph.json")), rank, relu_nodes,
              outcome.substr(0, 160).c_str());
  std::printf("time %.1f ms, peak RSS %.1f MiB (%.1f MiB before loading)\n", ms, peak_rss_kib() / 1024.0,
              rss_before / 1024.0);
  return 0;
}
