#pragma once
// Device layer: ordered work queues with events, device memory, kernels and a model engine.
// On the host every operation has finished when it returns; on a device backend work
// submitted to a queue finishes later and `synchronize` or an event orders it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "norva_ocr/backend/records.hpp"
#include "norva_ocr/types.hpp"

namespace norva_ocr::backend {

class DeviceQueue;

class DeviceEvent {
 public:
  virtual ~DeviceEvent() = default;
  virtual DeviceKind kind() const = 0;
  virtual void* native_handle() const = 0;
  virtual void synchronize() = 0;
  virtual bool query() const = 0;
};

class DeviceQueue {
 public:
  virtual ~DeviceQueue() = default;
  virtual DeviceKind kind() const = 0;
  virtual bool is_async() const = 0;
  virtual void* native_handle() const = 0;
  virtual void record(DeviceEvent& event) = 0;
  virtual void wait(const DeviceEvent& event) = 0;
  virtual void synchronize() = 0;
  virtual std::unique_ptr<DeviceEvent> make_event() = 0;
  virtual void begin_batch() = 0;
  virtual void end_batch() = 0;
  virtual bool in_batch() const = 0;
  virtual void flush() = 0;
};

class IDeviceAllocator {
 public:
  virtual ~IDeviceAllocator() = default;
  virtual DeviceKind kind() const = 0;
  virtual bool host_accessible() const { return is_host_accessible(kind()); }
  virtual void* allocate(size_t bytes) = 0;
  virtual void free(void* p) = 0;
  virtual void* allocate_host(size_t bytes) = 0;
  virtual void free_host(void* p) = 0;
  virtual void copy_h2d(void* dst, const void* src, size_t bytes, DeviceQueue& queue) = 0;
  virtual void copy_d2h(void* dst, const void* src, size_t bytes, DeviceQueue& queue) = 0;
  virtual void copy_d2d(void* dst, const void* src, size_t bytes, DeviceQueue& queue) = 0;
  // True while work that a wait gave up on (it timed out) may still read or write the
  // allocation holding `p`: until then it must not be written, so its owner puts new work in
  // other memory. Freeing it meanwhile is safe: the memory is kept until that work is done.
  virtual bool in_use(const void* p) const {
    (void)p;
    return false;
  }
};

// Owning record of one device allocation; returns the pointer to the allocator that made it.
struct DeviceBuffer {
  std::shared_ptr<IDeviceAllocator> owner;
  void* data = nullptr;
  size_t bytes = 0;
  DeviceKind kind = kHost;

  DeviceBuffer() = default;
  DeviceBuffer(std::shared_ptr<IDeviceAllocator> o, void* d, size_t n, DeviceKind k)
      : owner(std::move(o)), data(d), bytes(n), kind(k) {}
  DeviceBuffer(DeviceBuffer&& other) noexcept { *this = std::move(other); }
  DeviceBuffer& operator=(DeviceBuffer&& other) noexcept {
    if (this != &other) {
      reset();
      owner = std::move(other.owner);
      data = other.data;
      bytes = other.bytes;
      kind = other.kind;
      other.data = nullptr;
      other.bytes = 0;
    }
    return *this;
  }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  ~DeviceBuffer() { reset(); }

  void reset() {
    if (owner && data) owner->free(data);
    data = nullptr;
    bytes = 0;
  }
};

// A named input or output of `IEngine::run`.
struct DeviceTensor {
  std::string name;
  void* data = nullptr;
  int32_t kind = kHost;
  int32_t dtype = 0;  // 0 float32, 3 int32
  int32_t reserved = 0;
  std::vector<int64_t> shape;  // batch first
};

// An engine output lent to the caller until the engine's next run.
struct OutputLease {
  std::string name;
  const float* data = nullptr;
  uint64_t reserved = 0;
  std::vector<int64_t> shape;
};

// value = (byte * inv_scale - mean[p]) * inv_std[p] for output plane p.
struct NormParams {
  float mean[3] = {0.0f, 0.0f, 0.0f};
  float inv_std[3] = {1.0f, 1.0f, 1.0f};
  float inv_scale = 1.0f / 255.0f;
  int32_t order = 0;  // 1 = planes R, G, B; otherwise B, G, R
  bool letterbox = false;
};

struct DbPostParams {
  float box_thresh = 0.6f;
  float unclip_ratio = 1.5f;
  float min_expand = 2.0f;
  float max_expand = 24.0f;
  float min_size = 3.0f;
  float min_size_after = 5.0f;
  bool oriented = true;
  int32_t max_components = 3000;
};

struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

enum PreprocKind : int32_t {
  kPreprocLayout = 0,
  kPreprocOrientation = 1,
  kPreprocTable = 2,
  kPreprocTableRgb = 3,
};

// Self-descriptions of kernels and engines; nothing reads them.
struct KernelCaps {
  DeviceKind kind = kHost;
  bool flags[17] = {};
};

struct EngineCaps {
  DeviceKind kind = kHost;
  bool flags[8] = {};
  std::set<int32_t> dtypes;
};

class IKernels {
 public:
  virtual ~IKernels() = default;
  virtual KernelCaps caps() const = 0;
  // Decodes into memory the kernels own, valid until the next decode; empty view on failure.
  virtual ImageView decode_image(const uint8_t* data, size_t length, DeviceQueue& queue) = 0;
  virtual bool reserved_op() { return false; }
  virtual void resize_normalize(const ImageView& src, float* dst, int width, int height,
                                const NormParams& norm, DeviceQueue& queue) = 0;
  virtual void warp_crops(const ImageView& src, const float* matrices, const int* widths, float* dst,
                          int count, int height, int width, const NormParams& norm,
                          DeviceQueue& queue) = 0;
  virtual void threshold(const float* prob, uint8_t* mask, int width, int height, int count,
                         float thresh, DeviceQueue& queue) = 0;
  virtual std::vector<Box> db_postprocess(const float* prob, const uint8_t* bitmap, int width,
                                          int height, const DbPostParams& params,
                                          DeviceQueue& queue) = 0;
  virtual void argmax(const float* logits, int* indices, float* values, int a, int b, int classes,
                      DeviceQueue& queue) = 0;
  virtual void preprocess_region(const ImageView& src, const Rect& region, PreprocKind kind,
                                 float* dst, DeviceQueue& queue) = 0;
  virtual void reserved_hook() {}
};

class IEngine {
 public:
  virtual ~IEngine() = default;
  virtual bool load(const std::string& model_path) = 0;
  virtual EngineCaps caps() const = 0;
  virtual const std::vector<std::string>& input_names() const = 0;
  virtual const std::vector<std::string>& output_names() const = 0;
  virtual bool run(const std::vector<DeviceTensor>& inputs, const std::vector<DeviceTensor>& outputs,
                   std::vector<OutputLease>& leases, DeviceQueue& queue) = 0;
  virtual void* reserved_handle_a() { return nullptr; }
  virtual void* reserved_handle_b() { return nullptr; }
};

}  // namespace norva_ocr::backend
