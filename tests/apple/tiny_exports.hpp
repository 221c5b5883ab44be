#pragma once
// Tiny exported graphs written by the tests themselves (graph.json + weights.bin), for the
// graph engine and the Apple stages: small enough to reason about every output value.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace norva_ocr::apple::test {

namespace fs = std::filesystem;
using nlohmann::json;

// A directory of its own under the test's temporary folder, removed with the object.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag) : dir_(tag), path_(dir_.path()) {}

  const fs::path& path() const { return path_; }
  std::string sub(const std::string& name) const { return (path_ / name).string(); }

 private:
  norva_test::TempDir dir_;
  fs::path path_;
};

// Initializers append their floats to one weights blob.
class ExportBuilder {
 public:
  ExportBuilder(std::vector<int64_t> input_shape, std::string output = "y") {
    graph_ = {{"input", "x"}, {"output", std::move(output)}, {"input_shape", std::move(input_shape)},
              {"initializers", json::array()}, {"nodes", json::array()}};
  }
  ExportBuilder& constant(const std::string& name, const std::vector<int64_t>& shape, const std::vector<float>& values) {
    graph_["initializers"].push_back({{"name", name},
                                      {"offset", weights_.size() * sizeof(float)},
                                      {"nbytes", values.size() * sizeof(float)},
                                      {"shape", shape}});
    weights_.insert(weights_.end(), values.begin(), values.end());
    return *this;
  }
  ExportBuilder& node(const std::string& op, const std::vector<std::string>& in, const std::string& out,
                      json attr = json::object()) {
    graph_["nodes"].push_back({{"op", op}, {"in", in}, {"out", {out}}, {"attr", std::move(attr)}});
    return *this;
  }
  void write(const std::string& dir) const {
    fs::create_directories(dir);
    std::ofstream(fs::path(dir) / "graph.json") << graph_.dump();
    std::ofstream bin(fs::path(dir) / "weights.bin", std::ios::binary);
    bin.write(reinterpret_cast<const char*>(weights_.data()),
              static_cast<std::streamsize>(weights_.size() * sizeof(float)));
  }

 private:
  json graph_;
  std::vector<float> weights_;
};

// y = x * 2 + 1, shaped like the input.
inline void write_affine_export(const std::string& dir, std::vector<int64_t> input_shape) {
  ExportBuilder(std::move(input_shape))
      .constant("two", {}, {2.0f})
      .constant("one", {}, {1.0f})
      .node("Mul", {"x", "two"}, "scaled")
      .node("Add", {"scaled", "one"}, "y")
      .write(dir);
}

// A DB detector in miniature: [1, 3, H, W] to a [1, 1, H, W] map that is near 1 on dark ink
// and near 0 on a white page (the three normalised channels summed, negated, squashed).
inline void write_ink_detector_export(const std::string& dir, int height, int width) {
  ExportBuilder({1, 3, height, width})
      .constant("w", {1, 3, 1, 1}, {-1.0f, -1.0f, -1.0f})
      .constant("b", {1}, {0.0f})
      .node("Conv", {"x", "w", "b"}, "logit")
      .node("Sigmoid", {"logit"}, "y")
      .write(dir);
}

// A two-class line classifier in miniature over [B, 3, H, W]: m = mean of the crop (-1 black
// to 1 white); scores = m x signs + offsets, optionally through a softmax. Signs (10, -10)
// call a dark crop class 1 with a score near 1; signs (0, 0) give the offsets exactly.
inline void write_classifier_export(const std::string& dir, float sign0, float sign1, float offset0,
                                    float offset1, bool softmax, int height = 80, int width = 160) {
  ExportBuilder b({1, 3, height, width}, softmax ? "y" : "scores");
  b.constant("signs", {1, 2}, {sign0, sign1})
      .constant("offsets", {1, 2}, {offset0, offset1})
      .node("ReduceMean", {"x"}, "m", {{"axes", {1, 2, 3}}, {"keepdims", 0}})
      .node("Unsqueeze", {"m"}, "m1", {{"axes", {1}}})
      .node("Mul", {"m1", "signs"}, "logits")
      .node("Add", {"logits", "offsets"}, "scores");
  if (softmax) b.node("Softmax", {"scores"}, "y", {{"axis", -1}});
  b.write(dir);
}

}  // namespace norva_ocr::apple::test
