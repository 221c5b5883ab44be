// libFuzzer harness: arbitrary bytes as a model file's contents. The operator scan must never
// read past them; when it answers, the same bytes must give the same answer again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/model_operators.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto first = norva_ocr::engine::detail::serialized_model_has_operator(bytes, "DequantizeLinear");
  if (first != norva_ocr::engine::detail::serialized_model_has_operator(bytes, "DequantizeLinear")) std::abort();
  return 0;
}
