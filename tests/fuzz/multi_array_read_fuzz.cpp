// libFuzzer harness for reading model outputs: the input picks an element type, a shape, its
// strides, the memory length and what to read. Every array must either be refused when
// wrapped or be read without touching a byte outside its memory. Built and run by
// tests/fuzz/run_coreml_fuzz.sh.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "apple/coreml/multi_array_read.hpp"

using namespace norva_ocr::apple;

namespace {

struct Bytes {
  const uint8_t* data;
  size_t size;
  uint8_t next() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in{data, size};
  const auto type = static_cast<platform::ArrayType>(in.next() % 4);
  const int rank = 1 + in.next() % 4;
  std::vector<int64_t> shape, strides;
  for (int k = 0; k < rank; ++k) {
    shape.push_back(in.next() % 9);  // 0 is refused
    strides.push_back(static_cast<int8_t>(in.next()) % 40);  // negative ones are refused
  }
  const size_t bytes = in.next() * 4u + in.next() % 8;
  const int64_t first = in.next() % 64, count = in.next() % 64;
  const int64_t rows = in.next() % 12, row_length = in.next() % 24;
  // Memory of exactly `bytes`, so that any read past it is caught.
  std::vector<uint8_t> memory(bytes);
  for (size_t i = 0; i < bytes; ++i) memory[i] = in.next();
  platform::MultiArray array;
  std::string error;
  // An empty vector still needs an aligned non-null pointer for the refusals to be about size.
  alignas(8) static uint8_t none[8];
  void* base = bytes ? static_cast<void*>(memory.data()) : none;
  if (!platform::MultiArray::wrap(base, bytes, type, shape, strides, array, error)) return 0;
  std::vector<float> floats(static_cast<size_t>(std::max<int64_t>(count, rows * row_length)));
  std::vector<int32_t> ints(floats.size());
  read_multi_array(array, first, count, floats.data(), error);
  read_multi_array(array, first, count, ints.data(), error);
  read_multi_array_rows(array, rows, row_length, floats.data(), error);
  read_multi_array_rows(array, rows, row_length, ints.data(), error);
  return 0;
}
