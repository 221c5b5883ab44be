#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cpu/image_decode.hpp"
#include "decode/test_images.hpp"
#include "support/child.hpp"

namespace norva_ocr::cpu {
namespace {

using namespace decode_test;

TEST(DecodeImageBytes, DecodesEveryReadableFormatToBgr) {
  for (const char* ext : {".jpg", ".png", ".bmp", ".tiff", ".webp"}) {
    SCOPED_TRACE(ext);
    std::vector<uint8_t> data = encode(ext, 100, 50);
    ASSERT_FALSE(data.empty());
    cv::Mat m = decode_image_bytes(data.data(), data.size());
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.type(), CV_8UC3);
    EXPECT_EQ(m.cols, 100);
    EXPECT_EQ(m.rows, 50);
    const cv::Vec3b px = m.at<cv::Vec3b>(25, 50);
    EXPECT_NEAR(px[0], 10, 6);
    EXPECT_NEAR(px[2], 240, 6);  // red stays in channel 2
  }
}

TEST(DecodeImageBytes, EveryFailureIsAnEmptyMatrix) {
  const std::vector<std::vector<uint8_t>> cases = {
      bytes({'G', 'I', 'F', '8', '9'}),          // too short for the GIF signature
      bytes({'B', 'M'}),                         // signature without a header
      bytes({'h', 'e', 'l', 'l', 'o', '!', '!', '!'}),
      bytes({0x89, 'P', 'N', 'G', 0, 0, 0, 0, 1, 2, 3}),  // PNG magic, no header
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_TRUE(decode_image_bytes(cases[i].data(), cases[i].size()).empty()) << i;
  EXPECT_TRUE(decode_image_bytes(nullptr, 10).empty());
  const uint8_t one = 0xFF;
  EXPECT_TRUE(decode_image_bytes(&one, 0).empty());
}

// Each buffer carries a signature the header reader knows and "DICM" at offset 128. Before,
// the GIF, the WebP its decoder refuses and the 16-bit PNG with four magic bytes fell through
// OpenCV's format detection to its DICOM reader, which aborted the process.
TEST(DecodeImageBytes, CraftedFilesReachNoDecoderButTheirOwn) {
  std::vector<uint8_t> jpeg_head = encode(".jpg", 8, 8);
  jpeg_head.resize(100);  // frame header kept, scan cut
  std::vector<uint8_t> webp = bytes({'R', 'I', 'F', 'F', 124, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L',
                                     112, 0, 0, 0, 0x2F, 0x09, 0xC0, 0x02, 0xE0});
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> crafted = {
      {"gif", with_dicom_marker(bytes({'G', 'I', 'F', '8', '9', 'a', 10, 0, 10, 0}))},
      {"webp", with_dicom_marker(webp)},
      {"png 16-bit, magic only", with_dicom_marker(png16_magic_only())},
      {"jpeg", with_dicom_marker(jpeg_head)},
      {"bmp", with_dicom_marker(bmp_header(10, 10))},
      {"tiff", with_dicom_marker(tiff_le({{256, 3, 1, 10}, {257, 3, 1, 10}}))},
  };
  for (const auto& [name, data] : crafted) {
    ASSERT_EQ(data.size(), 132u) << name;
    EXPECT_TRUE(decode_image_bytes(data.data(), data.size()).empty()) << name;
  }
}

TEST(DecodeImageBytes, GifIsRefusedWithAWarning) {
  const std::vector<uint8_t> gif = bytes({'G', 'I', 'F', '8', '9', 'a', 10, 0, 10, 0, 0, 0, 0});
  cv::Mat m;
  const std::string err = norva_test::capture_stderr([&] { m = decode_image_bytes(gif.data(), gif.size()); });
  EXPECT_TRUE(m.empty());
  EXPECT_NE(err.find("not supported by the host decoder; page REFUSED"), std::string::npos) << err;
  EXPECT_NE(err.find("GIF"), std::string::npos) << err;
}

// The header is checked before any decoder runs: a real image over the limit and a 54-byte
// file that declares 256 megapixels are both refused.
TEST(DecodeImageBytes, OversizedHeadersAreRefusedBeforeDecoding) {
  std::vector<uint8_t> wide = encode(".jpg", 20000, 10);
  ASSERT_FALSE(wide.empty());
  EXPECT_TRUE(decode_image_bytes(wide.data(), wide.size()).empty());

  std::vector<uint8_t> huge = bmp_header(16000, 16000);
  EXPECT_TRUE(decode_image_bytes(huge.data(), huge.size()).empty());
}

TEST(DecodeImageBytesDeathTest, DimensionLimitComesFromTheEnvironment) {
  EXPECT_EXIT(norva_test::in_child([] {
                setenv("MAX_IMAGE_DIM", "30000", 1);
                std::vector<uint8_t> wide = encode(".jpg", 20000, 10);
                cv::Mat m = decode_image_bytes(wide.data(), wide.size());
                return m.cols == 20000 && m.rows == 10 ? std::string() : std::string("not decoded");
              }),
              testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::cpu
