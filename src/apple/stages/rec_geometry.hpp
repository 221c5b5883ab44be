#pragma once
// What the Apple recognizer and angle classifier share: the ladder of batch sizes a graph is
// compiled for, the cut of a box list into ladder batches, and the crop of one text line (the
// homography and width that the GPU warp samples with) at the model's height and width.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "analysis/recognition/crop_geometry.hpp"
#include "norva_ocr/backend/device.hpp"
#include "norva_ocr/types.hpp"

namespace norva_ocr::recognition {

// Batch sizes a recognition graph may run at: padding every batch to one of them keeps the
// compiled shapes per width few.
inline constexpr std::array<int32_t, 7> kRecBatchLadder = {4, 8, 16, 32, 64, 128, 256};
// Default input widths of the recognizer's buckets.
inline constexpr std::array<int32_t, 9> kRecBucketWidths = {320, 480, 800, 1200, 1600, 2000, 2500, 3200, 4000};

}  // namespace norva_ocr::recognition

namespace norva_ocr::apple {

// Float elements of one batch input (32 MiB): bounds the batch size per width.
inline constexpr int64_t kRecBatchElementBudget = 8388608;

// The ladder entries b, in order, with max(width, 1) x height x 3 x b within `budget`; the
// first entry alone when none fits.
std::vector<int32_t> rec_batch_ladder(int width, int height, int64_t budget, std::span<const int32_t> ladder);

// One batch of a list of items: `count` real items from `start`, run at size `padded`.
struct LadderBatch {
  int32_t start = 0;
  int32_t count = 0;
  int32_t padded = 0;
};

// `items` cut into batches of at most the largest of `sizes` (ascending); each runs at the
// first size that holds it, or the largest. Empty when there are no sizes.
std::vector<LadderBatch> ladder_batches(int32_t items, const std::vector<int32_t>& sizes);

// The crop of one box at model height `height`, at most `width` wide (the crop rule every
// backend shares: recognition::line_crop_geometry).
recognition::CropGeometry rec_crop_geometry(const Box& box, int height, int width);

// Matrix and width slots for `count` boxes from boxes[first], then zero matrices and width 0
// up to `padded` (those crops stay zero).
void fill_crop_slots(const std::vector<Box>& boxes, size_t first, int count, int padded, int height, int width,
                     float* matrices, int32_t* widths);
// The same for crops whose geometry is already known (each at most `width` wide).
void fill_crop_slots(std::span<const recognition::CropGeometry> crops, int padded, int width, float* matrices,
                     int32_t* widths);

// The normalisation of line crops: byte x 2 / 255 - 1, planes R, G, B.
backend::NormParams crop_norm_params();

}  // namespace norva_ocr::apple
