// libFuzzer harness for exported graphs: graph.json text, a NUL byte, then the weights. Any
// input must either build (and, when small, compile and run) or fail with an exception;
// never crash or read outside the weights. An input the graph checks pass must also build on
// the host graph: a refusal there is a check missing above the platform seam, where a native
// graph would stop the process, and aborts the run. Built and run by tests/fuzz/run_graph_fuzz.sh.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apple/exported_graph.hpp"
#include "apple/graph_builder.hpp"
#include "apple/platform/graph.hpp"
#include "apple/platform/host_graph_run.hpp"

using namespace norva_ocr::apple;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* split = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  if (split == nullptr || split == data) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), static_cast<size_t>(split - data));
  // The weights get their own allocation so that reads past them are caught.
  const std::vector<uint8_t> weights(split + 1, data + size);
  ExportedGraph description;
  std::string error;
  if (!parse_exported_graph(text, description, error)) return 0;
  // Half precision with the argmax head of a recognizer, full precision without.
  for (const auto& [fp16, head] : {std::pair<bool, std::optional<int64_t>>{false, std::nullopt}, {true, -1}}) {
    try {
      check_mps_graph(description, {weights.data(), weights.size()}, 2, fp16, head);
    } catch (const std::runtime_error&) {
      continue;  // a refused description: the expected outcome for most inputs
    }
    platform::Graph graph;
    BuiltGraph built;
    try {
      built = build_mps_graph(graph, description, {weights.data(), weights.size()}, 2, fp16, head);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "passed the graph checks, refused by the host graph: %s\n", e.what());
      std::abort();
    }
    try {
      if (built.input.element_count() > 4096 || built.output.element_count() > 4096 || graph.node_count() > 64) continue;
      const platform::Executable exe = graph.compile({{built.input, built.input_shape}}, {built.output});
      std::vector<float> in(static_cast<size_t>(built.input.element_count()), 0.5f);
      std::vector<float> out(static_cast<size_t>(built.output.element_count()));
      // The graph, not the queue, is under test: run on this thread.
      platform::detail::run_on_host(exe, {{in.data(), in.size() * 4, platform::DataType::kFloat32, built.input_shape}},
                                    {{out.data(), out.size() * 4, platform::DataType::kFloat32, built.output.shape()}},
                                    error);
    } catch (const std::runtime_error&) {
      // Working memory that cannot be had.
    }
  }
  return 0;
}
