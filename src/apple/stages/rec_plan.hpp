#pragma once
// How the Apple recognizer cuts a page's lines into work: every box goes to the narrowest
// width bucket that holds its crop, each bucket's boxes are cut into ladder batches, and the
// batches run in rounds, round k holding the k-th batch of every bucket. A round touches each
// bucket at most once, so all its batches can use their buckets' buffers at the same time.

#include <cstdint>
#include <span>
#include <vector>

#include "norva_ocr/types.hpp"

namespace norva_ocr::apple {

// One batch of the planner: `count` real lines from `start` in the bucket's box list, run at
// the batch size `padded`.
struct RecBatch {
  int32_t bucket = 0;
  int32_t start = 0;
  int32_t count = 0;
  int32_t padded = 0;

  bool operator==(const RecBatch&) const = default;
};

// Fills assignment[i] with the indices of the boxes (in box order) whose crop at `height`
// fits bucket i of `widths` (ascending) first; a crop wider than every bucket goes to the
// last one, which squeezes it. The inner lists are reused.
void assign_rec_buckets(const std::vector<Box>& boxes, int height, std::span<const int32_t> widths,
                        std::vector<std::vector<int32_t>>& assignment);

// The same for crops of the given widths (crop_widths[i] is crop i's).
void assign_rec_buckets(std::span<const int32_t> crop_widths, std::span<const int32_t> widths,
                        std::vector<std::vector<int32_t>>& assignment);

// Assigns the boxes, then cuts each bucket's list into batches of its batch sizes
// (batch_lists[i], ascending; the ladder for the bucket's width under `budget` when the list
// is missing or empty), in bucket order.
std::vector<RecBatch> plan_rec_batches(const std::vector<Box>& boxes, int height, std::span<const int32_t> widths,
                                       const std::vector<std::vector<int32_t>>& batch_lists, int64_t budget,
                                       std::vector<std::vector<int32_t>>& assignment);

// The same for crops of the given widths.
std::vector<RecBatch> plan_rec_batches(std::span<const int32_t> crop_widths, int height,
                                       std::span<const int32_t> widths,
                                       const std::vector<std::vector<int32_t>>& batch_lists, int64_t budget,
                                       std::vector<std::vector<int32_t>>& assignment);

// The batches grouped into rounds: round k holds the k-th batch of every bucket that has
// one, in bucket order.
std::vector<std::vector<RecBatch>> rec_rounds(const std::vector<RecBatch>& batches);

}  // namespace norva_ocr::apple
