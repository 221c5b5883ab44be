#pragma once
// Controllable stand-ins for a backend, its device objects and its stages.

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "norva_ocr/backend/backend.hpp"

namespace norva_test {

using namespace norva_ocr;
using namespace norva_ocr::backend;

inline Box rect_box(int x, int y, int w, int h) {
  return Box{Point{x, y}, Point{x + w, y}, Point{x + w, y + h}, Point{x, y + h}};
}

class FakeEvent : public DeviceEvent {
 public:
  DeviceKind kind() const override { return kAppleShared; }
  void* native_handle() const override { return nullptr; }
  void synchronize() override {}
  bool query() const override { return true; }
};

// Records every call by name, in order.
class FakeQueue : public DeviceQueue {
 public:
  explicit FakeQueue(bool async = false, DeviceKind kind = kHost) : async_(async), kind_(kind) {}
  DeviceKind kind() const override { return kind_; }
  bool is_async() const override { return async_; }
  void* native_handle() const override { return nullptr; }
  void record(DeviceEvent&) override { calls.push_back("record"); }
  void wait(const DeviceEvent&) override { calls.push_back("wait"); }
  void synchronize() override { calls.push_back("synchronize"); }
  std::unique_ptr<DeviceEvent> make_event() override { return std::make_unique<FakeEvent>(); }
  void begin_batch() override { calls.push_back("begin_batch"); }
  void end_batch() override { calls.push_back("end_batch"); }
  bool in_batch() const override { return false; }
  void flush() override { calls.push_back("flush"); }

  std::vector<std::string> calls;

 private:
  bool async_;
  DeviceKind kind_;
};

// Heap-backed "device" memory that can be told to fail and tracks what is still live.
class FakeAllocator : public IDeviceAllocator {
 public:
  explicit FakeAllocator(DeviceKind kind = kAppleShared) : kind_(kind) {}
  ~FakeAllocator() override {
    for (void* p : live_device) std::free(p);
    for (void* p : live_host) std::free(p);
  }
  DeviceKind kind() const override { return kind_; }
  void* allocate(size_t bytes) override {
    ++device_allocations;
    if (fail_device || bytes == 0) return nullptr;
    void* p = std::malloc(bytes);
    live_device.insert(p);
    return p;
  }
  void free(void* p) override {
    ++device_frees;
    live_device.erase(p);
    std::free(p);
  }
  void* allocate_host(size_t bytes) override {
    ++host_allocations;
    if (fail_host || bytes == 0) return nullptr;
    void* p = std::malloc(bytes);
    live_host.insert(p);
    return p;
  }
  void free_host(void* p) override {
    ++host_frees;
    live_host.erase(p);
    std::free(p);
  }
  void copy_h2d(void* dst, const void* src, size_t bytes, DeviceQueue& queue) override {
    std::memcpy(dst, src, bytes);
    h2d_bytes.push_back(bytes);
    if (auto* q = dynamic_cast<FakeQueue*>(&queue)) q->calls.push_back("copy_h2d");
  }
  void copy_d2h(void* dst, const void* src, size_t bytes, DeviceQueue&) override {
    std::memcpy(dst, src, bytes);
  }
  void copy_d2d(void* dst, const void* src, size_t bytes, DeviceQueue&) override {
    std::memcpy(dst, src, bytes);
  }

  bool fail_device = false;
  bool fail_host = false;
  int device_allocations = 0, device_frees = 0, host_allocations = 0, host_frees = 0;
  std::set<void*> live_device, live_host;
  std::vector<size_t> h2d_bytes;

 private:
  DeviceKind kind_;
};

class FakeDetector : public IDetector {
 public:
  bool load(const std::string&) override { return true; }
  std::vector<Box> run(const ImageView& image, int rows, int cols, DeviceQueue&) override {
    ++calls;
    last_view = image;
    last_rows = rows;
    last_cols = cols;
    if (image.data != nullptr) first_pixel = image.data[0];
    return boxes;
  }
  bool supports_async() const override { return false; }
  StageFuture<std::vector<Box>> enqueue(const ImageView& image, int rows, int cols,
                                        DeviceQueue& queue) override {
    return StageFuture<std::vector<Box>>::ready(run(image, rows, cols, queue));
  }
  bool loaded() const override { return true; }

  std::vector<Box> boxes;
  int calls = 0;
  ImageView last_view;
  int last_rows = 0, last_cols = 0;
  int first_pixel = -1;
};

class FakeRecognizer : public IRecognizer {
 public:
  bool load(const std::string&) override { return true; }
  std::vector<RecResult> run(const ImageView&, const std::vector<Box>& boxes, DeviceQueue&) override {
    ++calls;
    seen = boxes;
    if (reply) return reply(boxes);
    std::vector<RecResult> out;
    for (size_t i = 0; i < boxes.size(); ++i) out.emplace_back("line" + std::to_string(i), 0.9f);
    return out;
  }
  int dropped_count() const override { return dropped; }
  bool loaded() const override { return true; }

  std::function<std::vector<RecResult>(const std::vector<Box>&)> reply;
  std::vector<Box> seen;
  int dropped = 0;
  int calls = 0;
};

// Turns every box it is given, so tests see exactly which boxes were classified.
class FakeClassifier : public IClassifier {
 public:
  bool load(const std::string&) override { return true; }
  void run(const ImageView&, std::vector<Box>& boxes, DeviceQueue&) override {
    ++calls;
    seen = boxes;
    for (auto& b : boxes) b = rotate_box_180(b);
  }
  bool loaded() const override { return true; }

  std::vector<Box> seen;
  int calls = 0;
};

class FakeLayout : public ILayout {
 public:
  bool load(const std::string&) override { return true; }
  std::vector<layout::LayoutBox> run(const ImageView&, int, int, float threshold,
                                     DeviceQueue&) override {
    ++calls;
    last_threshold = threshold;
    return regions;
  }
  bool loaded() const override { return true; }

  std::vector<layout::LayoutBox> regions;
  int calls = 0;
  float last_threshold = 0.0f;
};

// A backend whose stages and device objects the test controls; kind 0 is the host path,
// any other kind routes pages through the staging ring.
class FakeBackend : public Backend {
 public:
  explicit FakeBackend(DeviceKind kind = kHost)
      : kind_(kind), allocator_(std::make_shared<FakeAllocator>(kind)) {}
  BackendCaps caps() const override {
    BackendCaps c;
    c.kind = kind_;
    c.name = "fake";
    return c;
  }
  std::unique_ptr<DeviceQueue> make_queue() override { return std::make_unique<FakeQueue>(false, kind_); }
  std::shared_ptr<IDeviceAllocator> allocator() override { return allocator_; }
  std::unique_ptr<IKernels> make_kernels() override { return nullptr; }
  std::unique_ptr<ITableRecognizer> make_table_recognizer(const backend_routing::BackendSpec&) override {
    return nullptr;
  }
  std::unique_ptr<IFormulaRecognizer> make_formula_recognizer(
      const backend_routing::BackendSpec&) override {
    return nullptr;
  }
  StageSet load_stages(const BackendConfig&) override { return {}; }
  std::function<cv::Mat(const uint8_t*, size_t)> make_image_decoder() override { return {}; }
  std::function<int(const cv::Mat&)> make_orient_func() override { return orient; }

  FakeAllocator& fake_allocator() { return *allocator_; }
  std::function<int(const cv::Mat&)> orient;

 private:
  DeviceKind kind_;
  std::shared_ptr<FakeAllocator> allocator_;
};

}  // namespace norva_test
