#pragma once
// Host model packages: the manifest and the exported graph of a "<name>.mlpackage" directory
// (format in coreml.hpp). Nothing outside src/apple/platform/host_coreml*.cpp includes this.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apple/exported_graph.hpp"
#include "apple/platform/coreml.hpp"

namespace norva_ocr::apple::platform::detail {

// What the host computes for an output feature from the exported graph's result.
enum class OutputCompute : int32_t { kOutput, kArgmax, kMax };

struct PackageOutput {
  OutputCompute compute = OutputCompute::kOutput;
  int64_t row_alignment = 1;
};

struct HostPackage {
  ModelDescription description;        // one input, its constraint always present
  std::vector<PackageOutput> outputs;  // parallel to description.outputs
  ExportedGraph graph;
  std::shared_ptr<const std::vector<uint8_t>> weights;
};

// Reads and checks `dir`/manifest.json and the exported graph beside it, and builds the
// graph once at its default batch size. False with `error` naming what is wrong.
bool read_host_package(const std::string& dir, HostPackage& package, std::string& error);

}  // namespace norva_ocr::apple::platform::detail
