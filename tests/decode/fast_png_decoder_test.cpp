/*
 * Checks FastPngDecoder::decode against files from OpenCV's PNG encoder and from spng, which also
 * writes palette and interlaced files. Every decoded image is expected as 8-bit three-channel BGR:
 * grey is spread to three channels, alpha is dropped, and 16-bit input still comes out as CV_8UC3.
 * Damaged or truncated input, and headers over the dimension limit, must give an empty Mat. One
 * test raises the limit through detail::max_image_dim_slot() and restores it before any assertion
 * can end the test.
 */
#include <gtest/gtest.h>

#include <spng.h>

#include <cstring>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "decode/fast_png_decoder.hpp"
#include "decode/test_images.hpp"
#include "norva_ocr/decode_limits.hpp"

namespace norva_ocr::decode {
namespace {

std::vector<uint8_t> encode(const cv::Mat& m) {
  std::vector<uint8_t> out;
  // The return value of imencode is not checked, so a failed encode leaves `out` empty.
  cv::imencode(".png", m, out);
  return out;
}

cv::Mat decode(const std::vector<uint8_t>& bytes) {
  return FastPngDecoder::decode(bytes.data(), bytes.size());
}

cv::Mat random_image(int rows, int cols, int type) {
  cv::Mat m(rows, cols, type);
  // The upper bound follows the depth, 65535 for 16-bit mats and 255 otherwise, so every sample
  // value of the type can occur.
  cv::randu(m, 0, (CV_MAT_DEPTH(type) == CV_16U) ? 65535 : 255);
  return m;
}

// Encodes with spng: palette images and interlacing, which OpenCV does not write.
std::vector<uint8_t> spng_encode(const std::vector<uint8_t>& pixels, uint32_t w, uint32_t h,
                                 uint8_t color_type, bool interlaced, const spng_plte* plte) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = 8;
  ihdr.color_type = color_type;
  ihdr.interlace_method = interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
  spng_set_ihdr(ctx, &ihdr);
  // Only palette images get a PLTE chunk; truecolour callers pass nullptr.
  if (plte != nullptr) spng_set_plte(ctx, const_cast<spng_plte*>(plte));
  std::vector<uint8_t> out;
  // On any spng failure `out` stays empty.
  if (spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0) {
    size_t len = 0;
    int err = 0;
    auto* buf = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &len, &err));
    if (buf != nullptr) out.assign(buf, buf + len);
    // The buffer returned by spng_get_png_buffer is the caller's to release with free, which also
    // accepts a null pointer.
    free(buf);
  }
  spng_ctx_free(ctx);
  return out;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
  // NORM_INF of the difference is the largest per-sample gap, so 0 means every sample matches.
  // Size and type are compared first because norm needs operands of equal shape.
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(FastPngDecoder, ColourGreyAndAlphaBecomeBgr) {
  const cv::Mat bgr = random_image(37, 53, CV_8UC3);
  EXPECT_TRUE(same(decode(encode(bgr)), bgr));

  const cv::Mat grey = random_image(20, 31, CV_8UC1);
  cv::Mat grey3;
  cv::cvtColor(grey, grey3, cv::COLOR_GRAY2BGR);
  EXPECT_TRUE(same(decode(encode(grey)), grey3));

  // Alpha is dropped, the colour kept as stored.
  const cv::Mat bgra = random_image(9, 14, CV_8UC4);
  cv::Mat dropped;
  cv::cvtColor(bgra, dropped, cv::COLOR_BGRA2BGR);
  EXPECT_TRUE(same(decode(encode(bgra)), dropped));
}

