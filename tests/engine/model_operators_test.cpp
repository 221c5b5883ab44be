#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>

#include "engine/model_operators.hpp"

namespace norva_ocr::engine {
namespace {

std::string varint(uint64_t v) {
  std::string out;
  do {
    out += static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
    v >>= 7;
  } while (v != 0);
  return out;
}

// A length-delimited field (wire type 2).
std::string field(uint64_t number, const std::string& payload) {
  return varint(number << 3 | 2) + varint(payload.size()) + payload;
}

std::string node(const std::string& op_type) { return field(1, "in") + field(2, "out") + field(4, op_type); }

// ir_version (a varint), an opset, then a graph with these nodes and a float initializer.
std::string model(std::initializer_list<const char*> ops) {
  std::string graph;
  for (const char* op : ops) graph += field(1, node(op));
  graph += field(5, std::string(64, '\x01'));                       // initializer
  graph += varint(99 << 3 | 5) + "abcd" + varint(98 << 3 | 1) + "abcdefgh";  // fixed32, fixed64
  return varint(1 << 3 | 0) + varint(8) + field(8, field(2, varint(13))) + field(7, graph);
}

TEST(ModelOperators, FindsAnOperatorOfTheMainGraph) {
  const std::string quantized = model({"QuantizeLinear", "DequantizeLinear", "Conv"});
  const std::string plain = model({"Conv", "Relu"});
  EXPECT_EQ(detail::serialized_model_has_operator(quantized, "DequantizeLinear"), true);
  EXPECT_EQ(detail::serialized_model_has_operator(plain, "DequantizeLinear"), false);
  // A name elsewhere (a tensor called so) is no operator.
  const std::string named = varint(1 << 3 | 0) + varint(8) + field(7, field(1, field(1, "DequantizeLinear") + field(4, "Conv")));
  EXPECT_EQ(detail::serialized_model_has_operator(named, "DequantizeLinear"), false);
}

TEST(ModelOperators, MalformedBytesAreNoModel) {
  const std::string good = model({"DequantizeLinear"});
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"no graph", varint(1 << 3 | 0) + varint(8)},
      {"text", "this is not a model at all"},
      {"truncated", good.substr(0, good.size() - 3)},
      {"length past the end", varint(7 << 3 | 2) + varint(1000) + "x"},
      {"endless varint", std::string(12, '\xff')},
      {"group wire type", varint(7 << 3 | 3)},
      {"bad node", field(7, field(1, varint(4 << 3 | 2) + varint(50)))},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::serialized_model_has_operator(c.bytes, "DequantizeLinear"), std::nullopt) << c.what;
}

// Every cut and a run of seeded byte flips of a valid model: the scan answers or says
// malformed, and never reads past the bytes (the sanitizer build checks that).
TEST(ModelOperators, CutsAndFlippedBytesStayInBounds) {
  const std::string good = model({"QuantizeLinear", "DequantizeLinear"});
  for (size_t n = 0; n < good.size(); ++n) {
    const std::string cut = good.substr(0, n);
    const auto answer = detail::serialized_model_has_operator(cut, "DequantizeLinear");
    EXPECT_NE(answer, std::optional<bool>(true)) << "cut at " << n;  // the node comes last
  }
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes = good;
    for (int flips = 0; flips < 3; ++flips)
      bytes[random() % bytes.size()] = static_cast<char>(random() & 0xff);
    (void)detail::serialized_model_has_operator(bytes, "DequantizeLinear");
  }
}

TEST(ModelOperators, ReadsAFileAndSaysWhenItCannot) {
  const std::string path = ::testing::TempDir() + "/model_operators_test.onnx";
  {
    std::ofstream out(path, std::ios::binary);
    out << model({"DequantizeLinear"});
  }
  EXPECT_EQ(model_has_operator(path, "DequantizeLinear"), true);
  EXPECT_EQ(model_has_operator(path + ".missing", "DequantizeLinear"), std::nullopt);
  EXPECT_EQ(model_has_operator(::testing::TempDir(), "DequantizeLinear"), std::nullopt);  // a folder
  const std::string fifo = ::testing::TempDir() + "/model_operators_test.fifo";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(model_has_operator(fifo, "DequantizeLinear"), std::nullopt);  // not opened: it would wait
  ::unlink(fifo.c_str());
}

}  // namespace
}  // namespace norva_ocr::engine
