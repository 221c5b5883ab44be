// Reading model outputs: element types converted or refused, strides honoured, never more
// than a row holds.
#include <gtest/gtest.h>

#include <Eigen/Core>

#include "apple/coreml/multi_array_read.hpp"

namespace norva_ocr::apple {
namespace {

using platform::ArrayType;
using platform::MultiArray;

// [2, 3] holding row r, column j = 10 r + j, in rows padded to 4 elements.
template <typename T>
MultiArray padded_rows(std::vector<T>& memory, ArrayType type) {
  memory.assign(8, T(-1.0f));
  for (int r = 0; r < 2; ++r)
    for (int j = 0; j < 3; ++j) memory[r * 4 + j] = T(static_cast<float>(10 * r + j));
  MultiArray a;
  std::string error;
  EXPECT_TRUE(MultiArray::wrap(memory.data(), memory.size() * sizeof(T), type, {2, 3}, {4, 1}, a, error)) << error;
  return a;
}

TEST(AppleCoremlRead, FloatTypesAreConvertedThroughTheirStrides) {
  std::vector<float> f32;
  std::vector<Eigen::half> f16;
  std::vector<double> f64;
  for (const MultiArray& a : {padded_rows(f32, ArrayType::kFloat32), padded_rows(f16, ArrayType::kFloat16),
                              padded_rows(f64, ArrayType::kFloat64)}) {
    SCOPED_TRACE(platform::array_type_name(a.type()));
    std::vector<float> out(6, 99.0f);
    std::string error;
    ASSERT_TRUE(read_multi_array(a, 0, 6, out.data(), error)) << error;
    EXPECT_EQ(out, (std::vector<float>{0, 1, 2, 10, 11, 12}));  // the padding is never read
    ASSERT_TRUE(read_multi_array(a, 2, 3, out.data(), error)) << error;
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 3), (std::vector<float>{2, 10, 11}));
  }
}

TEST(AppleCoremlRead, IntegersAreReadOnlyAsIntegersAndFloatsOnlyAsFloats) {
  std::vector<int32_t> ints;
  const MultiArray i32 = padded_rows(ints, ArrayType::kInt32);
  std::vector<int32_t> got(6, 7);
  std::string error;
  ASSERT_TRUE(read_multi_array(i32, 0, 6, got.data(), error)) << error;
  EXPECT_EQ(got, (std::vector<int32_t>{0, 1, 2, 10, 11, 12}));
  // Raw int32 bytes are not scores, nor float bytes indices: refused, output untouched.
  std::vector<float> floats(6, 5.0f);
  EXPECT_FALSE(read_multi_array(i32, 0, 6, floats.data(), error));
  EXPECT_NE(error.find("int32"), std::string::npos) << error;
  EXPECT_EQ(floats, std::vector<float>(6, 5.0f));
  std::vector<Eigen::half> halves;
  EXPECT_FALSE(read_multi_array(padded_rows(halves, ArrayType::kFloat16), 0, 6, got.data(), error));
  EXPECT_FALSE(read_multi_array_rows(i32, 2, 3, floats.data(), error));
  EXPECT_EQ(floats, std::vector<float>(6, 5.0f));
  // Past the elements, or no array at all.
  EXPECT_FALSE(read_multi_array(i32, 4, 3, got.data(), error));
  EXPECT_FALSE(read_multi_array(MultiArray(), 0, 0, got.data(), error));
}

TEST(AppleCoremlRead, RowsTakeAtMostTheArrayRowAndZeroTheRest) {
  std::vector<float> memory;
  const MultiArray a = padded_rows(memory, ArrayType::kFloat32);
  EXPECT_EQ(multi_array_row_length(a), 3);
  struct Case {
    int64_t rows, row_length;
    std::vector<float> want;
  };
  const Case cases[] = {
      {2, 2, {0, 1, 10, 11}},                     // shorter than the array's rows
      {2, 5, {0, 1, 2, 0, 0, 10, 11, 12, 0, 0}},  // longer: at most the row, then zeros
      {3, 3, {0, 1, 2, 10, 11, 12, 0, 0, 0}},     // rows past dimension 0 are zeros
      {1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.row_length);
    std::vector<float> out(c.want.size(), 99.0f);
    std::string error;
    ASSERT_TRUE(read_multi_array_rows(a, c.rows, c.row_length, out.data(), error)) << error;
    EXPECT_EQ(out, c.want);
  }
  // A row is count / dimension 0 whatever the rank: [2, 2, 3] has rows of 6.
  std::vector<float> cube(12);
  for (int i = 0; i < 12; ++i) cube[i] = static_cast<float>(i);
  MultiArray c3;
  std::string error;
  ASSERT_TRUE(MultiArray::wrap(cube.data(), cube.size() * 4, ArrayType::kFloat32, {2, 2, 3}, {6, 3, 1}, c3, error));
  std::vector<float> out(8);
  ASSERT_TRUE(read_multi_array_rows(c3, 2, 4, out.data(), error));
  EXPECT_EQ(out, (std::vector<float>{0, 1, 2, 3, 6, 7, 8, 9}));
}

}  // namespace
}  // namespace norva_ocr::apple
