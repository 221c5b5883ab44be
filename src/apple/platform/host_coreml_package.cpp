// Host model packages: reading and checking manifest.json and the exported graph beside it.

#include "apple/platform/host_coreml_package.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "apple/graph_builder.hpp"
#include "apple/platform/graph.hpp"
#include "io/regular_file.hpp"

namespace norva_ocr::apple::platform::detail {

namespace {

using nlohmann::json;

constexpr const char* kFormat = "norva-host-mlpackage";
constexpr int64_t kMaxRowAlignment = 4096;

// Parses one manifest; the first failure is kept in `error` and everything after it is skipped.
class ManifestReader {
 public:
  // Holds a reference to the caller's error string and must not outlive it. Each method returns
  // false right after fail, and callers stop there.
  explicit ManifestReader(std::string& error) : error_(error) {}

  bool fail(const std::string& message) {
    error_ = "manifest.json: " + message;
    return false;
  }

  bool string_of(const json& object, const char* key, const std::string& where, std::string& out) {
    const auto it = object.find(key);
    // A key that is missing, not a string, or empty fails alike.
    if (it == object.end() || !it->is_string() || it->get<std::string>().empty())
      return fail(where + ": \"" + key + "\" must be a non-empty string");
    out = it->get<std::string>();
    return true;
  }

  bool type_of(const json& object, const std::string& where, ArrayType& out) {
    std::string name;
    if (!string_of(object, "type", where, name)) return false;
    for (ArrayType t : {ArrayType::kFloat32, ArrayType::kFloat16, ArrayType::kFloat64, ArrayType::kInt32})
      if (name == array_type_name(t)) {
        out = t;
        return true;
      }
    return fail(where + ": unknown type \"" + name + "\" (float32, float16, float64 or int32)");
  }

  // A rank-4 shape of positive dimensions.
  bool shape_of(const json& value, const std::string& where, std::vector<int64_t>& out) {
    // Collection stops at the first bad dimension, and the size comparison then reports it. For
    // [1,3,32,0], the 0 ends the loop with 3 dimensions, so the shape fails. Each dimension must
    // be from 1 to 2^20.
    out.clear();
    if (value.is_array())
      for (const json& d : value) {
        if (!d.is_number_integer() || d.get<int64_t>() < 1 || d.get<int64_t>() > (int64_t{1} << 20)) break;
        out.push_back(d.get<int64_t>());
      }
    if (!value.is_array() || out.size() != value.size() || out.size() != 4)
      return fail(where + ": a shape must be 4 positive integers");
    return true;
  }

  bool input(const json& entry, FeatureDescription& out) {
    const std::string where = "input";
    if (!entry.is_object()) return fail("\"inputs\" must hold objects");
    MultiArrayConstraint c;
    if (!string_of(entry, "name", where, out.name) || !type_of(entry, where, c.type)) return false;
    // Only float32 inputs pass, which matches what Model::check_input accepts.
    if (c.type != ArrayType::kFloat32) return fail("input '" + out.name + "' must be float32");
    const auto shape = entry.find("shape");
    if (shape == entry.end() || !shape_of(*shape, "input '" + out.name + "'", c.shape)) return false;
    if (const auto shapes = entry.find("enumerated_shapes"); shapes != entry.end()) {
      if (!shapes->is_array()) return fail("\"enumerated_shapes\" must be an array of shapes");
      for (const json& s : *shapes) {
        std::vector<int64_t> one;
        if (!shape_of(s, "enumerated shape", one)) return false;
        // Every dimension after the batch must equal the default's. With default [1,3,32,128],
        // [8,3,32,128] passes and [8,3,32,64] fails.
        if (!std::equal(one.begin() + 1, one.end(), c.shape.begin() + 1))
          return fail("enumerated shape differs from the default shape beyond the batch");
        c.enumerated_shapes.push_back(std::move(one));
      }
      bool has_default = false;
      for (const auto& s : c.enumerated_shapes) has_default = has_default || s == c.shape;
      // An empty "enumerated_shapes" array is allowed; a non-empty one must include the default
      // shape.
      if (!c.enumerated_shapes.empty() && !has_default)
        return fail("the default shape is not one of the enumerated shapes");
    }
    out.multi_array = std::move(c);
    return true;
  }

  bool output(const json& entry, FeatureDescription& out, PackageOutput& plan) {
    if (!entry.is_object()) return fail("\"outputs\" must hold objects");
    MultiArrayConstraint c;
    if (!string_of(entry, "name", "output", out.name) || !type_of(entry, "output '" + out.name + "'", c.type))
      return false;
    std::string compute;
    if (!string_of(entry, "compute", "output '" + out.name + "'", compute)) return false;
    if (compute == "output") plan.compute = OutputCompute::kOutput;
    else if (compute == "argmax") plan.compute = OutputCompute::kArgmax;
    else if (compute == "max") plan.compute = OutputCompute::kMax;
    else return fail("output '" + out.name + "': unknown compute \"" + compute + "\" (output, argmax or max)");
    // Optional. When absent, plan.row_alignment keeps PackageOutput's default.
    if (const auto a = entry.find("row_alignment"); a != entry.end()) {
      if (!a->is_number_integer() || a->get<int64_t>() < 1 || a->get<int64_t>() > kMaxRowAlignment)
        return fail("output '" + out.name + "': \"row_alignment\" must be an integer from 1 to 4096");
      plan.row_alignment = a->get<int64_t>();
    }
    // For outputs, only the element type is read from the manifest. Model::predict takes the shape
    // from the compiled target.
    out.multi_array = std::move(c);
    return true;
  }

