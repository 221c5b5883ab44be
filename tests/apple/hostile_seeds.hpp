#pragma once
// The hostile graphs of tests/fuzz/graph_seeds (graph.json, a NUL byte, then the weights), which
// the graph fuzzer starts from, and the message each is refused with when built at batch 2:
// attribute values whose shape arithmetic would overflow, integer vectors growing
// geometrically, and shapes that break a rule of the graph (the tensor and rank limits, empty
// dimensions, broadcasting, axes, windows, groups, reshape, concat, slice, squeeze, transpose,
// matmul).

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/paths.hpp"

namespace norva_ocr::apple::test {

struct HostileSeed {
  const char* name;
  const char* message;
};

inline constexpr HostileSeed kHostileSeeds[] = {
    {"folded_concat_bomb", "Concat -> 's1': an integer vector of 256 elements (at most 64)"},
    {"conv_transpose_stride_min",
     "ConvTranspose -> 'y': attribute \"strides\" value -9223372036854775808 outside 1..65536"},
    {"conv_same_stride_max", "Conv -> 'y': attribute \"strides\" value 9223372036854775807 outside 1..65536"},
    {"conv_dilation_max", "Conv -> 'y': attribute \"dilations\" value 4611686018427387904 outside 1..65536"},
    {"conv_pads_max", "Conv -> 'y': attribute \"pads\" value 9223372036854775807 outside 0..65536"},
    {"conv_stride_max_padded", "Conv -> 'y': attribute \"strides\" value 9223372036854775807 outside 1..65536"},
    {"conv_group_max", "Conv -> 'y': attribute \"group\" value 4611686018427387904 outside 1..65536"},
    {"maxpool_same_stride_max", "MaxPool -> 'y': attribute \"strides\" value 9223372036854775807 outside 1..65536"},
    {"placeholder_over_limit", "input 'x': graph: placeholder: shape [2,3,4294967936,1280] is too large"},
    {"resize_over_limit", "Resize -> 'y': broadcast: shape [2,1,1024,32,1024,32] is too large"},
    {"concat_over_limit", "Concat -> 'y': concat: shape [2,3,8192,8192] is too large"},
    {"add_no_broadcast", "Add -> 'y': add: shapes [2,3,4,4] and [5] do not broadcast"},
    {"softmax_axis_out_of_range", "Softmax -> 'y': softmax: axis 4 out of range for rank 4"},
    {"reshape_count_mismatch", "Reshape -> 'y': reshape: [2,3,4,4] cannot become [7,7]"},
    {"concat_mismatch", "Concat -> 'y': concat: [1,3,5,4] does not fit [2,3,4,4] on axis 1"},
    {"slice_axis_out_of_range", "Slice -> 'y': axis 9 outside [2,3,4,4,]"},
    {"matmul_inner_mismatch", "MatMul -> 'y': matmul: inner dimensions of [2,2,3] and [4,5] differ"},
    {"transpose_axis_repeated", "Transpose -> 'y': transpose: axis 0 repeated"},
    {"squeeze_not_one", "Squeeze -> 'y': squeeze: axis 1 of [2,3,4,4] is not 1"},
    {"conv_window_over_input", "Conv -> 'y': conv2d: window 9 larger than padded input 4"},
    {"conv_groups_mismatch", "Conv -> 'y': conv2d: 2 groups do not fit input [2,3,4,4] and weights [2,1,1,1]"},
    {"maxpool_pads_over_kernel", "MaxPool -> 'y': max_pool2d: pads must be smaller than the kernel"},
    {"conv_transpose_negative_size", "ConvTranspose -> 'y': conv_transpose2d: negative dimension in [2,1,-16,4]"},
    {"unsqueeze_rank_over_limit", "Unsqueeze -> 'y': expand_dims: rank 64 is above the limit of 6"},
    {"placeholder_rank_over_limit", "input 'x': graph: placeholder: rank 7 is above the limit of 6"},
    {"constant_rank_over_limit", "initializer 'c': graph: constant: rank 7 is above the limit of 6"},
    {"reshape_rank_over_limit", "Reshape -> 'y': reshape: rank 7 is above the limit of 6"},
    {"placeholder_zero_size", "input 'x': graph: placeholder: empty dimension in [2,0,4,4]"},
    {"slice_empty", "Slice -> 'y': slice: empty dimension in [2,3,0,4]"},
    {"mean_over_empty_axis", "ConvTranspose -> 't': conv_transpose2d: empty dimension in [2,1,0,4]"},
    {"initializer_empty_as_tensor", "initializer 'c' has no elements: it can serve as an integer vector only"},
};

inline std::string hostile_seed_dir() { return norva_test::source_dir() + "/tests/fuzz/graph_seeds"; }

// Every file of the seed directory, by name.
inline std::vector<std::string> hostile_seed_files() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(hostile_seed_dir()))
    names.push_back(entry.path().filename().string());
  return names;
}

// The seed split at its NUL byte into graph.json text and weights; false when it cannot be read.
inline bool read_hostile_seed(const std::string& name, std::string& json, std::vector<uint8_t>& weights) {
  std::ifstream in(hostile_seed_dir() + "/" + name, std::ios::binary);
  if (!in) return false;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t split = bytes.find('\0');
  if (split == std::string::npos) return false;
  json = bytes.substr(0, split);
  weights.assign(bytes.begin() + static_cast<std::ptrdiff_t>(split) + 1, bytes.end());
  return true;
}

}  // namespace norva_ocr::apple::test
