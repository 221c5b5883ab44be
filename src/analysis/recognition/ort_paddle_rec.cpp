/*
 * Reads the text in a page's boxes with a recognition model run through an engine, giving one
 * RecResult per box. run and run_batched plan the crops with LineCrops (a whole line per item, or
 * overlapping pieces of a long line) and group the items into units: one item each, or runs of up
 * to batch_n_ items of equal bucket width. read_units_ prepares, infers and decodes every unit in
 * turn through a Slot, or overlaps the neighbours' preparing and decoding on a helper thread using
 * two slots. finish_lines_ then decodes the lines whose steps were kept and sets dropped_.
 * Settings come from the environment at construction, and without a loaded engine every box stays
 * blank.
 */
#include "analysis/recognition/ort_paddle_rec.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>

#include "analysis/recognition/crop_geometry.hpp"
#include "analysis/recognition/ctc_decode.hpp"
#include "analysis/recognition/dict_fit.hpp"
#include "analysis/recognition/text_crop.hpp"
#include "engine/load_probe.hpp"
#include "engine/ort_session_policy.hpp"
#include "norva_ocr/env.hpp"
#include "norva_ocr/log.hpp"
#include "norva_ocr/log_ratelimit.hpp"
#include "norva_ocr/prof.hpp"

namespace norva_ocr::recognition {

namespace {

// Batch size taken when the provider's precision class is 3 and REC_BATCH_N is not set.
constexpr int kGpuBatch = 32;

}  // namespace

namespace detail {

// Fixed buckets: the first listed width at least min(width, kRecMaxWidth), never below `width`.
// Otherwise `width` is rounded up to a multiple of `step`, capped at kRecMaxWidth but never below
// `width`: e.g. width 100, step 16 gives 112 when kRecMaxWidth is at least 112.
int rec_bucket_width(int width, bool fixed, int step) {
  if (fixed) {
    const int w = std::min(width, kRecMaxWidth);
    for (int b : kFixedBucketWidths)
      if (b >= w) return std::max(b, width);
    // No listed bucket is wide enough.
    return std::max(kRecMaxWidth, width);
  }
  int b = width;
  if (step >= 2) b = (width + step - 1) / step * step;
  return std::max(std::min(b, kRecMaxWidth), width);
}

// How many of the batch rows of a [rows, steps, classes] output are wholly inside `count` floats:
// shape {4, 40, 100} with count 12000 gives row 4000 and min(4, 3) = 3. A rank below 3, a negative
// dimension or no row gives 0.
int64_t usable_logit_rows(const std::vector<int64_t>& shape, size_t count) {
  if (shape.size() < 3 || shape[0] < 1 || shape[1] < 0 || shape[2] < 0) return 0;
  const uint64_t row = static_cast<uint64_t>(shape[1]) * static_cast<uint64_t>(shape[2]);
  if (row == 0) return shape[0];  // empty rows decode to empty text
  return std::min<int64_t>(shape[0], static_cast<int64_t>(count / row));
}

}  // namespace detail

// The once_flag is static, so across every instance in the process the body runs once only
// (std::call_once lets a later call retry if the body throws).
void rec_selftest_once(const std::function<void()>& body) {
  static std::once_flag once;
  std::call_once(once, body);
}

// Given the output of a batch of two identical crops, decodes its first two rows and logs whether
// they read the same text; fewer than two usable rows is logged as unusable.
void rec_selftest_report(const char* path, const float* data, const std::vector<int64_t>& shape,
                         size_t count, const std::vector<std::string>& labels) {
  if (data == nullptr || detail::usable_logit_rows(shape, count) < 2) {
    log::log_msg(log::kInfo, "rec selftest", "path", path, "row0", std::string(), "row1",
                 std::string(), "verdict", "UNUSABLE");
    return;
  }
  const int steps = static_cast<int>(shape[1]);
  const int classes = static_cast<int>(shape[2]);
  const size_t row = static_cast<size_t>(steps) * static_cast<size_t>(classes);
  const backend::RecResult a = ctc_greedy_decode_raw(data, steps, classes, labels);
  const backend::RecResult b = ctc_greedy_decode_raw(data + row, steps, classes, labels);
  log::log_msg(log::kInfo, "rec selftest", "path", path, "row0", a.first, "row1", b.first,
               "verdict", a.first == b.first ? "MATCH" : "MISMATCH");
}

// Each setting is clamped to its range; REC_ZEROCOPY and REC_OVERLAP are on unless set to 0, while
// REC_FIXED_BUCKETS and REC_SELFTEST are on only when set to 1.
OrtPaddleRec::OrtPaddleRec() {
  batch_n_ = env::get_int_clamped("REC_BATCH_N", 1, 1, 256);
  bucket_step_ = env::get_int_clamped("REC_BUCKET_STEP", 16, 1, kRecMaxWidth);
  fixed_buckets_ = env::flag_is_one("REC_FIXED_BUCKETS");
  zero_copy_ = env::flag_unless_zero("REC_ZEROCOPY", true);
  selftest_ = env::flag_is_one("REC_SELFTEST");
  overlap_ = env::flag_unless_zero("REC_OVERLAP", true);
}

OrtPaddleRec::~OrtPaddleRec() = default;
OrtPaddleRec::OrtPaddleRec(OrtPaddleRec&&) noexcept = default;
OrtPaddleRec& OrtPaddleRec::operator=(OrtPaddleRec&&) noexcept = default;

// On any failure engine_ is left empty or reset, so run gives blank results and counts every box
// as dropped.
bool OrtPaddleRec::load_model(const std::string& path) {
  engine_ = engine::make_stage_engine(path, use_ep, ep);
  if (!engine_->load()) return false;
  // Probed at the widest crop, the largest input the stage will give it.
  const std::vector<int64_t> probe{1, 3, kRecHeight, kRecMaxWidth};
  const std::string failure = engine_->probe_output_dims(probe, seq_len_, num_classes_);
  if (!failure.empty()) {
    engine::log_refusal(kRecRefusal, engine_->model_path(), probe, failure);
    engine_.reset();
    return false;
  }
  log::log_msg(log::kDebug, "OrtPaddleRec output dims probed", "seq_len",
               static_cast<int32_t>(seq_len_), "num_classes", static_cast<int32_t>(num_classes_));
  // The GPU defaults replace only settings the environment leaves unset.
  if (engine::provider_precision_class(engine_->provider_name()) == 3) {
    if (env::get_string("REC_BATCH_N", "").empty()) batch_n_ = kGpuBatch;
    if (env::get_string("REC_FIXED_BUCKETS", "").empty()) fixed_buckets_ = true;
  }
  return true;
}

// Checks the label count against num_classes_ as probed by load_model, so the model is loaded
// first.
bool OrtPaddleRec::load_dict(const std::string& path) {
  if (!load_label_dict(path, labels_)) return false;
  return dict_fits_model(path, labels_.size(), num_classes_, engine_ ? engine_->model_path() : std::string());
}

int OrtPaddleRec::rec_target_width(const Box& box) const { return box_crop_width(box, kRecHeight); }

// `out` is zero-filled first, so the columns past the crop in each row stay 0.
void OrtPaddleRec::preprocess_box(const cv::Mat& page, const Box& box, int width,
                                  std::vector<float>& out) {
  out.assign(static_cast<size_t>(3) * model_height_ * width, 0.0f);
  warp_text_crop(page, box, model_height_, width, warped_);
  crop_to_planes(warped_, width, out.data());
}

// With no engine every box counts as dropped; otherwise finish_lines_ sets the count later.
std::vector<backend::RecResult> OrtPaddleRec::blank_results_(size_t count) {
  dropped_ = engine_ ? 0 : static_cast<int32_t>(count);
  return std::vector<backend::RecResult>(count, backend::RecResult{"", 0.0f});
}

// With batch_n_ below 2 every item is its own unit, and unit.first is the item index itself.
std::vector<backend::RecResult> OrtPaddleRec::run(const cv::Mat& page, const std::vector<Box>& boxes) {
  if (batch_n_ >= 2) return run_batched(page, boxes);
  std::vector<backend::RecResult> results = blank_results_(boxes.size());
  if (boxes.empty() || !engine_) return results;
  // The columns per time step come from the widest input and the probed sequence length, so pieces
  // start on the model's step grid.
  crops_.plan(boxes, model_height_, kRecMaxWidth, columns_per_step(kRecMaxWidth, seq_len_), words_);
  units_.clear();
  for (size_t k = 0; k < crops_.size(); ++k) units_.push_back({static_cast<int32_t>(k), 1});
  read_units_(page, boxes, false, results);
  finish_lines_(results);
  return results;
}

// Records are sorted by bucket width so that crops of one width fall together in a batch; results
// go to their boxes by item, so their order within a width does not matter.
std::vector<backend::RecResult> OrtPaddleRec::run_batched(const cv::Mat& page,
                                                         const std::vector<Box>& boxes) {
  std::vector<backend::RecResult> results = blank_results_(boxes.size());
  if (boxes.empty() || !engine_) return results;
  if (selftest_) rec_selftest_once([&] { run_selftest_(page, boxes.front()); });

  {
    prof::ScopedStageTimer pre(prof::kRecPre);
    crops_.plan(boxes, model_height_, kRecMaxWidth, columns_per_step(kRecMaxWidth, seq_len_), words_);
    records_.clear();
    records_.reserve(crops_.size());
    for (size_t k = 0; k < crops_.size(); ++k) {
      const int w = crops_[k].width;
      records_.push_back({static_cast<int32_t>(k), w, detail::rec_bucket_width(w, fixed_buckets_, bucket_step_)});
    }
    std::sort(records_.begin(), records_.end(),
              [](const CropRecord& a, const CropRecord& b) { return a.bucket_width < b.bucket_width; });
  }
  units_.clear();
  size_t start = 0;
  // Groups consecutive records of equal bucket width, at most batch_n_ each: widths 80, 80, 80,
  // 160 with batch_n_ 2 give units {0, 2}, {2, 1} and {3, 1}, whose first indexes records_.
  while (start < records_.size()) {
    size_t end = start + 1;
    while (end < records_.size() && end - start < static_cast<size_t>(batch_n_) &&
           records_[end].bucket_width == records_[start].bucket_width)
      ++end;
    units_.push_back({static_cast<int32_t>(start), static_cast<int32_t>(end - start)});
    start = end;
  }
  read_units_(page, boxes, true, results);
  finish_lines_(results);
  return results;
}

// dropped_ becomes the number of boxes with a failed item, as counted by finish.
void OrtPaddleRec::finish_lines_(std::vector<backend::RecResult>& results) {
  // Lines read in pieces are decoded here, so that time counts as decoding.
  std::optional<prof::ScopedStageTimer> decode;
  if (crops_.keeps_any()) decode.emplace(prof::kRecDecode);
  dropped_ = crops_.finish(labels_, results);
}

// Overlapping needs at least two units and a helper thread; otherwise slot 0 serves every unit in
// turn, with the hook called between model runs only.
void OrtPaddleRec::read_units_(const cv::Mat& page, const std::vector<Box>& boxes, bool batched,
                               std::vector<backend::RecResult>& results) {
  if (overlap_ && units_.size() >= 2 && ensure_worker_()) {
    read_overlapped_(page, boxes, batched, results);
    return;
  }
  Slot& slot = slots_[0];
  for (const Unit& unit : units_) {
    if (&unit != &units_.front()) between_runs_hook_();
    prepare_(page, boxes, batched, unit, slot);
    infer_(batched, slot, 0);
    decode_(batched, slot, results);
  }
}

// Unit u runs on the caller's thread from slot u % 2 while the helper fills the other slot
// with unit u + 1 after decoding unit u - 1 from it. Counting, warnings and the engine stay on
// the caller's thread, in unit order, so results, counts and log lines are those of the plain
// loop.
void OrtPaddleRec::read_overlapped_(const cv::Mat& page, const std::vector<Box>& boxes, bool batched,
                                    std::vector<backend::RecResult>& results) {
  const size_t count = units_.size();
  size_t u = 0;
  // Captures u by reference, so each start runs it for the unit whose model run is under way; at u
  // = 0 there is nothing yet to decode.
  auto side_job = [&] {
    Slot& other = slots_[(u + 1) % 2];
    if (u >= 1) decode_(batched, other, results);
    if (u + 1 < count) prepare_(page, boxes, batched, units_[u + 1], other);
  };
  // Declared after the job: when a model run throws, the helper is waited for before the job
  // and the slots it works on go away.
  struct WaitOnExit {
    SideWorker& worker;
    ~WaitOnExit() {
      try {
        worker.wait();
      } catch (...) {  // the exception already leaving wins
      }
    }
  } wait_on_exit{*worker_};

  // The first unit is prepared on the caller's thread, since no unit's run precedes it.
  prepare_(page, boxes, batched, units_[0], slots_[0]);
  for (; u < count; ++u) {
    // The helper is idle here: a throw leaves no job running on the slots.
    if (u > 0) between_runs_hook_();
    worker_->start(side_job);
    infer_(batched, slots_[u % 2], static_cast<int>(u % 2));
    // Waited for before the next unit, whose run uses the slot the helper has just filled.
    worker_->wait();
  }
  // The helper's decoding stays one unit behind, so the last unit is decoded here.
  decode_(batched, slots_[(count - 1) % 2], results);
}

// When no thread can be created, overlapping is turned off for this instance and units are read
// one after another.
bool OrtPaddleRec::ensure_worker_() {
  // In a forked child the helper thread stayed in the parent: a new one takes its place (the
  // old worker leaves the parent's thread state alone when it goes).
  if (worker_ && worker_->inherited()) worker_.reset();
  if (worker_) return true;
  try {
    worker_ = std::make_unique<SideWorker>();
    return true;
  } catch (const std::system_error& e) {
    overlap_ = false;
    log::log_msg(log::kWarn, "cpu rec: no helper thread; crops are prepared and decoded one after another",
                 "error", std::string(e.what()));
    return false;
  }
}

int32_t OrtPaddleRec::unit_item_(bool batched, const Unit& unit, int j) const {
  return batched ? records_[static_cast<size_t>(unit.first + j)].item : unit.first + j;
}

// A piece is warped from its own page geometry, a whole line from its box at the item's width. An
// OpenCV error fails this item only: the slot keeps the count and the last message for infer_ to
// log.
bool OrtPaddleRec::cut_crop_(const cv::Mat& page, const std::vector<Box>& boxes, int32_t item, Slot& slot) {
  const LineCrops::Item& crop = crops_[static_cast<size_t>(item)];
  try {
    if (crop.piece) warp_crop(page, crop.geom, model_height_, warped_);
    else warp_text_crop(page, boxes[static_cast<size_t>(crop.box)], model_height_, crop.width, warped_);
    if (words_) crops_.keep_ink(static_cast<size_t>(item), warped_);
    return true;
  } catch (const cv::Exception& e) {
    // Confined to this crop: its box is dropped, the page reads on.
    crops_.mark_failed(static_cast<size_t>(item));
    ++slot.crop_failures;
    slot.crop_error = e.what();
    return false;
  }
}

// Every record in a batched unit shares the first record's bucket width, so that width serves the
// whole input tensor.
void OrtPaddleRec::prepare_(const cv::Mat& page, const std::vector<Box>& boxes, bool batched, const Unit& unit,
                            Slot& slot) {
  prof::ScopedStageTimer pre(prof::kRecPre);
  slot.unit = unit;
  slot.has_logits = false;
  slot.crop_failures = 0;
  slot.width = batched ? records_[static_cast<size_t>(unit.first)].bucket_width
                       : crops_[static_cast<size_t>(unit.first)].width;
  const size_t plane_set = static_cast<size_t>(3) * model_height_ * static_cast<size_t>(slot.width);
  // Zero-filled for all the unit's crops, so a failed crop's planes stay zero and every row beyond
  // a crop's width is padding.
  slot.input.assign(plane_set * static_cast<size_t>(unit.count), 0.0f);
  for (int j = 0; j < unit.count; ++j) {
    // Cropped at its own width straight into its place; the rest of each row stays padding.
    if (cut_crop_(page, boxes, unit_item_(batched, unit, j), slot))
      crop_to_planes(warped_, slot.width, slot.input.data() + plane_set * static_cast<size_t>(j));
  }
}

void OrtPaddleRec::mark_failed_(bool batched, const Unit& unit, int from, int to) {
  for (int j = from; j < to; ++j) crops_.mark_failed(static_cast<size_t>(unit_item_(batched, unit, j)));
}

// Logs crop failures on the caller's thread. Unbatched, the unit's only crop failed, so the model
// is not run; a batch runs with the failed crops' zero planes and decode_ skips them.
void OrtPaddleRec::infer_(bool batched, Slot& slot, int index) {
  const int n = slot.unit.count;
  if (slot.crop_failures > 0) {
    static log::RateLimitSlot slot_crop;
    log::log_limited(slot_crop, NORVA_LOG_SITE, log::kWarn,
                     "cpu rec: a crop could not be cut from the page; dropping its box (it is not blank)", "crops",
                     static_cast<int32_t>(slot.crop_failures), "error", slot.crop_error);
    if (!batched) return;  // nothing to run; a batch still reads its other crops
  }
  const float* data = nullptr;
  std::vector<int64_t> out_shape;
  size_t count = 0;
  {
    prof::ScopedStageTimer infer(prof::kRecInfer);
    shape_.assign({n, 3, model_height_, slot.width});
    if (zero_copy_) {
      engine::OrtOutputView view = engine_->infer_batch_view(slot.input.data(), shape_, index);
      data = view.data;
      out_shape = std::move(view.shape);
      // Floats the view holds: the product of its dimensions, or 0 when it has no data.
      count = data != nullptr ? 1 : 0;
      for (int64_t d : out_shape) count *= static_cast<size_t>(std::max<int64_t>(d, 0));
    } else {
      slot.copied = engine_->infer(slot.input.data(), shape_);
      data = slot.copied.data.data();
      out_shape = std::move(slot.copied.shape);
      count = slot.copied.data.size();
    }
  }
  // A batch without logits at all loses every crop; a single crop's rows are checked below.
  if (out_shape.size() < 3 || (batched && data == nullptr)) {
    mark_failed_(batched, slot.unit, 0, n);
    if (batched) {
      static log::RateLimitSlot slot_none;
      log::log_limited(slot_none, NORVA_LOG_SITE, log::kWarn,
                       "cpu rec: engine produced no usable logits; dropping crops (they are not blank)",
                       "dropped", static_cast<int64_t>(n));
    } else {
      static log::RateLimitSlot slot_rank;
      log::log_limited(slot_rank, NORVA_LOG_SITE, log::kWarn,
                       "cpu rec: engine returned a rank<3 output for a crop; dropping it (it is not blank)");
    }
    return;
  }
  // A batch with no usable row is marked failed below, since m is then 0 and every row from m on
  // fails.
  const int64_t rows = detail::usable_logit_rows(out_shape, count);
  if (!batched && rows < 1) {
    // A rank-3 output with no row, or fewer floats than its shape claims, is no reading either.
    mark_failed_(batched, slot.unit, 0, n);
    static log::RateLimitSlot slot_empty;
    log::log_limited(slot_empty, NORVA_LOG_SITE, log::kWarn,
                     "cpu rec: engine returned no logits row for a crop; dropping it (it is not blank)");
    return;
  }
  // Rows past those the output holds fully, or past the crops sent, are failed; only the first m
  // are decoded.
  const int m = static_cast<int>(std::min<int64_t>(rows, n));
  slot.has_logits = true;
  slot.logits = data;
  slot.rows = m;
  slot.steps = static_cast<int32_t>(out_shape[1]);
  slot.classes = static_cast<int32_t>(out_shape[2]);
  if (m < n) {
    mark_failed_(batched, slot.unit, m, n);
    static log::RateLimitSlot slot_short;
    log::log_limited(slot_short, NORVA_LOG_SITE, log::kWarn,
                     "cpu rec: engine returned fewer batch rows than requested; dropping the shorted crops",
                     "requested", static_cast<int32_t>(n), "returned", static_cast<int32_t>(m));
  }
}

void OrtPaddleRec::decode_(bool batched, const Slot& slot, std::vector<backend::RecResult>& results) {
  if (!slot.has_logits) return;
  prof::ScopedStageTimer decode(prof::kRecDecode);
  const size_t row = static_cast<size_t>(slot.steps) * static_cast<size_t>(slot.classes);
  for (int i = 0; i < slot.rows; ++i) {
    const auto item = static_cast<size_t>(unit_item_(batched, slot.unit, i));
    if (crops_.failed(item)) continue;
    const float* logits = slot.logits + row * static_cast<size_t>(i);
    const LineCrops::Item& crop = crops_[item];
    // A piece's line (any line, with words) is decoded once all its pieces are in (finish_lines_).
    if (crops_.keeps(item)) crops_.keep_scores(item, logits, slot.steps, slot.classes, slot.width);
    else results[static_cast<size_t>(crop.box)] = ctc_greedy_decode_raw(logits, slot.steps, slot.classes, labels_);
  }
}

// Sends one crop twice as a batch of two, through both the zero-copy view and the copying path,
// and reports for each whether the two rows decode alike.
void OrtPaddleRec::run_selftest_(const cv::Mat& page, const Box& box) {
  const int w = box_crop_width(box, kRecHeight);
  preprocess_box(page, box, w, crop_tensor_);
  std::vector<float> pair(crop_tensor_.size() * 2);
  std::copy(crop_tensor_.begin(), crop_tensor_.end(), pair.begin());
  std::copy(crop_tensor_.begin(), crop_tensor_.end(), pair.begin() + static_cast<long>(crop_tensor_.size()));
  const std::vector<int64_t> shape{2, 3, kRecHeight, w};
  engine::OrtOutputView view = engine_->infer_batch_view(pair.data(), shape);
  if (view.shape.size() >= 3) {
    size_t count = view.data != nullptr ? 1 : 0;
    for (int64_t d : view.shape) count *= static_cast<size_t>(std::max<int64_t>(d, 0));
    rec_selftest_report("view", view.data, view.shape, count, labels_);
  }
  engine::OrtOutput copy = engine_->infer(pair.data(), shape);
  if (copy.shape.size() >= 3)
    rec_selftest_report("copy", copy.data.data(), copy.shape, copy.data.size(), labels_);
}

}  // namespace norva_ocr::recognition
