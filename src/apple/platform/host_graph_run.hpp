#pragma once
// Host layer only: running a compiled executable on the calling thread over plain memory.
// Graph runs encoded on a command buffer (Executable::encode) and the host model packages'
// predictions both come here; nothing outside src/apple/platform/host_* includes this.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "apple/platform/graph.hpp"

namespace norva_ocr::apple::platform::detail {

// Memory bound to a feed or a result: `bytes` must hold the compiled shape. Every host value
// is held as four-byte elements (float16 values as float32 rounded to half precision).
struct HostTensorData {
  void* data = nullptr;
  size_t bytes = 0;
  DataType dtype = DataType::kFloat32;
  std::vector<int64_t> shape;
};

// The bindings against the compiled feeds and targets; false with `error` on any mismatch.
bool check_bindings(const Executable& executable, const std::vector<HostTensorData>& feeds,
                    const std::vector<HostTensorData>& results, std::string& error);

// Checks the bindings, then computes; false with `error` set when a binding does not fit or
// working memory cannot be had. Never throws.
bool run_on_host(const Executable& executable, const std::vector<HostTensorData>& feeds,
                 const std::vector<HostTensorData>& results, std::string& error);

}  // namespace norva_ocr::apple::platform::detail
