#include "engine/model_operators.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace norva_ocr::engine {

namespace {

// Field numbers of the model format's messages that lead to the operator types.
constexpr uint64_t kModelGraph = 7;
constexpr uint64_t kGraphNode = 1;
constexpr uint64_t kNodeOpType = 4;

enum WireType : uint64_t { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

// Walks the fields of one message; every length is checked against what is left, so a
// truncated or hostile file ends the walk as malformed rather than reading past it.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : rest_(bytes) {}

  // The next field's number, and its bytes when it is length-delimited (other kinds are
  // skipped over and come back empty). False at the end or on malformed input.
  bool next(uint64_t& number, std::string_view& payload) {
    uint64_t key = 0;
    if (rest_.empty() || !varint(key)) return false;
    number = key >> 3;
    payload = {};
    switch (key & 7) {
      case kVarint: {
        uint64_t ignored = 0;
        return varint(ignored);
      }
      case kFixed64: return skip(8);
      case kFixed32: return skip(4);
      case kLength: {
        uint64_t size = 0;
        if (!varint(size) || size > rest_.size()) return fail();
        payload = rest_.substr(0, size);
        rest_.remove_prefix(size);
        return true;
      }
      default: return fail();  // groups are not used by the model format
    }
  }

  bool malformed() const { return malformed_; }

 private:
  bool varint(uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (rest_.empty()) return fail();
      const auto byte = static_cast<uint8_t>(rest_.front());
      rest_.remove_prefix(1);
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return fail();
  }

  bool skip(size_t size) {
    if (size > rest_.size()) return fail();
    rest_.remove_prefix(size);
    return true;
  }

  bool fail() {
    malformed_ = true;
    return false;
  }

  std::string_view rest_;
  bool malformed_ = false;
};

std::optional<bool> graph_has_operator(std::string_view graph, std::string_view op_type) {
  Fields fields(graph);
  uint64_t number = 0;
  std::string_view node;
  bool found = false;
  while (fields.next(number, node)) {
    if (number != kGraphNode || found) continue;
    Fields node_fields(node);
    uint64_t node_number = 0;
    std::string_view value;
    while (node_fields.next(node_number, value))
      if (node_number == kNodeOpType && value == op_type) found = true;
    if (node_fields.malformed()) return std::nullopt;
  }
  if (fields.malformed()) return std::nullopt;
  return found;
}

}  // namespace

namespace detail {

std::optional<bool> serialized_model_has_operator(std::string_view model, std::string_view op_type) {
  Fields fields(model);
  uint64_t number = 0;
  std::string_view graph;
  std::optional<bool> found;
  while (fields.next(number, graph)) {
    if (number != kModelGraph) continue;
    found = graph_has_operator(graph, op_type);
    if (!found) return std::nullopt;
  }
  if (fields.malformed()) return std::nullopt;
  return found;  // no graph at all: not a model
}

}  // namespace detail

std::optional<bool> model_has_operator(const std::string& path, std::string_view op_type) {
  // Only a regular file: a folder fails the read, and a FIFO would never end it.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return detail::serialized_model_has_operator(bytes, op_type);
  } catch (const std::exception&) {  // a read error on the way
    return std::nullopt;
  }
}

}  // namespace norva_ocr::engine
