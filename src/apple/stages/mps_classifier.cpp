/*
 * Classifies each text line on the GPU as upright or upside down, and turns the upside-down boxes
 * in place. load reads the export's crop size, compiles one graph per ladder batch size and checks
 * that each gives two class scores per crop, then sizes the shared buffers for the largest batch.
 * run splits the boxes into ladder batches. For each batch it writes crop slots, warps the crops
 * from the page texture, runs the graph, waits, and reads one argmax index and score per crop. A
 * failure after the page has started raises OcrError rather than returning a partly turned page.
 */
#include "apple/stages/mps_classifier.hpp"

#include <algorithm>
#include <string>

#include "analysis/classification/score_rows.hpp"
#include "apple/diagnostics/profiler.hpp"
#include "apple/memory/retired_buffers.hpp"
#include "apple/platform/system_log.hpp"
#include "apple/queue/metal_device_queue.hpp"
#include "apple/stages/rec_geometry.hpp"
#include "engine/load_probe.hpp"
#include "norva_ocr/errors.hpp"

namespace norva_ocr::apple {

namespace {

// As on the host backend, whose runtime raises: lines left unturned would be read as
// confident garbage, so the page is not read at all.
[[noreturn]] void fail_page(const std::string& what) {
  throw OcrError("[apple] cls: " + what + " — the page's upside-down lines cannot be turned, so it is not read");
}

}  // namespace

MpsClassifier::MpsClassifier(std::shared_ptr<MetalAllocator> allocator) : allocator_(std::move(allocator)) {}

MpsClassifier::~MpsClassifier() = default;

std::vector<backend::DeviceBuffer*> MpsClassifier::buffers_() {
  // Every buffer a batch uses, so that a timed-out wait can retire them together.
  return {&matrices_, &widths_, &input_, &indices_, &scores_};
}

bool MpsClassifier::buffers_ready_() {
  const size_t n = static_cast<size_t>(max_batch_);
  const size_t crop = 3 * static_cast<size_t>(height_) * static_cast<size_t>(width_);
  // Sized for max_batch_ crops: with a batch of 8 and the default 80x160 crop, input holds
  // 8*3*80*160 floats (1,228,800 bytes), and matrices hold nine floats per crop.
  return ensure_buffer(matrices_, allocator_, n * 9 * sizeof(float)) &&
         ensure_buffer(widths_, allocator_, n * sizeof(int32_t)) &&
         ensure_buffer(input_, allocator_, n * crop * sizeof(float)) &&
         ensure_buffer(indices_, allocator_, n * sizeof(int32_t)) &&
         ensure_buffer(scores_, allocator_, n * sizeof(float));
}

bool MpsClassifier::load(const std::string& dir) {
  loaded_ = false;
  if (!engine_.load(dir)) return false;
  engine_.enable_argmax_head(true, 1);
  // An input shape that is not three dims keeps the previous crop size, which starts at 80x160.
  if (const std::vector<int> chw = engine_.input_chw(); chw.size() == 3) {
    height_ = chw[1];
    width_ = chw[2];
  }
  if (height_ < 1 || width_ < 1) {
    platform::system_log("[apple] cls: export input %dx%d has no crop size", height_, width_);
    return false;
  }
  batch_sizes_ = rec_batch_ladder(width_, height_, kRecBatchElementBudget, recognition::kRecBatchLadder);
  for (int32_t b : batch_sizes_)
    if (!engine_.prepare(b) || !gives_score_rows_(dir, b)) return false;
  max_batch_ = batch_sizes_.back();
  // Dropped so that they are allocated again for the new crop size and batch.
  for (backend::DeviceBuffer* b : buffers_()) b->reset();
  loaded_ = buffers_ready_();
  return loaded_;
}

// The argmax head reads class 1 of a row of two scores per crop; any other output (a
// detector's map, a recognizer's sequence) would fail every forward pass.
bool MpsClassifier::gives_score_rows_(const std::string& dir, int32_t batch) const {
  const std::vector<int64_t>& out = engine_.output_shape();
  if (out == std::vector<int64_t>{batch, classification::kClsClasses}) return true;
  engine::log_refusal(classification::kClsRefusal, dir, {batch, 3, height_, width_}, engine::shape_text(out));
  return false;
}

bool MpsClassifier::run_batch_(const backend::ImageView& view, int padded, MetalDeviceQueue& queue) {
  // Failures counted after this mark belong to this batch.
  const uint64_t mark = queue.failure_count();
  bool encoded = false;
  {
    ProfileScope scope("cls.gpu(warp+fwd+sync)");
    {
      BatchScope batch(queue);
      kernels_.warp_crops(view, static_cast<const float*>(matrices_.data), static_cast<const int*>(widths_.data),
                          static_cast<float*>(input_.data), padded, height_, width_, crop_norm_params(), queue);
      const std::vector<std::string>& names = engine_.input_names();
      std::vector<backend::OutputLease> leases;
      // encoded only says that the work was encoded; the wait below decides whether its results
      // can be read.
      encoded = engine_.run(
          {{names.empty() ? std::string() : names[0], input_.data, backend::kAppleShared, 0, 0,
            {padded, 3, height_, width_}}},
          {{"idx", indices_.data, backend::kAppleShared, 3, 0, {padded, 1}},
           {"max", scores_.data, backend::kAppleShared, 0, 0, {padded, 1}}},
          leases, queue);
    }
  }
  // Waited for also when nothing ran, so that the next batch never overwrites crops in use.
  const bool synced = queue.sync_ok(mark);
  // Work the wait gave up on keeps its buffers; the next batch gets new ones.
  if (!synced) retire_after_timeout(queue, buffers_(), view.data);
  return encoded && synced;
}

void MpsClassifier::run(const backend::ImageView& view, std::vector<Box>& boxes, backend::DeviceQueue& queue) {
  // With nothing loaded or nothing to classify, the boxes are left as they are and no error is
  // raised.
  if (!loaded_ || boxes.empty() || view.empty() || view.rows <= 0 || view.cols <= 0) return;
  if (view.kind != backend::kAppleShared) {
    // The warp samples the page's texture; host memory has none, and zero crops would be
    // classified like text.
    platform::system_log("[apple] cls: the page is not in Metal memory — leaving the boxes unturned");
    return;
  }
  auto* metal = dynamic_cast<MetalDeviceQueue*>(&queue);
  if (metal == nullptr) {
    platform::system_log("[apple] cls: the queue is not a Metal queue — leaving the boxes unturned");
    return;
  }
  int turned = 0;
  const int total = static_cast<int>(boxes.size());
  for (const LadderBatch& b : ladder_batches(total, batch_sizes_)) {
    {
      ProfileScope compile("cls.prepare(compile)");
      // Prepared again for this padded size before each batch; a compile failure raises instead of
      // leaving lines unread.
      if (!engine_.prepare(b.padded)) fail_page("the graph for batch " + std::to_string(b.padded) + " did not compile");
    }
    // Checked again because an earlier batch whose wait timed out retires the buffers.
    if (!buffers_ready_()) fail_page("its crop buffers could not be allocated");
    // Writes slots for boxes start to start+count-1 and pads them up to `padded`; only the first
    // count results are read below.
    fill_crop_slots(boxes, static_cast<size_t>(b.start), b.count, b.padded, height_, width_,
                    static_cast<float*>(matrices_.data), static_cast<int32_t*>(widths_.data));
    if (!run_batch_(view, b.padded, *metal))
      fail_page("forward FAILED on " + std::to_string(b.count) + " of " + std::to_string(total) + " line(s)");
    const auto* index = static_cast<const int32_t*>(indices_.data);
    const auto* score = static_cast<const float*>(scores_.data);
    for (int j = 0; j < b.count; ++j) {
      // A box is turned only when class 1 wins with a score strictly above 0.9. A score of exactly
      // 0.9f, or NaN, leaves the box as it is.
      if (index[j] != 1 || !(score[j] > kClsTurnScore)) continue;
      Box& box = boxes[static_cast<size_t>(b.start + j)];
      box = rotate_box_180(box);
      ++turned;
    }
  }
  if (turned > 0 && Profiler::enabled())
    platform::system_log_debug("[apple] cls flipped %d of %d box(es) 180", turned, static_cast<int>(boxes.size()));
}

}  // namespace norva_ocr::apple
