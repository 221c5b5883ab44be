#pragma once
// Exported graphs: a directory holding "graph.json" (a small feed-forward network in ONNX
// operator vocabulary) and "weights.bin" (the float32 constant data it locates by offset).
// Parsing checks every key's JSON type; loading holds weights.bin's size to what the
// initializers reach; offsets, lengths and shapes are checked against the weights when a graph
// is built (graph_builder.hpp).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace norva_ocr::apple {

struct ExportedInitializer {
  std::string name;
  uint64_t offset = 0;  // bytes into weights.bin
  uint64_t nbytes = 0;
  std::vector<int64_t> shape;  // empty: a scalar, built as [1]
};

struct ExportedNode {
  std::string op;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;  // only the first is produced
  nlohmann::json attributes = nlohmann::json::object();
};

struct ExportedGraph {
  std::string input;
  std::string output;
  std::vector<int64_t> input_shape;  // batch first
  std::vector<ExportedInitializer> initializers;
  std::vector<ExportedNode> nodes;
};

// Parses graph.json. False with `error` set when the text is not JSON, is not an object, or a
// key has the wrong JSON type ("input", "output" and "input_shape" are required; absent
// "initializers", "nodes" and "attr" are empty). Never throws for malformed text.
bool parse_exported_graph(std::string_view text, ExportedGraph& graph, std::string& error);

// Bytes weights.bin may hold beyond the end of its last initializer. An exporter may pad the
// file up to a page boundary (64 KiB is the largest page size in use), but nothing past the
// last initializer is ever read: a file longer than that belongs to another graph.
inline constexpr uint64_t kMaxWeightsSlack = uint64_t{64} << 10;

enum class ExportLoadStatus { kOk, kMissingFiles, kUnusableFile, kParseFailed, kWeightsMismatch };

// Reads dir/graph.json, then dir/weights.bin once, straight into `weights`. kMissingFiles when
// either is not there, kUnusableFile (with `error` naming the file and why) when either is not
// a regular file or cannot be read (or, for weights.bin, held in memory): both are checked
// before they are opened, since a named pipe would block the load for good; kParseFailed (with `error`) when graph.json does not parse,
// kWeightsMismatch (with `error` giving both sizes) when weights.bin is shorter than its
// initializers reach or longer than that by more than kMaxWeightsSlack; nothing is read then.
ExportLoadStatus load_export(const std::string& dir, ExportedGraph& graph,
                             std::shared_ptr<const std::vector<uint8_t>>& weights, std::string& error);

}  // namespace norva_ocr::apple
