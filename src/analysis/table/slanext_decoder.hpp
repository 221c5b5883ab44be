#pragma once
// Host structure decoder of the table model: an attention GRU over the encoder's 256 x 96
// feature map with a structure head (50 classes) and a cell-location head (8 values), read
// from a headerless float32 weight file.

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

#include "analysis/table/char_dict.hpp"
#include "analysis/table/structure_decode.hpp"

namespace norva_ocr::table {

inline constexpr size_t kSlanextPositions = 256;  // T: encoder positions
inline constexpr size_t kSlanextChannels = 96;    // D: channels per position
inline constexpr size_t kSlanextHidden = 256;     // N: attention and GRU width
inline constexpr size_t kSlanextClasses = 50;     // K: structure classes
inline constexpr size_t kSlanextLocations = 8;    // L: four corners (x, y)
inline constexpr size_t kSlanextMaxSteps = 501;   // S: most recorded steps per region
inline constexpr int kSlanextInputSide = 488;     // encoder input is 488 x 488
// 547,386 float32 values back to back, little-endian, no header.
inline constexpr size_t kSlanextDecoderBytes = 2189544;

// Input-major layers (y = x W + b, element [i][o] at i * outputs + o); GRU matrices are row
// per gate (element [g][i] at g * inputs + i), gates in order reset, update, candidate.
struct SlanextDecoderWeights {
  std::vector<float> i2h_w;         // D x N
  std::vector<float> h2h_w;         // N x N
  std::vector<float> h2h_b;         // N
  std::vector<float> score_w;       // N
  std::vector<float> struct_fc1_w;  // N x N
  std::vector<float> struct_fc1_b;  // N
  std::vector<float> struct_fc2_w;  // N x K
  std::vector<float> struct_fc2_b;  // K
  std::vector<float> loc_fc1_w;     // N x N
  std::vector<float> loc_fc1_b;     // N
  std::vector<float> loc_fc2_w;     // N x L
  std::vector<float> loc_fc2_b;     // L
  std::vector<float> gru_w_ih;      // 3N x (D + K): context columns, then one-hot class
  std::vector<float> gru_w_hh;      // 3N x N
  std::vector<float> gru_b_ih;      // 3N
  std::vector<float> gru_b_hh;      // 3N

  // False after one error line naming the file: cannot open (with why: missing, not a regular
  // file, unreadable), truncated, trailing bytes.
  bool load(const std::string& path);
};

// Resizes `array` to n values and reads them; true when the stream is still good.
bool read_f32_array(std::istream& in, std::vector<float>& array, size_t n);

// Scratch of one decoding thread; sized per region, never shrunk.
struct SlanextDecodeWorkspace {
  std::vector<float> projected;       // T x N: features through i2h_w, once per region
  std::vector<float> hidden;          // N
  std::vector<float> hidden_proj;     // N
  std::vector<float> attention;       // T
  std::vector<float> context;         // D
  std::vector<float> gates_input;     // 3N
  std::vector<float> gates_hidden;    // 3N
  std::vector<float> struct_hidden;   // N
  std::vector<float> class_scores;    // K
  std::vector<float> loc_hidden;      // N
  std::vector<float> loc_values;      // L
  std::vector<float> step_scores;     // recorded steps x K
  std::vector<float> step_locations;  // recorded steps x L
  std::vector<float> step_probs;      // recorded steps x K
};

// `features`: the encoder output, T x D, position-major. The crop size scales the cell quads
// back to crop pixels.
StructureResult slanext_host_decode(const float* features, const SlanextDecoderWeights& w,
                                    const CharDict& dict, int crop_width, int crop_height);

namespace detail {
// Branch-free exp and tanh that vectorise: the attention evaluates T x N tanh per step.
// Absolute error of fast_tanh below 2e-7.
float fast_exp(float x);
float fast_tanh(float x);
}  // namespace detail

}  // namespace norva_ocr::table
