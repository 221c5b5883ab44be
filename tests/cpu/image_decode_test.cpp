#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "cpu/image_decode.hpp"
#include "cpu/image_header.hpp"

namespace norva_ocr::cpu {
namespace {

std::vector<uint8_t> encode(const std::string& ext, int cols, int rows) {
  cv::Mat img(rows, cols, CV_8UC3, cv::Scalar(10, 120, 240));
  std::vector<uint8_t> out;
  if (!cv::imencode(ext, img, out)) out.clear();
  return out;
}

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> v;
  for (int b : list) v.push_back(static_cast<uint8_t>(b));
  return v;
}

void put_le32(std::vector<uint8_t>& v, size_t off, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[off + i] = static_cast<uint8_t>(x >> (8 * i));
}

// A BMP file header and info header only: no pixel data follows.
std::vector<uint8_t> bmp_header(int32_t w, int32_t h) {
  std::vector<uint8_t> v(54, 0);
  v[0] = 'B';
  v[1] = 'M';
  put_le32(v, 14, 40);
  put_le32(v, 18, static_cast<uint32_t>(w));
  put_le32(v, 22, static_cast<uint32_t>(h));
  v[26] = 1;
  v[28] = 24;
  return v;
}

TEST(ImageHeader, ReadsDimensionsOfEveryAcceptedFormat) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    int64_t w, h;
  };
  std::vector<Case> cases = {
      {"jpeg", encode(".jpg", 37, 23), 37, 23},
      {"bmp", encode(".bmp", 41, 7), 41, 7},
      {"bmp top-down", bmp_header(30, -20), 30, 20},
      {"gif", bytes({'G', 'I', 'F', '8', '9', 'a', 0x10, 0x01, 0x20, 0x00}), 272, 32},
      {"tiff le", bytes({'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0,    //
                         0, 1, 3, 0, 1, 0, 0, 0, 0x2C, 1, 0, 0,  // width SHORT 300
                         1, 1, 4, 0, 1, 0, 0, 0, 0x90, 1, 0, 0}),  // length LONG 400
       300, 400},
      {"webp lossless", bytes({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8',
                               'L', 0, 0, 0, 0, 0x2F, 0x09, 0xC0, 0x02, 0, 0, 0, 0, 0, 0}),
       10, 12},
  };
  const std::vector<uint8_t> tiff = encode(".tiff", 19, 11);
  if (!tiff.empty()) cases.push_back({"tiff encoded", tiff, 19, 11});
  const std::vector<uint8_t> webp = encode(".webp", 33, 17);
  if (!webp.empty()) cases.push_back({"webp encoded", webp, 33, 17});

  for (const Case& c : cases) {
    detail::HeaderDims d;
    ASSERT_TRUE(detail::read_header_dims(c.data.data(), c.data.size(), d)) << c.name;
    EXPECT_EQ(d.width, c.w) << c.name;
    EXPECT_EQ(d.height, c.h) << c.name;
  }
}

TEST(ImageHeader, RefusesTruncatedOrUnknownHeaders) {
  std::vector<uint8_t> jpeg = encode(".jpg", 37, 23);
  const std::vector<std::vector<uint8_t>> bad = {
      std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 20),  // cut before the frame header
      bytes({'B', 'M', 0, 0}),
      bytes({'G', 'I', 'F', '8', '9', 'a', 1}),
      bytes({'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0}),  // directory past the end
      bmp_header(0, 10),
      bytes({'x', 'y', 'z'}),
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    detail::HeaderDims d;
    EXPECT_FALSE(detail::read_header_dims(bad[i].data(), bad[i].size(), d)) << i;
  }
}

TEST(DecodeImageBytes, DecodesKnownFormatsToBgr) {
  for (const char* ext : {".jpg", ".png", ".bmp"}) {
    std::vector<uint8_t> data = encode(ext, 100, 50);
    cv::Mat m = decode_image_bytes(data.data(), data.size());
    ASSERT_FALSE(m.empty()) << ext;
    EXPECT_EQ(m.type(), CV_8UC3) << ext;
    EXPECT_EQ(m.cols, 100) << ext;
    EXPECT_EQ(m.rows, 50) << ext;
    EXPECT_NEAR(m.at<cv::Vec3b>(25, 50)[2], 240, 4) << ext;  // red stays in channel 2
  }
}

TEST(DecodeImageBytes, EveryFailureIsAnEmptyMatrix) {
  const std::vector<std::vector<uint8_t>> cases = {
      bytes({'G', 'I', 'F', '8', '9'}),          // too short for the GIF signature
      bytes({'B', 'M'}),                         // signature without a header
      bytes({'h', 'e', 'l', 'l', 'o', '!', '!', '!'}),
      bytes({0x89, 'P', 'N', 'G', 0, 0, 0, 0, 1, 2, 3}),  // PNG signature, no header
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_TRUE(decode_image_bytes(cases[i].data(), cases[i].size()).empty()) << i;
  EXPECT_TRUE(decode_image_bytes(nullptr, 10).empty());
  const uint8_t one = 0xFF;
  EXPECT_TRUE(decode_image_bytes(&one, 0).empty());
}

// The header is checked before OpenCV decodes: a real image over the limit and a 54-byte
// file that declares 256 megapixels are both refused.
TEST(DecodeImageBytes, OversizedHeadersAreRefusedBeforeDecoding) {
  std::vector<uint8_t> wide = encode(".jpg", 20000, 10);
  ASSERT_FALSE(wide.empty());
  EXPECT_TRUE(decode_image_bytes(wide.data(), wide.size()).empty());

  std::vector<uint8_t> huge = bmp_header(16000, 16000);
  EXPECT_TRUE(decode_image_bytes(huge.data(), huge.size()).empty());
}

TEST(DecodeImageBytesDeathTest, DimensionLimitComesFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("MAX_IMAGE_DIM", "30000", 1);
        std::vector<uint8_t> wide = encode(".jpg", 20000, 10);
        cv::Mat m = decode_image_bytes(wide.data(), wide.size());
        std::exit(m.cols == 20000 && m.rows == 10 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::cpu
