/*
 * Prepares per-batch recognizer input. rec_batch_ladder picks the batch sizes a bucket width may
 * run at within an element budget, and ladder_batches cuts an item count into batches of those
 * sizes. fill_crop_slots then writes one 3x3 matrix (nine floats) and one width per slot, zeroing
 * the slots past the real items so padded entries carry empty crops.
 */
#include "apple/stages/rec_geometry.hpp"

#include <algorithm>
#include <cstring>

namespace norva_ocr::apple {

namespace {

void write_crop_slot(const recognition::CropGeometry& g, int width, float* matrix, int32_t* width_slot) {
  // The slot width is clamped to the bucket width, even if the geometry is wider.
  std::memcpy(matrix, g.m, sizeof g.m);
  *width_slot = std::min(width, g.width);
}

void clear_crop_slots(int from, int padded, float* matrices, int32_t* widths) {
  for (int j = from; j < padded; ++j) {
    // Slots are nine floats apart, matching the stride used when they are written.
    std::fill_n(matrices + 9 * j, 9, 0.0f);
    widths[j] = 0;
  }
}

}  // namespace

std::vector<int32_t> rec_batch_ladder(int width, int height, int64_t budget, std::span<const int32_t> ladder) {
  std::vector<int32_t> sizes;
  // For example, width 320 at height 48 costs 46080 elements per item. A budget of 8388608 then
  // allows up to 182 items, so the ladder 4 to 256 gives sizes 4 through 128. A height of 0 or
  // less makes every entry fit.
  const int64_t per_item = static_cast<int64_t>(std::max(width, 1)) * std::max(height, 0) * 3;
  for (int32_t b : ladder)
    if (per_item * b <= budget) sizes.push_back(b);
  // When even the smallest size is over budget, it is still used, so a width is never left without
  // a batch size.
  if (sizes.empty() && !ladder.empty()) sizes.push_back(ladder.front());
  return sizes;
}

std::vector<LadderBatch> ladder_batches(int32_t items, const std::vector<int32_t>& sizes) {
  std::vector<LadderBatch> batches;
  if (sizes.empty()) return batches;
  const int32_t largest = sizes.back();
  for (int32_t start = 0; start < items;) {
    // With ascending sizes, count never exceeds the largest, so find_if always finds one. For
    // example, sizes {4, 8, 16} and 37 items give batches 16/16, 16/16 and 5 padded to 8.
    const int32_t count = std::min(items - start, largest);
    const auto fits = std::find_if(sizes.begin(), sizes.end(), [&](int32_t s) { return s >= count; });
    batches.push_back({start, count, fits != sizes.end() ? *fits : largest});
    start += count;
  }
  return batches;
}

recognition::CropGeometry rec_crop_geometry(const Box& box, int height, int width) {
  return recognition::line_crop_geometry(box, height, width);
}

void fill_crop_slots(const std::vector<Box>& boxes, size_t first, int count, int padded, int height, int width,
                     float* matrices, int32_t* widths) {
  for (int j = 0; j < count; ++j)
    write_crop_slot(rec_crop_geometry(boxes[first + static_cast<size_t>(j)], height, width), width, matrices + 9 * j,
                    widths + j);
  clear_crop_slots(count, padded, matrices, widths);
}

void fill_crop_slots(std::span<const recognition::CropGeometry> crops, int padded, int width, float* matrices,
                     int32_t* widths) {
  const int count = static_cast<int>(crops.size());
  for (int j = 0; j < count; ++j)
    write_crop_slot(crops[static_cast<size_t>(j)], width, matrices + 9 * j, widths + j);
  clear_crop_slots(count, padded, matrices, widths);
}

backend::NormParams crop_norm_params() {
  backend::NormParams n;
  for (int p = 0; p < 3; ++p) {
    n.mean[p] = 0.5f;
    n.inv_std[p] = 2.0f;
  }
  n.inv_scale = 1.0f / 255.0f;
  // Each byte becomes (byte/255 − 0.5) × 2, which equals byte × 2/255 − 1: 0 maps to −1 and 255 to
  // 1.
  n.order = 1;
  n.letterbox = false;
  return n;
}

}  // namespace norva_ocr::apple
