/*
 * Loads an exported model directory: graph.json, parsed with nlohmann::json into input and output
 * names, an input shape, initializers and nodes; and weights.bin, read whole into a shared byte
 * vector. A Reader wraps each keyed read, checking the JSON type and writing one message into the
 * caller's error string that names the key and where it sits. load_export checks that both files
 * are usable and parses the graph. It then compares the furthest byte the initializers reach with
 * the weights file's size, and only then allocates and reads. The outputs are assigned only on
 * success, and each failure maps to a load status.
 */
#include "apple/exported_graph.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <new>
#include <iterator>

#include "io/regular_file.hpp"

namespace norva_ocr::apple {

namespace {

using nlohmann::json;

// Reads of one key with its JSON type checked; a failure names the key and where it is.
class Reader {
 public:
  // The Reader writes into the caller's error string; parsing stops at the first failed read, so
  // the message left describes that failure.
  explicit Reader(std::string& error) : error_(error) {}

  bool string_at(const json& object, const char* key, const std::string& where, std::string& out,
                 bool required) {
    const auto it = object.find(key);
    // An absent optional key returns true and leaves out untouched; the short-circuit writes a
    // message only when the key is required.
    if (it == object.end()) return !required || missing(key, where);
    if (!it->is_string()) return wrong(key, where, "a string");
    out = it->get<std::string>();
    return true;
  }

  bool unsigned_at(const json& object, const char* key, const std::string& where, uint64_t& out) {
    const auto it = object.find(key);
    if (it == object.end()) return missing(key, where);
    // nlohmann stores non-negative integer literals as unsigned, so 5 passes while -5 and 5.0
    // fail.
    if (!it->is_number_unsigned()) return wrong(key, where, "an unsigned integer");
    out = it->get<uint64_t>();
    return true;
  }

  bool integers_at(const json& object, const char* key, const std::string& where, std::vector<int64_t>& out,
                   bool required) {
    const auto it = object.find(key);
    if (it == object.end()) return !required || missing(key, where);
    if (!it->is_array()) return wrong(key, where, "an array of integers");
    // Cleared so that a preset value is replaced rather than appended to.
    out.clear();
    for (const json& v : *it) {
      if (!v.is_number_integer()) return wrong(key, where, "an array of integers");
      // Values above INT64_MAX are held as unsigned and would not fit in int64_t, so
      // 9223372036854775808 is rejected.
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return wrong(key, where, "an array of 64-bit integers");
      out.push_back(v.get<int64_t>());
    }
    return true;
  }

  bool strings_at(const json& object, const char* key, const std::string& where, std::vector<std::string>& out) {
    const auto it = object.find(key);
    // A missing "in" or "out" leaves the list empty.
    if (it == object.end()) return true;
    if (!it->is_array()) return wrong(key, where, "an array of strings");
    for (const json& v : *it) {
      if (!v.is_string()) return wrong(key, where, "an array of strings");
      out.push_back(v.get<std::string>());
    }
    return true;
  }

  // Attribute values are numbers, strings or arrays of numbers; the builder checks the
  // kind each operator expects.
  bool attributes_at(const json& object, const std::string& where, json& out) {
    const auto it = object.find("attr");
    // A null "attr" counts as absent and leaves the attributes at their default.
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_object()) return wrong("attr", where, "an object");
    for (const auto& [name, value] : it->items()) {
      bool ok = value.is_number() || value.is_string() || value.is_array();
      // Every element of an array must be a number, and an empty array passes: [1, 2.5] is
      // accepted, [1, "a"] fails naming "attr.<name>".
      if (value.is_array())
        for (const json& v : value) ok = ok && v.is_number();
      if (!ok) return wrong(("attr." + name).c_str(), where, "a number, a string or an array of numbers");
    }
    out = *it;
    return true;
  }

  bool fail(const std::string& message) {
    error_ = message;
    return false;
  }

