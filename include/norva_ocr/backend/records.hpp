#pragma once
// Records that cross the stage and device interfaces.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "norva_ocr/types.hpp"

namespace norva_ocr::backend {

// Kind of memory a pointer refers to. Host (0) and Apple shared (2) are host-accessible.
enum DeviceKind : int32_t { kHost = 0, kAppleShared = 2 };

inline bool is_host_accessible(DeviceKind kind) { return kind == kHost || kind == kAppleShared; }

// Non-owning view of an 8-bit B, G, R image; a null `data` is an empty view.
struct ImageView {
  const uint8_t* data = nullptr;
  size_t row_bytes = 0;  // 0 = cols * 3
  int32_t rows = 0;
  int32_t cols = 0;
  DeviceKind kind = kHost;

  bool empty() const { return data == nullptr; }
  size_t stride() const { return row_bytes != 0 ? row_bytes : static_cast<size_t>(cols) * 3; }
};

// One page of a batched recognition call.
struct ImageCrops {
  ImageView view;
  std::vector<Box> boxes;
};

// Recognized text (UTF-8) and score (mean of the maximum probabilities of the emitted steps).
using RecResult = std::pair<std::string, float>;

struct TableCell {
  int32_t quad[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::string text;
  int32_t row = -1;
  int32_t col = -1;
  int32_t row_span = 1;
  int32_t col_span = 1;
};

struct TableResult {
  int32_t layout_id = -1;
  std::string html;
  float score = 0.0f;
  Box box{};
  std::vector<TableCell> cells;
};

struct FormulaOutput {
  std::string latex;
  int64_t reserved_value = 0;  // no consumer reads it
  bool reserved_flag = false;  // no consumer reads it
  bool ok = false;
};

}  // namespace norva_ocr::backend
