// Host stand-in for the model framework's multi-arrays: element types and strided arrays over
// memory of their own or the caller's.

#include <cstdint>
#include <limits>
#include <utility>

#include "apple/platform/coreml.hpp"

namespace norva_ocr::apple::platform {

// These strings are the type names the manifest must use, because type_of compares against them.
const char* array_type_name(ArrayType type) {
  switch (type) {
    case ArrayType::kFloat32: return "float32";
    case ArrayType::kFloat16: return "float16";
    case ArrayType::kFloat64: return "float64";
    case ArrayType::kInt32: return "int32";
  }
  return "unknown";
}

size_t array_type_size(ArrayType type) {
  switch (type) {
    case ArrayType::kFloat16: return 2;
    case ArrayType::kFloat64: return 8;
    case ArrayType::kFloat32:
    case ArrayType::kInt32: return 4;
  }
  // 0 marks an unknown type, which wrap refuses.
  return 0;
}

namespace {

// Larger than any array a model feeds or returns, and small enough that offsets computed
// from it never overflow.
constexpr int64_t kMaxDimension = int64_t{1} << 31;
constexpr int64_t kMaxOffset = int64_t{1} << 40;

std::string shape_text(const std::vector<int64_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

}  // namespace

bool MultiArray::wrap(void* data, size_t bytes, ArrayType type, std::vector<int64_t> shape,
                      std::vector<int64_t> strides, MultiArray& out, std::string& error) {
  const size_t element = array_type_size(type);
  if (data == nullptr || element == 0) {
    error = "multi-array: no memory or an unknown element type";
    return false;
  }
  if (reinterpret_cast<uintptr_t>(data) % element != 0) {
    error = "multi-array: memory not aligned for " + std::string(array_type_name(type));
    return false;
  }
  if (shape.empty() || shape.size() != strides.size()) {
    error = "multi-array: shape " + shape_text(shape) + " with strides " + shape_text(strides);
    return false;
  }
  // `last` is the sum of (shape - 1) * stride. For shape [2,3] with strides [4,1], last = 4 + 2 =
  // 6, so float32 data needs 7 elements, or 28 bytes.
  int64_t last = 0;  // offset of the last element
  int64_t count = 1;
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] < 1 || shape[d] > kMaxDimension || strides[d] < 0 || strides[d] > kMaxOffset) {
      error = "multi-array: shape " + shape_text(shape) + " with strides " + shape_text(strides);
      return false;
    }
    last += (shape[d] - 1) * strides[d];
    count *= shape[d];
    if (last > kMaxOffset || count > kMaxOffset) {
      error = "multi-array: shape " + shape_text(shape) + " spans too far";
      return false;
    }
  }
  if (static_cast<uint64_t>(last + 1) * element > bytes) {
    error = "multi-array: shape " + shape_text(shape) + " with strides " + shape_text(strides) + " needs " +
            std::to_string((last + 1) * static_cast<int64_t>(element)) + " bytes, " + std::to_string(bytes) +
            " given";
    return false;
  }
  // The array does not own `data`: storage_ stays empty, so the caller must keep the memory alive
  // while the array is used.
  out = MultiArray();
  out.data_ = data;
  out.bytes_ = bytes;
  out.type_ = type;
  out.shape_ = std::move(shape);
  out.strides_ = std::move(strides);
  return true;
}

MultiArray MultiArray::allocate(ArrayType type, std::vector<int64_t> shape, int64_t row_alignment) {
  MultiArray a;
  // Bad arguments return a default array, which callers detect with valid().
  if (shape.empty() || row_alignment < 1) return a;
  for (int64_t d : shape)
    if (d < 1 || d > kMaxDimension) return a;
  std::vector<int64_t> strides(shape.size());
  // Rows are padded to a multiple of row_alignment. For shape [2,3,5] with alignment 4: the row
  // stride is 8, the strides are [24,8,1], and the buffer holds 48 elements.
  int64_t stride = (shape.back() + row_alignment - 1) / row_alignment * row_alignment;
  strides.back() = 1;
  for (size_t k = shape.size() - 1; k-- > 0;) {
    strides[k] = stride;
    stride *= shape[k];
    if (stride > kMaxOffset) return a;
  }
  const size_t bytes = static_cast<size_t>(stride) * array_type_size(type);
  // Zero-filled, so padding reads as 0. Copies of the array share the storage.
  a.storage_ = std::shared_ptr<uint8_t[]>(new uint8_t[bytes]());
  a.data_ = a.storage_.get();
  a.bytes_ = bytes;
  a.type_ = type;
  a.shape_ = std::move(shape);
  a.strides_ = std::move(strides);
  return a;
}

int64_t MultiArray::count() const {
  // An array with no shape has 0 elements.
  if (shape_.empty()) return 0;
  int64_t n = 1;
  for (int64_t d : shape_) n *= d;
  return n;
}

}  // namespace norva_ocr::apple::platform
