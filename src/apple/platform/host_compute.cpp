// Host stand-in for the shader library, compute pipelines and compute passes: the library
// file lists function names, a pipeline binds a name to the host layer's implementation of
// it, and a dispatch is encoded on the command buffer as a closure that runs it.

#include <array>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "apple/platform/compute.hpp"
#include "apple/platform/host_command_buffer.hpp"
#include "apple/platform/host_library_file.hpp"
#include "apple/platform/host_shaders/host_shader.hpp"
#include "io/regular_file.hpp"

namespace norva_ocr::apple::platform {

struct Library::Impl {
  std::vector<std::string> names;
};

std::shared_ptr<Library> Library::load(Device&, const std::string& path, std::string& error) {
  std::string text;
  // The read is capped at detail::kMaxLibraryFileBytes. A failed read or a failed parse leaves its
  // reason in `error` and returns null, so every Library that exists holds a parsed name list.
  if (!io::read_regular_file(path, detail::kMaxLibraryFileBytes, text, error)) return nullptr;
  auto impl = std::make_unique<Impl>();
  if (!detail::parse_library_file(text, impl->names, error)) return nullptr;
  return std::make_shared<Library>(std::move(impl));
}

Library::Library(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Library::~Library() = default;

const std::vector<std::string>& Library::function_names() const { return impl_->names; }

struct Function::Impl {
  std::string name;
};

Function::Function(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Function::~Function() = default;

const std::string& Function::name() const { return impl_->name; }

// The search is linear over the names in file order. Each call builds a new Function that holds
// only the name. Whether the host layer implements that name is not checked until
// ComputePipelineState::create.
std::shared_ptr<Function> Library::function(const std::string& name) const {
  for (const std::string& n : impl_->names)
    if (n == name) return std::make_shared<Function>(std::make_unique<Function::Impl>(Function::Impl{name}));
  return nullptr;
}

struct ComputePipelineState::Impl {
  std::string name;
  detail::HostShader shader = nullptr;
};

std::shared_ptr<ComputePipelineState> ComputePipelineState::create(Device&,
                                                                   const Function& function,
                                                                   std::string& error) {
  const std::string& name = function.impl().name;
  // A null shader means the host layer has no implementation of this name. Pipeline creation
  // therefore fails here, not later at dispatch.
  detail::HostShader shader = detail::find_host_shader(name);
  if (shader == nullptr) {
    error = "the host layer has no implementation of '" + name + "'";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->name = name;
  impl->shader = shader;
  return std::make_shared<ComputePipelineState>(std::move(impl));
}

ComputePipelineState::ComputePipelineState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ComputePipelineState::~ComputePipelineState() = default;

const std::string& ComputePipelineState::function_name() const { return impl_->name; }

namespace {

// One buffer binding. It holds either a buffer plus an offset, or an inline copy of set_bytes
// data, and is_bytes says which. A slot with a null buffer and is_bytes false is skipped by run,
// so its HostDispatch entry stays at its default.
struct BufferSlot {
  BufferRef buffer;  // kept alive until the dispatch has run
  size_t offset = 0;
  std::vector<uint8_t> bytes;
  bool is_bytes = false;
};

// Everything one dispatch needs, copied at encode time as the frameworks do.
struct DispatchRecord {
  PipelineRef pipeline;
  std::array<TextureRef, ComputeEncoder::kMaxTextures> textures;
  std::array<BufferSlot, ComputeEncoder::kMaxBuffers> buffers;
  Size3 grid;
  Size3 threadgroup;

  // Turns the record into a HostDispatch. Byte slots point into the record's own copy and are
  // flagged true. Buffer slots point `offset` bytes into the buffer's contents and are flagged
  // false. Empty texture and buffer slots are left unset.
  bool run(std::string& error) {
    detail::HostDispatch d;
    for (uint32_t i = 0; i < textures.size(); ++i)
      if (textures[i]) d.textures[i] = detail::host_texture(*textures[i]);
    for (uint32_t i = 0; i < buffers.size(); ++i) {
      BufferSlot& s = buffers[i];
      if (s.is_bytes) {
        d.buffers[i] = {s.bytes.data(), s.bytes.size(), true};
      } else if (s.buffer) {
        // set_buffer refuses an offset past the buffer's length, so `length - offset` cannot wrap.
        // An offset equal to the length yields an empty view.
        d.buffers[i] = {static_cast<uint8_t*>(s.buffer->contents()) + s.offset,
                        s.buffer->length() - s.offset, false};
      }
    }
    d.grid = grid;
    d.threadgroup = threadgroup;
    if (pipeline->impl().shader(d, error)) return true;
    // The shader's message is prefixed with the function name, giving "<name>: <shader error>".
    error = pipeline->function_name() + ": " + error;
    return false;
  }
};

}  // namespace

// `current` accumulates the set_* calls and is copied into each dispatch, so bindings carry over
// to later dispatches until they are overwritten. Once `ended` is set, every encoder call throws.
struct ComputeEncoder::Impl {
  CommandBuffer* command_buffer = nullptr;
  DispatchRecord current;
  bool ended = false;

  void require_open() const {
    if (ended) throw std::logic_error("compute encoder: used after end_encoding");
  }
};

ComputeEncoder::ComputeEncoder(CommandBuffer& command_buffer) : impl_(std::make_unique<Impl>()) {
  impl_->command_buffer = &command_buffer;
}

ComputeEncoder::~ComputeEncoder() = default;

void ComputeEncoder::set_pipeline(PipelineRef pipeline) {
  impl_->require_open();
  impl_->current.pipeline = std::move(pipeline);
}

void ComputeEncoder::set_texture(TextureRef texture, uint32_t index) {
  impl_->require_open();
  if (index >= kMaxTextures) throw std::out_of_range("compute encoder: texture index");
  impl_->current.textures[index] = std::move(texture);
}

void ComputeEncoder::set_buffer(BufferRef buffer, size_t offset, uint32_t index) {
  impl_->require_open();
  if (index >= kMaxBuffers) throw std::out_of_range("compute encoder: buffer index");
  // A null buffer is accepted and clears the slot, because run skips a slot with no buffer and no
  // bytes.
  if (buffer && offset > buffer->length())
    throw std::out_of_range("compute encoder: buffer offset past the buffer's end");
  // Binding a buffer replaces any inline bytes set at this index earlier, and set_bytes likewise
  // replaces a buffer.
  impl_->current.buffers[index] = BufferSlot{std::move(buffer), offset, {}, false};
}

void ComputeEncoder::set_bytes(const void* bytes, size_t length, uint32_t index) {
  impl_->require_open();
  if (index >= kMaxBuffers) throw std::out_of_range("compute encoder: bytes index");
  if (bytes == nullptr || length == 0 || length > kMaxBytesLength)
    throw std::invalid_argument("compute encoder: bytes must be 1 to 4096 bytes");
  const auto* p = static_cast<const uint8_t*>(bytes);
  // The bytes are copied now, so the caller may reuse its memory as soon as this returns.
  impl_->current.buffers[index] = BufferSlot{nullptr, 0, std::vector<uint8_t>(p, p + length), true};
}

void ComputeEncoder::dispatch_threads(Size3 grid, Size3 threadgroup) {
  impl_->require_open();
  if (!impl_->current.pipeline)
    throw std::logic_error("compute encoder: dispatch without a pipeline");
  const Size3& g = threadgroup;
  // Each dimension must be nonzero and within kMaxThreadsPerGroup, and so must the product. With a
  // limit of 1024, 32x32x1 passes and 32x32x2 (2048) is refused. The grid itself is not checked.
  if (g.x == 0 || g.y == 0 || g.z == 0 || g.x > kMaxThreadsPerGroup ||
      g.y > kMaxThreadsPerGroup || g.z > kMaxThreadsPerGroup ||
      g.x * g.y * g.z > kMaxThreadsPerGroup)
    throw std::invalid_argument("compute encoder: threadgroup must hold 1 to 1024 threads");
  // The copy freezes the bindings, so set_* calls made after this do not change this dispatch. The
  // shared_ptr keeps the pipeline, textures and buffers alive until the closure has run.
  auto record = std::make_shared<DispatchRecord>(impl_->current);
  record->grid = grid;
  record->threadgroup = threadgroup;
  // The dispatch does not run now. The closure runs when the command buffer executes its host
  // work, and any failure is reported through the error string it is given.
  encode_host_work(*impl_->command_buffer, [record](std::string& error) { return record->run(error); });
}

void ComputeEncoder::end_encoding() {
  impl_->require_open();
  impl_->ended = true;
  // Resetting the record drops the encoder's references to the pipeline, textures and buffers.
  impl_->current = DispatchRecord{};
}

}  // namespace norva_ocr::apple::platform
