/*
 * Copies elements out of a strided multi-array into a flat int32 or float buffer, converting
 * element types along the way. `read_elements` turns the flat position `first` into a multi-index
 * in row-major order over the shape. It then copies runs along the last dimension, each through
 * that dimension's stride, and advances the higher dimensions like an odometer. `read_rows` builds
 * on it for batched outputs: from each array row it reads the leading elements, using the array's
 * own row length, and zero-fills the rest. Callers therefore get a fixed rows x row_length layout
 * whatever the array's width.
 */
#include "apple/coreml/multi_array_read.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include <Eigen/Core>

namespace norva_ocr::apple {

namespace {

using platform::ArrayType;
using platform::MultiArray;

template <typename T>
bool convertible(ArrayType from) {
  // int32 targets accept only int32 arrays; float targets accept the three floating types and
  // never int32.
  if constexpr (std::is_same_v<T, int32_t>) return from == ArrayType::kInt32;
  return from == ArrayType::kFloat32 || from == ArrayType::kFloat16 || from == ArrayType::kFloat64;
}

// `n` elements `step` apart from `src` (of the array's type) into `out`.
template <typename T>
void convert_run(const void* src, ArrayType type, int64_t step, int64_t n, T* out) {
  switch (type) {
    case ArrayType::kFloat32:
      for (int64_t i = 0; i < n; ++i) out[i] = static_cast<T>(static_cast<const float*>(src)[i * step]);
      break;
    case ArrayType::kFloat16:
      for (int64_t i = 0; i < n; ++i)
        out[i] = static_cast<T>(static_cast<float>(static_cast<const Eigen::half*>(src)[i * step]));
      break;
    case ArrayType::kFloat64:
      for (int64_t i = 0; i < n; ++i) out[i] = static_cast<T>(static_cast<const double*>(src)[i * step]);
      break;
    case ArrayType::kInt32:
      for (int64_t i = 0; i < n; ++i) out[i] = static_cast<T>(static_cast<const int32_t*>(src)[i * step]);
      break;
  }
}

template <typename T>
bool read_elements(const MultiArray& array, int64_t first, int64_t count, T* out, std::string& error) {
  if (!array.valid()) {
    error = "no output array";
    return false;
  }
  if (!convertible<T>(array.type())) {
    error = std::string("output of element type ") + platform::array_type_name(array.type()) + " cannot be read as " +
            (std::is_same_v<T, int32_t> ? "int32" : "floating point");
    return false;
  }
  // The bounds are checked without forming first + count. For example, an array of 100 elements
  // allows first 60 with count 40, but not count 41.
  if (first < 0 || count < 0 || first > array.count() || count > array.count() - first) {
    error = "output has " + std::to_string(array.count()) + " elements, " + std::to_string(first + count) +
            " wanted";
    return false;
  }
  const std::vector<int64_t>& shape = array.shape();
  const std::vector<int64_t>& strides = array.strides();
  const size_t last = shape.size() - 1;
  const size_t element = platform::array_type_size(array.type());
  // Index of `first`, then runs along the last dimension.
  std::vector<int64_t> index(shape.size(), 0);
  // For example, shape [2, 3, 4] with first 17 gives index [1, 1, 1]: 17 % 4 = 1 leaves 4, 4 % 3 =
  // 1 leaves 1, and 1 % 2 = 1.
  for (size_t k = shape.size(), rest = static_cast<size_t>(first); k-- > 0;) {
    index[k] = static_cast<int64_t>(rest % static_cast<size_t>(shape[k]));
    rest /= static_cast<size_t>(shape[k]);
  }
  const auto* base = static_cast<const uint8_t*>(array.data());
  while (count > 0) {
    int64_t offset = 0;
    // The offset is in elements, taken from the strides exactly as given, and turned into bytes by
    // the element size below.
    for (size_t k = 0; k < shape.size(); ++k) offset += index[k] * strides[k];
    // A run ends at the end of the last dimension or at `count`. For example, shape [2, 3, 4] at
    // index [1, 1, 1] with count 5 gives a run of 3, then a run of 2 starting at [1, 2, 0].
    const int64_t run = std::min(count, shape[last] - index[last]);
    convert_run(base + offset * static_cast<int64_t>(element), array.type(), strides[last], run, out);
    out += run;
    count -= run;
    index[last] = 0;
    // Carries into higher dimensions, stopping at the first one that does not wrap.
    for (size_t k = last; k-- > 0;) {
      if (++index[k] < shape[k]) break;
      index[k] = 0;
    }
  }
  return true;
}

template <typename T>
bool read_rows(const MultiArray& array, int64_t rows, int64_t row_length, T* out, std::string& error) {
  if (rows < 0 || row_length < 0) {
    error = "negative row count or length";
    return false;
  }
  // Refusals first, so that `out` is untouched when they apply.
  if (!read_elements(array, 0, 0, out, error)) return false;
  // The array's own row length is all the elements past dimension 0. For example, an output of [8,
  // 40] read as rows of 50 keeps 40 per row and zero-fills 10; read as rows of 30, it keeps the
  // first 30 of each array row.
  const int64_t available = multi_array_row_length(array);
  const int64_t kept = std::min(row_length, available);
  // Rows past the array's dimension 0 are zero-filled entirely.
  const int64_t array_rows = array.shape()[0];
  for (int64_t r = 0; r < rows; ++r) {
    // Rows lie row_length apart in `out`, whatever the array's own row length.
    T* row = out + r * row_length;
    int64_t filled = 0;
    if (r < array_rows && kept > 0) {
      if (!read_elements(array, r * available, kept, row, error)) return false;
      filled = kept;
    }
    std::fill(row + filled, row + row_length, T{0});
  }
  return true;
}

}  // namespace

int64_t multi_array_row_length(const MultiArray& array) {
  // Gives 0 for an invalid or rank-0 array; a dimension 0 of size 0 is divided as 1.
  if (!array.valid() || array.shape().empty()) return 0;
  return array.count() / std::max<int64_t>(array.shape()[0], 1);
}

bool read_multi_array(const MultiArray& array, int64_t first, int64_t count, float* out, std::string& error) {
  return read_elements(array, first, count, out, error);
}

bool read_multi_array(const MultiArray& array, int64_t first, int64_t count, int32_t* out, std::string& error) {
  return read_elements(array, first, count, out, error);
}

bool read_multi_array_rows(const MultiArray& array, int64_t rows, int64_t row_length, float* out,
                           std::string& error) {
  return read_rows(array, rows, row_length, out, error);
}

bool read_multi_array_rows(const MultiArray& array, int64_t rows, int64_t row_length, int32_t* out,
                           std::string& error) {
  return read_rows(array, rows, row_length, out, error);
}

}  // namespace norva_ocr::apple
