// Host graph: runs encoded on a command buffer. The run is host work on the buffer, so it
// executes on the worker of the queue the buffer is committed to, in encode order.

#include <stdexcept>
#include <string>
#include <utility>

#include "apple/platform/graph.hpp"
#include "apple/platform/host_command_buffer.hpp"
#include "apple/platform/host_graph_kernels.hpp"
#include "apple/platform/host_graph_run.hpp"

namespace norva_ocr::apple::platform {

namespace {

// Host values are four-byte elements; a float16 binding would need converting both ways,
// which no caller asks for.
bool host_view(const char* what, size_t i, const TensorData& t, detail::HostTensorData& out,
               std::string& error) {
  const std::string which = std::string(what) + " " + std::to_string(i);
  if (t.dtype == DataType::kFloat16) {
    error = which + " is float16: the host graph binds float32 and int32 tensors only";
    return false;
  }
  // The device binds whole buffers only; a host layer that took a sub-range would pass what
  // the device refuses.
  if (t.offset != 0) {
    error = which + " at offset " + std::to_string(t.offset) + ": tensor data binds a whole buffer, offset 0";
    return false;
  }
  out.data = t.buffer ? t.buffer->contents() : nullptr;
  out.bytes = t.buffer ? t.buffer->length() : 0;
  out.dtype = t.dtype;
  out.shape = t.shape;
  return true;
}

bool host_views(const char* what, const std::vector<TensorData>& bound,
                std::vector<detail::HostTensorData>& out, std::string& error) {
  out.resize(bound.size());
  for (size_t i = 0; i < bound.size(); ++i)
    if (!host_view(what, i, bound[i], out[i], error)) return false;
  return true;
}

}  // namespace

void Graph::keep_alive(std::shared_ptr<const void> owner) {
  if (owner) state_->kept.push_back(std::move(owner));
}

void Executable::encode(CommandBuffer& command_buffer, const std::vector<TensorData>& feeds,
                        const std::vector<TensorData>& results) const {
  std::vector<detail::HostTensorData> in, out;
  std::string error;
  if (!host_views("feed", feeds, in, error) || !host_views("result", results, out, error) ||
      !detail::check_bindings(*this, in, out, error))
    throw std::invalid_argument(error);
  // The buffers ride along so that the memory behind the views lives until the run is done;
  // the executable holds the graph, and the graph the storage of its constants.
  encode_host_work(command_buffer, [exe = *this, feeds, results, in = std::move(in),
                                    out = std::move(out)](std::string& error) {
    return detail::run_on_host(exe, in, out, error);
  });
}

}  // namespace norva_ocr::apple::platform
