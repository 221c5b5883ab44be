#pragma once
// Table-structure encoder: cuts a region out of the page, scales it into a 488 x 488 input,
// runs the encoder model on its own ONNX Runtime session and decodes the feature map with the
// host decoder. Immutable after `load`; `infer` may run on several threads at once.

#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "analysis/table/char_dict.hpp"
#include "analysis/table/slanext_decoder.hpp"
#include "analysis/table/structure_decode.hpp"
#include "engine/ort_threads.hpp"
#include "norva_ocr/types.hpp"

namespace norva_ocr::table {

class OrtSlanextEncoder {
 public:
  OrtSlanextEncoder();
  ~OrtSlanextEncoder();
  OrtSlanextEncoder(const OrtSlanextEncoder&) = delete;
  OrtSlanextEncoder& operator=(const OrtSlanextEncoder&) = delete;

  // Encoder model, decoder weight file, dictionary (empty = built-in). False after one line
  // on standard error, also when a named dictionary cannot be read.
  bool load(const std::string& encoder, const std::string& decoder, const std::string& dictionary);

  // Structure of one region of an 8-bit B, G, R page: cell quads in crop pixels and the
  // crop's origin on the page. An empty result when nothing is loaded, the page is empty or
  // not 8-bit three-channel, or the model run fails (reported).
  StructureResult infer(const cv::Mat& page, const Box& region) const;

  const CharDict& dict() const { return dict_; }
  // The encoder session's thread settings; zeros when no encoder is loaded.
  engine::SessionThreads threads() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  SlanextDecoderWeights weights_;
  CharDict dict_;
};

namespace detail {

// The region's crop in the page: corner extremes clamped to the page, at least 1 x 1; empty
// for an empty page.
cv::Rect table_crop_rect(const Box& region, int rows, int cols);

// Zeroes the 3 x 488 x 488 input, then resamples the crop (bilinear, pixel centres) into its
// top-left corner with the aspect ratio kept, planes R, G, B, normalised with the ImageNet
// mean and deviation. Returns the filled width and height.
cv::Size fill_encoder_input(const cv::Mat& crop, float* input);

}  // namespace detail

}  // namespace norva_ocr::table
