/*
 * Tests read_image_header and sniff_image_format on encoder-made files and on hand-built headers
 * from test_images.hpp. Accepted input must yield the format, width and height, with a top-down
 * BMP's negative height reported as positive. Refused input must return false and leave the
 * ImageHeader as it was. For JPEG and TIFF the reader is held to what the decoders would actually
 * read: each crafted JPEG is also decoded with cv::imdecode, and an accepted header must match the
 * decoded size.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "decode/image_header.hpp"
#include "decode/test_images.hpp"

namespace norva_ocr::decode {
namespace {

using namespace decode_test;

TEST(ImageHeader, ReadsFormatAndDimensionsOfEveryAcceptedFormat) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    ImageFormat format;
    int64_t w, h;
  };
  // decode_test::encode returns an empty vector when OpenCV cannot write a format, so the
  // ASSERT_FALSE on empty data stops the test instead of letting it pass on nothing. The GIF
  // screen size follows the six-byte signature as two little-endian 16-bit values: 0x0110 gives
  // 272 wide and 0x0020 gives 32 high.
  std::vector<Case> cases = {
      {"png", encode(".png", 29, 13), ImageFormat::kPng, 29, 13},
      {"jpeg", encode(".jpg", 37, 23), ImageFormat::kJpeg, 37, 23},
      {"bmp", encode(".bmp", 41, 7), ImageFormat::kBmp, 41, 7},
      {"bmp top-down", bmp_header(30, -20), ImageFormat::kBmp, 30, 20},
      {"gif", bytes({'G', 'I', 'F', '8', '9', 'a', 0x10, 0x01, 0x20, 0x00}), ImageFormat::kGif, 272, 32},
      {"tiff le", tiff_le({{256, 3, 1, 300}, {257, 4, 1, 400}}), ImageFormat::kTiff, 300, 400},
      {"tiff encoded", encode(".tiff", 19, 11), ImageFormat::kTiff, 19, 11},
      {"webp encoded", encode(".webp", 33, 17), ImageFormat::kWebp, 33, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.data.empty());
    ImageHeader h;
    // Success is reported through the return value; the refusal test below shows that `h` is
    // written only on success.
    ASSERT_TRUE(read_image_header(c.data.data(), c.data.size(), h));
    EXPECT_EQ(h.format, c.format);
    // The cheaper format sniff must name the same format that the full header read reports.
    EXPECT_EQ(sniff_image_format(c.data.data(), c.data.size()), c.format);
    EXPECT_EQ(h.width, c.w);
    EXPECT_EQ(h.height, c.h);
  }
}

TEST(ImageHeader, RefusesTruncatedMalformedOrUnknownHeaders) {
  const std::vector<uint8_t> jpeg = encode(".jpg", 37, 23);
  std::vector<uint8_t> png_no_ihdr = encode(".png", 5, 5);
  // Byte 12 is the first letter of the first chunk's type, so the signature stays intact but the
  // first chunk is no longer IHDR.
  png_no_ihdr[12] = 'X';
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> bad = {
      {"jpeg cut before its frame header", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 20)},
      {"bmp without header", bytes({'B', 'M', 0, 0})},
      {"gif without screen size", bytes({'G', 'I', 'F', '8', '9', 'a', 1})},
      {"tiff directory past the end", bytes({'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0})},
      {"bmp of width 0", bmp_header(0, 10)},
      {"png with four magic bytes only", png16_magic_only()},
      {"png without IHDR", png_no_ihdr},
      {"unknown", bytes({'x', 'y', 'z'})},
      // The header of a lossless WebP whose version bits its decoder refuses.
      {"webp its decoder refuses", bytes({'R', 'I', 'F', 'F', 22, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L',
                                          10, 0, 0, 0, 0x2F, 0x09, 0xC0, 0x02, 0xE0, 0, 0, 0, 0, 0})},
  };
  for (const auto& [name, data] : bad) {
    ImageHeader h;
    // A sentinel width shows whether a refused read wrote anything into the header.
    h.width = -7;
    EXPECT_FALSE(read_image_header(data.data(), data.size(), h)) << name;
    EXPECT_EQ(h.width, -7) << name;  // untouched
  }
  ImageHeader h;
  // A null pointer with a nonzero size is refused by both functions.
  EXPECT_FALSE(read_image_header(nullptr, 10, h));
  EXPECT_EQ(sniff_image_format(nullptr, 10), ImageFormat::kUnknown);
}

// What the decoder reads from a crafted JPEG, and what the header reader must say: the same
// size, or a refusal. The real frame is 24 x 16; every decoy frame declares 16 x 16. The
// decoder skips stray bytes and stuffed zeros (FF 00) while it looks for the next marker, so
// the reader does too; it refuses what the decoder refuses or could read two ways.
TEST(ImageHeader, JpegHeaderAgreesWithTheDecoderOrRefuses) {
  const std::vector<uint8_t> real = encode(".jpg", 24, 16);
  ASSERT_FALSE(real.empty());
  // A comment segment whose payload is a complete 16 x 16 frame header. A reader that searched for
  // FF C0 bytes instead of walking segment lengths would take this decoy.
  const std::vector<uint8_t> decoy_comment = jpeg_segment(0xFE, jpeg_frame(16, 16));
  // `sof` is the offset of the FF that opens the real frame header. Its length sits at +2,
  // precision at +4, height at +5 and +6, width at +7 and +8, and the component count at +9.
  const size_t sof = jpeg_marker_offset(real, 0xC0);
  ASSERT_NE(sof, 0u);
  std::vector<uint8_t> bad_component_count = real;
  bad_component_count[sof + 9] = 2;  // length still says three components
  std::vector<uint8_t> zero_width = real;
  zero_width[sof + 7] = zero_width[sof + 8] = 0;
  auto concat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    bool accepted;
  };
  // A three-component frame header spans 19 bytes (the two marker bytes plus a length of 17), so
  // cutting at sof + 19 keeps the whole frame header but drops everything after it.
  const std::vector<Case> cases = {
      {"plain", real, true},
      {"fill bytes before a marker", after_soi(real, bytes({0xFF, 0xFF, 0xFF})), true},
      {"frame decoy inside a comment", after_soi(real, decoy_comment), true},
      {"parameterless markers", after_soi(real, bytes({0xFF, 0x01, 0xFF, 0xD3})), true},
      {"stuffed zero, then a decoy in a comment", jpeg_stuffed_zero_decoy(real), true},
      {"stuffed zero alone", after_soi(real, bytes({0xFF, 0x00})), true},
      {"bytes between markers, then a decoy", after_soi(real, concat(bytes({0xFF, 0x01, 0x00, 0x06}), decoy_comment)), true},
      {"bytes between two segments", after_soi(real, concat(decoy_comment, bytes({0x20, 0xFF, 0x00}))), true},
      {"two frame headers, the decoy first", after_soi(real, jpeg_frame(16, 16)), false},
      {"reserved marker", after_soi(real, jpeg_segment(0x02, bytes({0, 0}))), false},
      {"line-count marker", after_soi(real, jpeg_segment(0xDC, bytes({0, 16}))), true},
      {"second SOI", after_soi(real, bytes({0xFF, 0xD8})), false},
      {"EOI before the frame", after_soi(real, bytes({0xFF, 0xD9})), false},
      {"comment of length 1", after_soi(real, bytes({0xFF, 0xFE, 0x00, 0x01})), false},
      {"frame header length disagrees with its components", bad_component_count, false},
      {"frame of width 0", zero_width, false},
      {"cut before the scan", std::vector<uint8_t>(real.begin(), real.begin() + static_cast<std::ptrdiff_t>(sof) + 19), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Harmless to decode: no frame here is larger than 24 x 16.
    const cv::Mat decoded = cv::imdecode(c.file, cv::IMREAD_COLOR);
    ImageHeader h;
    const bool accepted = read_image_header(c.file.data(), c.file.size(), h);
    EXPECT_EQ(accepted, c.accepted);
    // Refused files need no further checks; whether imdecode manages to decode them is not
    // asserted.
    if (!accepted) continue;
    EXPECT_EQ(h.format, ImageFormat::kJpeg);
    EXPECT_EQ(h.width, 24);
    EXPECT_EQ(h.height, 16);
    // Every accepted file must decode, and the decoded size must equal the size the header
    // reported.
    ASSERT_FALSE(decoded.empty());
    EXPECT_EQ(decoded.cols, h.width);
    EXPECT_EQ(decoded.rows, h.height);
  }
}

// The TIFF decoder takes the first of two ImageWidth tags and reads a count other than 1
// differently again: only a directory with one plain SHORT or LONG per size tag is read.
TEST(ImageHeader, TiffSizeTagsMustBeSingleAndPlain) {
  struct Case {
    const char* name;
    std::vector<TiffEntry> entries;
  };
  // Tag 256 is ImageWidth and 257 is ImageLength. The huge-first and huge-last rows catch a reader
  // that keeps only the last or only the first of two repeated tags.
  const Case refused[] = {
      {"repeated width, huge first", {{256, 4, 1, 1048576}, {256, 4, 1, 4}, {257, 4, 1, 1024}}},
      {"repeated width, huge last", {{256, 4, 1, 4}, {257, 4, 1, 1024}, {256, 4, 1, 1048576}}},
      {"repeated length", {{256, 3, 1, 4}, {257, 3, 1, 4}, {257, 3, 1, 4}}},
      {"width with count 2", {{256, 3, 2, 4}, {257, 3, 1, 4}}},
      {"length with count 0", {{256, 3, 1, 4}, {257, 3, 0, 4}}},
      {"width as BYTE", {{256, 1, 1, 4}, {257, 3, 1, 4}}},
      {"no length", {{256, 3, 1, 4}}},
  };
  for (const Case& c : refused) {
    const std::vector<uint8_t> file = tiff_le(c.entries);
    ImageHeader h;
    EXPECT_FALSE(read_image_header(file.data(), file.size(), h)) << c.name;
  }
  // A big-endian file with a LONG width above 65535, showing that the byte order is honoured and
  // LONG values are read in full.
  const std::vector<uint8_t> plain = tiff_be({{256, 4, 1, 70000}, {257, 3, 1, 9}});
  ImageHeader h;
  ASSERT_TRUE(read_image_header(plain.data(), plain.size(), h));
  EXPECT_EQ(h.width, 70000);
  EXPECT_EQ(h.height, 9);
}

}  // namespace
}  // namespace norva_ocr::decode
