#pragma once
// Format and dimensions read from an encoded image's header, so the decoded-size limits can be
// applied, and the one decoder of that format chosen, before anything decodes the pixels.

#include <cstddef>
#include <cstdint>

namespace norva_ocr::decode {

enum class ImageFormat : int32_t { kUnknown = 0, kPng, kJpeg, kBmp, kGif, kTiff, kWebp };

struct ImageHeader {
  ImageFormat format = ImageFormat::kUnknown;
  int64_t width = 0;
  int64_t height = 0;
};

// The format whose full signature opens the bytes (PNG: all 8 bytes; WebP: "RIFF" and "WEBP");
// kUnknown for anything else.
ImageFormat sniff_image_format(const uint8_t* data, size_t length);

// Signature and header of a PNG (IHDR), JPEG (the frame header the decoder acts on, found by
// its own marker search), BMP, GIF, TIFF (first directory) or WebP file. False when the format
// is unknown or the header truncated, malformed or ambiguous (a TIFF directory that repeats a
// size tag, a JPEG with no scan or two frame headers); `out` is then untouched. A refused file
// must not be decoded: the decoder may read another size from it.
bool read_image_header(const uint8_t* data, size_t length, ImageHeader& out);

const char* image_format_name(ImageFormat format);

}  // namespace norva_ocr::decode
