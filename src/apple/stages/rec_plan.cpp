/*
 * Sorts line crops into width buckets, cuts each bucket's list into batches and groups the batches
 * into rounds. The Box overloads compute crop widths with recognition::box_crop_width and pass
 * them to the span overloads. plan_rec_batches fills the caller's assignment, and each RecBatch's
 * start and count index into assignment[bucket]. Those lists must therefore stay unchanged while
 * the batches are used.
 */
#include "apple/stages/rec_plan.hpp"

#include <algorithm>

#include "analysis/recognition/crop_geometry.hpp"
#include "apple/stages/rec_geometry.hpp"

namespace norva_ocr::apple {

namespace {

std::vector<int32_t> box_crop_widths(const std::vector<Box>& boxes, int height) {
  std::vector<int32_t> crop_widths;
  crop_widths.reserve(boxes.size());
  for (const Box& box : boxes) crop_widths.push_back(recognition::box_crop_width(box, height));
  return crop_widths;
}

}  // namespace

void assign_rec_buckets(std::span<const int32_t> crop_widths, std::span<const int32_t> widths,
                        std::vector<std::vector<int32_t>>& assignment) {
  // resize keeps the existing inner vectors, and clearing them instead of rebuilding keeps their
  // capacity for the next page.
  assignment.resize(widths.size());
  for (auto& list : assignment) list.clear();
  // With no buckets, the assignment stays empty and no box is placed.
  if (widths.empty()) return;
  for (size_t k = 0; k < crop_widths.size(); ++k) {
    const int32_t w = crop_widths[k];
    const auto fits = std::find_if(widths.begin(), widths.end(), [&](int32_t bucket) { return bucket >= w; });
    // With widths {320, 480, 800}, a crop of 320 goes to bucket 0 (because the test is >=), a crop
    // of 500 to bucket 2, and a crop of 900, wider than all, also to bucket 2.
    const size_t bucket = fits != widths.end() ? static_cast<size_t>(fits - widths.begin()) : widths.size() - 1;
    assignment[bucket].push_back(static_cast<int32_t>(k));
  }
}

void assign_rec_buckets(const std::vector<Box>& boxes, int height, std::span<const int32_t> widths,
                        std::vector<std::vector<int32_t>>& assignment) {
  assign_rec_buckets(box_crop_widths(boxes, height), widths, assignment);
}

std::vector<RecBatch> plan_rec_batches(std::span<const int32_t> crop_widths, int height,
                                       std::span<const int32_t> widths,
                                       const std::vector<std::vector<int32_t>>& batch_lists, int64_t budget,
                                       std::vector<std::vector<int32_t>>& assignment) {
  assign_rec_buckets(crop_widths, widths, assignment);
  std::vector<RecBatch> batches;
  for (size_t i = 0; i < widths.size(); ++i) {
    const auto count = static_cast<int32_t>(assignment[i].size());
    if (count == 0) continue;
    // batch_lists may be shorter than widths; a missing or empty list falls back to the ladder.
    const bool stored = i < batch_lists.size() && !batch_lists[i].empty();
    const std::vector<int32_t> sizes =
        stored ? batch_lists[i] : rec_batch_ladder(widths[i], height, budget, recognition::kRecBatchLadder);
    for (const LadderBatch& b : ladder_batches(count, sizes))
      batches.push_back({static_cast<int32_t>(i), b.start, b.count, b.padded});
  }
  return batches;
}

std::vector<RecBatch> plan_rec_batches(const std::vector<Box>& boxes, int height, std::span<const int32_t> widths,
                                       const std::vector<std::vector<int32_t>>& batch_lists, int64_t budget,
                                       std::vector<std::vector<int32_t>>& assignment) {
  return plan_rec_batches(box_crop_widths(boxes, height), height, widths, batch_lists, budget, assignment);
}

std::vector<std::vector<RecBatch>> rec_rounds(const std::vector<RecBatch>& batches) {
  std::vector<std::vector<RecBatch>> rounds;
  // The planner emits each bucket's batches together and in order: a batch's round is its
  // rank among the batches of its bucket.
  size_t rank = 0;
  for (size_t k = 0; k < batches.size(); ++k) {
    // Buckets [0, 0, 1, 2, 2, 2] get ranks 0, 1, 0, 0, 1, 2, giving rounds {b0, b1, b2}, {b0, b2}
    // and {b2}. A bucket whose batches were not adjacent would restart at rank 0.
    rank = k > 0 && batches[k].bucket == batches[k - 1].bucket ? rank + 1 : 0;
    if (rounds.size() <= rank) rounds.resize(rank + 1);
    rounds[rank].push_back(batches[k]);
  }
  return rounds;
}

}  // namespace norva_ocr::apple