TEST(FastPngDecoder, PaletteAndInterlacedFiles) {
  spng_plte plte{};
  plte.n_entries = 3;
  plte.entries[0] = {255, 0, 0, 255};
  plte.entries[1] = {0, 128, 0, 255};
  plte.entries[2] = {1, 2, 3, 255};
  std::vector<uint8_t> indices = {0, 1, 2, 2, 1, 0};
  const cv::Mat pal = decode(spng_encode(indices, 3, 2, SPNG_COLOR_TYPE_INDEXED, false, &plte));
  ASSERT_EQ(pal.type(), CV_8UC3);
  ASSERT_EQ(pal.size(), cv::Size(3, 2));
  // Palette entries are stored as R, G, B, so index 0 (255, 0, 0) must come back as BGR (0, 0,
  // 255), and index 2 (1, 2, 3) as (3, 2, 1).
  EXPECT_EQ(pal.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(pal.at<cv::Vec3b>(0, 1), cv::Vec3b(0, 128, 0));
  EXPECT_EQ(pal.at<cv::Vec3b>(1, 0), cv::Vec3b(3, 2, 1));

  const cv::Mat rgb = random_image(29, 41, CV_8UC3);
  std::vector<uint8_t> pixels(rgb.total() * 3);
  // Packs the Mat into a contiguous row-major buffer of 41 x 3 bytes per row, the layout
  // spng_encode_image takes for 8-bit truecolour.
  for (int r = 0; r < rgb.rows; ++r)
    for (int c = 0; c < rgb.cols; ++c)
      for (int k = 0; k < 3; ++k)
        pixels[(static_cast<size_t>(r) * rgb.cols + c) * 3 + k] = rgb.at<cv::Vec3b>(r, c)[k];
  const auto interlaced = spng_encode(pixels, 41, 29, SPNG_COLOR_TYPE_TRUECOLOR, true, nullptr);
  ASSERT_FALSE(interlaced.empty());
  cv::Mat expected;
  cv::cvtColor(rgb, expected, cv::COLOR_RGB2BGR);  // the file holds `rgb` as R, G, B
  EXPECT_TRUE(same(decode(interlaced), expected));
}

TEST(FastPngDecoder, SixteenBitGoesThroughOpenCv) {
  const cv::Mat deep = random_image(12, 18, CV_16UC3);
  auto bytes = encode(deep);
  // Byte 24 is the IHDR bit depth (after the 8-byte signature, chunk length, type, width and
  // height). This confirms that OpenCV wrote a 16-bit file, so the deep path really runs.
  ASSERT_EQ(bytes[24], 16);
  const cv::Mat out = decode(bytes);
  ASSERT_EQ(out.type(), CV_8UC3);
  EXPECT_EQ(out.size(), deep.size());

  // Width 0 in the header: refused before any decoding.
  std::memset(bytes.data() + 16, 0, 4);
  EXPECT_TRUE(decode(bytes).empty());
}

// The 16-bit branch checked four magic bytes only, then handed the bytes to OpenCV's format
// detection, whose DICOM reader claimed "DICM" at offset 128 and aborted the process. Now
// spng validates the whole signature and IHDR of every file first.
TEST(FastPngDecoder, SixteenBitNeedsAValidSignatureAndHeader) {
  const std::vector<uint8_t> crafted = decode_test::with_dicom_marker(decode_test::png16_magic_only());
  EXPECT_TRUE(decode(crafted).empty());
  auto deep = encode(random_image(4, 4, CV_16UC3));
  deep[29] ^= 0xFF;  // IHDR's CRC
  EXPECT_TRUE(decode(deep).empty());
}

TEST(FastPngDecoder, LimitsAreCheckedOnTheHeader) {
  // Only the width exceeds the limit; with 10 rows the file stays small.
  const auto wide = encode(cv::Mat(10, 20000, CV_8UC3, cv::Scalar(1, 2, 3)));
  EXPECT_TRUE(decode(wide).empty());  // default MAX_IMAGE_DIM 16384

  int32_t& dim = detail::max_image_dim_slot();
  const int32_t saved = dim;
  // Raising the slot lets the same file through. It is restored before the assertions, so a
  // failure cannot leave the raised limit in place for later tests.
  dim = 30000;
  const cv::Mat out = decode(wide);
  dim = saved;
  ASSERT_EQ(out.size(), cv::Size(20000, 10));
  // The last pixel of the last row shows that the whole wide image was decoded with its stored
  // colour.
  EXPECT_EQ(out.at<cv::Vec3b>(9, 19999), cv::Vec3b(1, 2, 3));
}

TEST(FastPngDecoder, DamagedInputGivesEmpty) {
  const auto good = encode(random_image(40, 40, CV_8UC3));
  // 33 bytes is the signature plus the complete IHDR chunk (8 + 4 + 4 + 13 + 4), so only the image
  // data is missing.
  std::vector<uint8_t> header_only(good.begin(), good.begin() + 33);
  std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  // A full eight-byte signature followed by four bytes that do not form a chunk.
  std::vector<uint8_t> magic_only = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3, 4};
  std::vector<uint8_t> bad_crc = good;
  bad_crc[good.size() / 2] ^= 0xFF;
  for (const auto* bytes : {&header_only, &cut, &magic_only, &bad_crc})
    EXPECT_TRUE(decode(*bytes).empty());
  EXPECT_TRUE(FastPngDecoder::decode(nullptr, 0).empty());
  // Three bytes are too few even for the signature, although the pointer is valid.
  EXPECT_TRUE(FastPngDecoder::decode(good.data(), 3).empty());
}

}  // namespace
}  // namespace norva_ocr::decode