  bool metadata(const json& entry, std::map<std::string, std::string>& creator_defined) {
    if (!entry.is_object()) return fail("\"metadata\" must be an object");
    const auto defined = entry.find("creator_defined");
    if (defined == entry.end()) return true;
    if (!defined->is_object()) return fail("\"creator_defined\" must be an object of strings");
    for (const auto& [key, value] : defined->items()) {
      if (!value.is_string()) return fail("creator-defined metadata '" + key + "' must be a string");
      creator_defined[key] = value.get<std::string>();
    }
    return true;
  }

 private:
  std::string& error_;
};

bool parse_manifest(const std::string& text, HostPackage& package, std::string& error) {
  json root;
  try {
    // Syntax errors throw, and they are turned into a prefixed message.
    root = json::parse(text);
  } catch (const json::exception& e) {
    error = std::string("manifest.json: ") + e.what();
    return false;
  }
  ManifestReader reader(error);
  if (!root.is_object()) return reader.fail("the top level must be an object");
  const auto format = root.find("format");
  const auto version = root.find("version");
  if (format == root.end() || *format != kFormat || version == root.end() || *version != 1)
    return reader.fail(std::string("not a host model package (\"format\": \"") + kFormat + "\", \"version\": 1)");
  const auto inputs = root.find("inputs");
  if (inputs == root.end() || !inputs->is_array() || inputs->size() != 1)
    return reader.fail("\"inputs\" must hold exactly one input (an exported graph has one)");
  const auto outputs = root.find("outputs");
  if (outputs == root.end() || !outputs->is_array() || outputs->empty())
    return reader.fail("\"outputs\" must hold at least one output");
  FeatureDescription in;
  if (!reader.input((*inputs)[0], in)) return false;
  package.description.inputs = {std::move(in)};
  // The input and the outputs share one namespace, so an output named like the input is also
  // refused.
  std::set<std::string> names = {package.description.inputs[0].name};
  for (const json& entry : *outputs) {
    FeatureDescription out;
    PackageOutput plan;
    if (!reader.output(entry, out, plan)) return false;
    if (!names.insert(out.name).second) return reader.fail("feature name '" + out.name + "' used twice");
    package.description.outputs.push_back(std::move(out));
    package.outputs.push_back(plan);
  }
  if (const auto metadata = root.find("metadata"); metadata != root.end())
    return reader.metadata(*metadata, package.description.creator_defined);
  return true;
}

// Expects at least 4 dimensions. For example, [1,3,32,128] gives "3x32x128".
std::string chw_text(const std::vector<int64_t>& s) {
  return std::to_string(s[1]) + "x" + std::to_string(s[2]) + "x" + std::to_string(s[3]);
}

}  // namespace

bool read_host_package(const std::string& dir, HostPackage& package, std::string& error) {
  std::string manifest;
  std::string problem;
  if (!io::read_regular_file(dir + "/manifest.json", io::kAnySize, manifest, problem)) {
    // A missing file gets its own message; any other read failure passes the reader's reason on.
    error = io::is_missing(problem) ? "no manifest.json in the package" : "manifest.json: " + problem;
    return false;
  }
  // Everything is parsed into a local package, so the caller's package changes only when every
  // check passes.
  HostPackage parsed;
  if (!parse_manifest(manifest, parsed, error)) return false;
  switch (load_export(dir, parsed.graph, parsed.weights, error)) {
    case ExportLoadStatus::kOk: break;
    case ExportLoadStatus::kMissingFiles: error = "graph.json or weights.bin missing from the package"; return false;
    case ExportLoadStatus::kUnusableFile:
    case ExportLoadStatus::kParseFailed:
    // For these statuses this function adds no message of its own.
    case ExportLoadStatus::kWeightsMismatch: return false;
  }
  const std::vector<int64_t>& shape = parsed.description.inputs[0].multi_array->shape;
  // The graph must take a rank-4 input whose channels, height and width match the manifest. Only
  // the batch may differ, since Model builds one graph per batch.
  if (parsed.graph.input_shape.size() != 4 ||
      !std::equal(shape.begin() + 1, shape.end(), parsed.graph.input_shape.begin() + 1)) {
    error = "the input's channels x height x width " + chw_text(shape) + " are not the exported graph's";
    return false;
  }
  // A trial build, so that a graph the builder refuses fails here and not at the first
  // prediction.
  try {
    Graph graph;
    // The trial uses the default shape's batch.
    build_mps_graph(graph, parsed.graph, WeightsView{parsed.weights->data(), parsed.weights->size()},
                    static_cast<int32_t>(shape[0]), false);
  } catch (const std::exception& e) {
    error = std::string("the exported graph does not build: ") + e.what();
    return false;
  }
  package = std::move(parsed);
  return true;
}

}  // namespace norva_ocr::apple::platform::detail
