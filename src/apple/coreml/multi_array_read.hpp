#pragma once
// Reading model outputs into plain host arrays. Outputs come in whatever element type and
// strides the model framework chose (rows are often padded), so every read goes through
// the array's own shape, strides and type, and never past its elements.

#include <cstdint>
#include <string>

#include "apple/platform/coreml.hpp"

namespace norva_ocr::apple {

// Elements of one row: count / max(dimension 0, 1); 0 for an empty array.
int64_t multi_array_row_length(const platform::MultiArray& array);

// Elements [first, first + count) in row-major order over the array's shape into `out`,
// converted to the destination type: float from float32, float16 or float64; int32 from
// int32 only. False (error set, `out` untouched) for another element type or a range past
// the array's elements.
bool read_multi_array(const platform::MultiArray& array, int64_t first, int64_t count, float* out,
                      std::string& error);
bool read_multi_array(const platform::MultiArray& array, int64_t first, int64_t count, int32_t* out,
                      std::string& error);

// `rows` rows of `row_length` values each into `out`: row r takes the first
// min(row_length, the array's row length) elements of the array's row r; the rest of each
// row, and rows past the array's dimension 0, are zeroed. False as `read_multi_array`.
bool read_multi_array_rows(const platform::MultiArray& array, int64_t rows, int64_t row_length, float* out,
                           std::string& error);
bool read_multi_array_rows(const platform::MultiArray& array, int64_t rows, int64_t row_length, int32_t* out,
                           std::string& error);

}  // namespace norva_ocr::apple
