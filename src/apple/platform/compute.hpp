#pragma once
// Platform seam: the shader library, its compute functions and their dispatch.
//
// The library is a file outside the program, loaded at run time. On Apple machines it is the
// compiled Metal library; on the host (host_compute.cpp) it is a small data file that lists
// the compute functions it provides, never code: each listed name is run by the host
// layer's own implementation of that function (host_shaders/). A dispatch is encoded on a
// command buffer like any other work and runs when the buffer runs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apple/platform/command_queue.hpp"
#include "apple/platform/device.hpp"
#include "apple/platform/texture.hpp"

namespace norva_ocr::apple::platform {

// A compute function of a library, made by `Library::function`.
class Function {
 public:
  struct Impl;

  explicit Function(std::unique_ptr<Impl> impl);
  ~Function();
  Function(const Function&) = delete;
  Function& operator=(const Function&) = delete;

  const std::string& name() const;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class Library {
 public:
  struct Impl;

  // Null with `error` set when the file cannot be read or is not a shader library.
  static std::shared_ptr<Library> load(Device& device, const std::string& path,
                                       std::string& error);

  explicit Library(std::unique_ptr<Impl> impl);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  const std::vector<std::string>& function_names() const;
  // Null when the library does not provide `name`.
  std::shared_ptr<Function> function(const std::string& name) const;

 private:
  std::unique_ptr<Impl> impl_;
};

class ComputePipelineState {
 public:
  struct Impl;

  // Null with `error` set when the function cannot be made into a pipeline.
  static std::shared_ptr<ComputePipelineState> create(Device& device, const Function& function,
                                                      std::string& error);

  explicit ComputePipelineState(std::unique_ptr<Impl> impl);
  ~ComputePipelineState();
  ComputePipelineState(const ComputePipelineState&) = delete;
  ComputePipelineState& operator=(const ComputePipelineState&) = delete;

  const std::string& function_name() const;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

using PipelineRef = std::shared_ptr<ComputePipelineState>;

struct Size3 {
  uint64_t x = 1;
  uint64_t y = 1;
  uint64_t z = 1;
};

// One compute pass on a command buffer. Binding indices, bytes lengths and threadgroup sizes
// outside the limits below, a buffer offset past the buffer's end, and any call after
// `end_encoding` throw (std::out_of_range, std::invalid_argument, std::logic_error).
class ComputeEncoder {
 public:
  struct Impl;

  static constexpr uint32_t kMaxTextures = 8;
  static constexpr uint32_t kMaxBuffers = 16;          // buffers and bytes share the indices
  static constexpr size_t kMaxBytesLength = 4096;      // inline parameter records
  static constexpr uint64_t kMaxThreadsPerGroup = 1024;

  explicit ComputeEncoder(CommandBuffer& command_buffer);
  ~ComputeEncoder();
  ComputeEncoder(const ComputeEncoder&) = delete;
  ComputeEncoder& operator=(const ComputeEncoder&) = delete;

  void set_pipeline(PipelineRef pipeline);
  void set_texture(TextureRef texture, uint32_t index);
  void set_buffer(BufferRef buffer, size_t offset, uint32_t index);
  // The bytes are copied when set.
  void set_bytes(const void* bytes, size_t length, uint32_t index);
  // Runs the pipeline's function once per thread of `grid`; the bindings are those set so far.
  void dispatch_threads(Size3 grid, Size3 threadgroup);
  void end_encoding();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace norva_ocr::apple::platform
