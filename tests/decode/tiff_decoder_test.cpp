#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "decode/test_images.hpp"
#include "decode/tiff_decoder.hpp"
#include "support/temp_dir.hpp"

namespace norva_ocr::decode {
namespace {

using namespace decode_test;

cv::Mat decode(const std::vector<uint8_t>& bytes) { return TiffDecoder::decode(bytes.data(), bytes.size()); }

// A grey image of `width` x `height` stored in deflated tiles of `tile` x `tile`, written by
// libtiff itself: tiles far larger than the image compress to almost nothing.
std::vector<uint8_t> tiled_grey(uint32_t width, uint32_t height, uint32_t tile, uint8_t value) {
  const norva_test::TempDir dir("tiled");
  const std::string path = dir.file("tiled.tiff");
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  std::vector<uint8_t> out;
  if (tif != nullptr) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, tile);
    std::vector<uint8_t> pixels(static_cast<size_t>(tile) * tile, value);
    for (uint32_t y = 0; y < height; y += tile)
      for (uint32_t x = 0; x < width; x += tile) TIFFWriteTile(tif, pixels.data(), x, y, 0, 0);
    TIFFClose(tif);
    std::ifstream in(path, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

TEST(TiffDecoder, StripsAndTilesBecomeBgr) {
  const cv::Mat stripped = decode(encode(".tiff", 31, 17));
  ASSERT_EQ(stripped.size(), cv::Size(31, 17));
  EXPECT_EQ(stripped.type(), CV_8UC3);
  EXPECT_EQ(stripped.at<cv::Vec3b>(16, 30), cv::Vec3b(10, 120, 240));

  const cv::Mat tiled = decode(tiled_grey(40, 20, 16, 77));
  ASSERT_EQ(tiled.size(), cv::Size(40, 20));
  EXPECT_EQ(tiled.at<cv::Vec3b>(19, 39), cv::Vec3b(77, 77, 77));
}

// A 16 x 16 image in one 2048 x 2048 tile: a few kilobytes that would have the decoder reserve
// 4 MB for the tile, as 1 GB and more with larger tiles. Allocations of the decoder stay in
// proportion to the image size that passed the limits.
TEST(TiffDecoder, TilesOutOfProportionToTheImageAreRefused) {
  const std::vector<uint8_t> bomb = tiled_grey(16, 16, 2048, 5);
  ASSERT_FALSE(bomb.empty());
  ASSERT_LT(bomb.size(), 64u * 1024);
  EXPECT_TRUE(decode(bomb).empty());
  EXPECT_EQ(decode(tiled_grey(16, 16, 256, 5)).size(), cv::Size(16, 16));  // 64 KB tile: fine
}

// Two ImageWidth tags: the limits must see the size the decoder would use.
TEST(TiffDecoder, RepeatedSizeTagsAreRefused) {
  std::vector<uint8_t> file = tiff_le({{256, 4, 1, 1048576}, {256, 4, 1, 4}, {257, 4, 1, 1024},
                                       {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
                                       {273, 4, 1, 200}, {278, 4, 1, 1024}, {279, 4, 1, 4096}});
  file.resize(200 + 4096, 0);
  EXPECT_TRUE(decode(file).empty());
  EXPECT_TRUE(decode(bytes({'I', 'I', 42, 0, 8, 0, 0, 0})).empty());
  EXPECT_TRUE(TiffDecoder::decode(nullptr, 0).empty());
}

}  // namespace
}  // namespace norva_ocr::decode
