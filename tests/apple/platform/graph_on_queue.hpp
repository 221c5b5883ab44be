#pragma once
// Runs a compiled executable the way the graph engine does: values copied into device
// buffers, one run encoded on a command buffer of `queue`, committed and waited for, the
// results copied back.

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "apple/platform/command_queue.hpp"
#include "apple/platform/graph.hpp"

namespace norva_test {

// Values bound to a feed or a result; no values: no buffer. The buffer holds exactly the
// values, so a vector of the wrong size binds a buffer of the wrong size.
struct Bound {
  std::vector<float>* values = nullptr;
  std::vector<int64_t> shape;
  norva_ocr::apple::platform::DataType dtype = norva_ocr::apple::platform::DataType::kFloat32;
};

// Empty on success; else what `encode` threw, or the error the command buffer ended with.
inline std::string run_on_queue(norva_ocr::apple::platform::CommandQueue& queue,
                                const norva_ocr::apple::platform::Executable& exe, const std::vector<Bound>& feeds,
                                const std::vector<Bound>& results) {
  namespace platform = norva_ocr::apple::platform;
  const auto bind = [](const std::vector<Bound>& bound) {
    std::vector<platform::TensorData> data;
    for (const Bound& b : bound) {
      platform::BufferRef buffer;
      if (b.values != nullptr && !b.values->empty()) {
        buffer = platform::Buffer::create(*platform::system_default_device(), b.values->size() * sizeof(float));
        std::memcpy(buffer->contents(), b.values->data(), buffer->length());
      }
      data.push_back({buffer, 0, b.shape, b.dtype});
    }
    return data;
  };
  const std::vector<platform::TensorData> fed = bind(feeds), out = bind(results);
  platform::CommandBufferRef cb = queue.command_buffer();
  try {
    exe.encode(*cb, fed, out);
  } catch (const std::exception& e) {
    return e.what();
  }
  cb->commit();
  if (!cb->wait_until_completed(60000)) return "the run did not complete";
  if (cb->status() != platform::CommandBufferStatus::kCompleted) return cb->error();
  for (size_t i = 0; i < results.size(); ++i)
    if (out[i].buffer)
      std::memcpy(results[i].values->data(), out[i].buffer->contents(), out[i].buffer->length());
  return {};
}

}  // namespace norva_test