 private:
  bool missing(const char* key, const std::string& where) { return fail(where + ": missing \"" + key + "\""); }
  bool wrong(const char* key, const std::string& where, const char* expected) {
    return fail(where + ": \"" + key + "\" must be " + expected);
  }
  std::string& error_;
};

bool parse_initializers(const json& root, Reader& reader, std::vector<ExportedInitializer>& out) {
  const auto it = root.find("initializers");
  if (it == root.end()) return true;
  if (!it->is_array()) return reader.fail("graph.json: \"initializers\" must be an array of objects");
  for (size_t i = 0; i < it->size(); ++i) {
    const json& entry = (*it)[i];
    // Messages carry the index, e.g. "graph.json initializer 3: missing \"name\"".
    const std::string where = "graph.json initializer " + std::to_string(i);
    if (!entry.is_object()) return reader.fail(where + ": must be an object");
    ExportedInitializer init;
    // The order of checks decides which message is reported, and an initializer is kept only when
    // all four pass.
    if (!reader.string_at(entry, "name", where, init.name, true) ||
        !reader.unsigned_at(entry, "offset", where, init.offset) ||
        !reader.unsigned_at(entry, "nbytes", where, init.nbytes) ||
        !reader.integers_at(entry, "shape", where, init.shape, true))
      return false;
    out.push_back(std::move(init));
  }
  return true;
}

bool parse_nodes(const json& root, Reader& reader, std::vector<ExportedNode>& out) {
  const auto it = root.find("nodes");
  if (it == root.end()) return true;
  if (!it->is_array()) return reader.fail("graph.json: \"nodes\" must be an array of objects");
  for (size_t i = 0; i < it->size(); ++i) {
    const json& entry = (*it)[i];
    const std::string where = "graph.json node " + std::to_string(i);
    if (!entry.is_object()) return reader.fail(where + ": must be an object");
    ExportedNode node;
    if (!reader.string_at(entry, "op", where, node.op, true) ||
        !reader.strings_at(entry, "in", where, node.inputs) ||
        !reader.strings_at(entry, "out", where, node.outputs) ||
        !reader.attributes_at(entry, where, node.attributes))
      return false;
    out.push_back(std::move(node));
  }
  return true;
}

// The status of an export file that cannot be used: absent, or there but unusable (`error`
// then names it and says why).
ExportLoadStatus file_status(const std::string& path, const std::string& problem, std::string& error) {
  // Only an unusable file, not an absent one, fills error.
  if (io::is_missing(problem)) return ExportLoadStatus::kMissingFiles;
  error = path + ": " + problem;
  return ExportLoadStatus::kUnusableFile;
}

// The bytes of weights.bin the initializers reach: the largest offset + nbytes.
bool weights_extent(const ExportedGraph& graph, uint64_t& extent, std::string& error) {
  extent = 0;
  for (const ExportedInitializer& init : graph.initializers) {
    uint64_t end = 0;
    // Example: initializers (offset 0, nbytes 100) and (100, 50) give extent 150; offset 2^64-1
    // with nbytes 1 fails as overflow.
    if (__builtin_add_overflow(init.offset, init.nbytes, &end)) {
      error = "graph.json initializer '" + init.name + "': offset " + std::to_string(init.offset) + " + nbytes " +
              std::to_string(init.nbytes) + " overflows";
      return false;
    }
    extent = std::max(extent, end);
  }
  return true;
}

// The whole stream, read once into a buffer of its final size.
bool read_exactly(std::ifstream& in, uint64_t size, std::vector<uint8_t>& out) {
  // resize can throw std::bad_alloc, which load_export catches.
  out.resize(static_cast<size_t>(size));
  // The stream was opened at its end to measure its size, so it is rewound before reading.
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
  // A file that shrank after its size was taken gives a short read and false.
  return static_cast<uint64_t>(in.gcount()) == size;
}

}  // namespace

bool parse_exported_graph(std::string_view text, ExportedGraph& graph, std::string& error) {
  json root;
  try {
    root = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    error = std::string("graph.json: ") + e.what();
    return false;
  }
  Reader reader(error);
  if (!root.is_object()) return reader.fail("graph.json: the top level must be an object");
  // Parsed into a local, so graph is untouched on failure.
  ExportedGraph parsed;
  if (!reader.string_at(root, "input", "graph.json", parsed.input, true) ||
      !reader.string_at(root, "output", "graph.json", parsed.output, true) ||
      !reader.integers_at(root, "input_shape", "graph.json", parsed.input_shape, true) ||
      !parse_initializers(root, reader, parsed.initializers) || !parse_nodes(root, reader, parsed.nodes))
    return false;
  graph = std::move(parsed);
  return true;
}

ExportLoadStatus load_export(const std::string& dir, ExportedGraph& graph,
                             std::shared_ptr<const std::vector<uint8_t>>& weights, std::string& error) {
  const std::string graph_path = dir + "/graph.json";
  const std::string weights_path = dir + "/weights.bin";
  std::string text;
  std::string problem;
  if (!io::read_regular_file(graph_path, io::kAnySize, text, problem)) return file_status(graph_path, problem, error);
  // A directory or other non-regular path at weights.bin is reported through file_status before
  // any open.
  problem = io::regular_file_problem(weights_path);
  if (!problem.empty()) return file_status(weights_path, problem, error);
  // Opening at the end (ate) lets tellg give the size without reading.
  std::ifstream blob(weights_path, std::ios::binary | std::ios::ate);
  if (!blob) return ExportLoadStatus::kMissingFiles;
  ExportedGraph parsed;
  if (!parse_exported_graph(text, parsed, error)) return ExportLoadStatus::kParseFailed;
  // Sizes are settled before anything is allocated, so a file of the wrong size costs nothing.
  uint64_t extent = 0;
  if (!weights_extent(parsed, extent, error)) return ExportLoadStatus::kWeightsMismatch;
  // tellg returns -1 when the position cannot be had.
  const std::streamoff end = blob.tellg();
  if (end < 0) return ExportLoadStatus::kMissingFiles;
  const uint64_t size = static_cast<uint64_t>(end);
  // Example: with extent 150, size 140 fails with "holds 140 bytes but its initializers reach
  // 150", while sizes from 150 to 150 + kMaxWeightsSlack pass.
  if (size < extent || size - extent > kMaxWeightsSlack) {
    error = "weights.bin holds " + std::to_string(size) + " bytes but its initializers reach " +
            std::to_string(extent) + (size < extent ? "" : " (at most " + std::to_string(kMaxWeightsSlack) +
                                                              " bytes may follow the last one)");
    return ExportLoadStatus::kWeightsMismatch;
  }
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  // The one large allocation of a load: memory the process cannot get fails the load as a file
  // it cannot read does, instead of leaving as an exception.
  try {
    if (!read_exactly(blob, size, *bytes)) return ExportLoadStatus::kMissingFiles;
  } catch (const std::bad_alloc&) {
    error = weights_path + ": no memory for its " + std::to_string(size) + " bytes";
    return ExportLoadStatus::kUnusableFile;
  }
  // The outputs are assigned only here, after every check and the read succeeded.
  graph = std::move(parsed);
  weights = std::move(bytes);
  return ExportLoadStatus::kOk;
}

}  // namespace norva_ocr::apple
