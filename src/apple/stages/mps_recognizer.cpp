/*
 * Recognises text lines with CTC across width buckets. load reads the dictionary, loads every rec
 * export as a bucket sorted by width, checks the dictionary against the first graph's classes, may
 * move narrow buckets to Neural Engine packages of the dictionary's tier, and allocates each
 * bucket's largest-batch buffers. run plans crops (long lines in pieces), assigns them to buckets
 * and ladder batches, and then handles rounds in turn: host homographies into shared matrices, the
 * GPU warp and graph forward, the package predictions, and host greedy CTC decoding. assignment_
 * maps each bucket's batch slots to crop indices; planning fills it, and the homographies,
 * fail_crops_ and decode_ read it. A batch whose work failed loses its ok flag and its crops, and
 * decode_ skips it.
 */
#include "apple/stages/mps_recognizer.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "analysis/recognition/ctc_decode.hpp"
#include "analysis/recognition/dict_fit.hpp"
#include "apple/diagnostics/contention.hpp"
#include "apple/diagnostics/profiler.hpp"
#include "apple/memory/retired_buffers.hpp"
#include "apple/platform/system_log.hpp"
#include "apple/stages/rec_discovery.hpp"
#include "apple/stages/rec_geometry.hpp"
#include "norva_ocr/env.hpp"

namespace norva_ocr::apple {

namespace {

constexpr int kArgmaxAxis = 2;  // the class axis of [batch, steps, classes]

// Whatever the entry is, it is not opened here (a named pipe would wait for a writer): the
// load says what is wrong with it.
bool has_graph(const std::string& dir) {
  // symlink_status with an error code does not throw and does not follow a link, so a dangling
  // link still counts as present and the load reports what is wrong with it.
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(dir + "/graph.json", ec));
}

// `dir` itself when it holds graph.json; else its rec_b<W> directories holding one, for the
// candidate widths.
std::vector<std::string> find_rec_exports(const std::string& dir) {
  // An export at `dir` itself wins, and no rec_b subdirectory is looked at.
  if (has_graph(dir)) return {dir};
  std::vector<std::string> exports;
  // Widths are probed in the order rec_bucket_candidates gives; load_graph_buckets_ sorts the
  // buckets by width afterwards.
  for (int64_t w : rec_bucket_candidates()) {
    const std::string sub = dir + "/rec_b" + std::to_string(w);
    if (has_graph(sub)) exports.push_back(sub);
  }
  return exports;
}

// Both ways of running a round time their Neural Engine stage under one name.
Stat& ane_stage_stat() {
  static Stat stat("rec_ane_stage");
  return stat;
}

}  // namespace

// One batch of the current round and what became of it.
struct MpsRecognizer::RoundBatch {
  // The planned batch: its bucket index, its start and count within that bucket's assignment_
  // list, and the padded size the graph runs at.
  RecBatch plan;
  RecBucket* bucket = nullptr;
  // Cleared once the batch's buffers, warp, forward or prediction fail; its crops are then marked
  // failed and decode_ skips it.
  bool ok = true;
  // The outstanding prediction between submit_ane_ and finish_ane_, reset once it has been
  // collected.
  std::shared_ptr<AneTicket> ticket;

  // `bucket` must be set; a bucket is a Neural Engine one exactly when it holds an ane engine.
  bool on_ane() const { return bucket->ane != nullptr; }
};

MpsRecognizer::MpsRecognizer(std::shared_ptr<MetalAllocator> allocator, std::string dict_path)
    : allocator_(std::move(allocator)), dict_path_(std::move(dict_path)) {}

MpsRecognizer::~MpsRecognizer() = default;

// Sizes come from max_batch, so every ladder batch fits. For example, max_batch 8, T 40, height 48
// and width 320 give 8 x 9 floats of matrices (one 3x3 per crop), 8 x 3 x 48 x 320 floats of
// input, and 8 x 40 indices and scores. The && chain stops at the first buffer that cannot be had.
bool MpsRecognizer::bucket_buffers_ready_(RecBucket& bucket) {
  const size_t n = static_cast<size_t>(bucket.max_batch);
  const size_t steps = n * static_cast<size_t>(bucket.time_steps);
  const size_t crop = 3 * static_cast<size_t>(height_) * static_cast<size_t>(bucket.width);
  return ensure_buffer(bucket.matrices, allocator_, n * 9 * sizeof(float)) &&
         ensure_buffer(bucket.widths, allocator_, n * sizeof(int32_t)) &&
         ensure_buffer(bucket.input, allocator_, n * crop * sizeof(float)) &&
         ensure_buffer(bucket.indices, allocator_, steps * sizeof(int32_t)) &&
         ensure_buffer(bucket.scores, allocator_, steps * sizeof(float));
}

bool MpsRecognizer::load(const std::string& dir) {
  // Reset first, so a failed load leaves loaded_ false and no bucket from an earlier load
  // survives.
  loaded_ = false;
  buckets_.clear();
  bucket_widths_.clear();
  batch_lists_.clear();
  // The blank is put at index 0 before the dictionary is read into labels_, so labels_.size() is
  // what gets compared with a model's class count.
  labels_ = {"blank"};
  if (!recognition::load_label_dict(dict_path_, labels_)) {
    platform::system_log("[apple] rec dict load failed: %s", dict_path_.c_str());
    return false;
  }
  const std::vector<std::string> exports = find_rec_exports(dir);
  if (exports.empty()) {
    platform::system_log("[apple] rec: no export (graph.json) found under %s", dir.c_str());
    // Say so when the width list, not the directory, left nothing to load.
    const std::string widths = env::get_string("NORVA_APPLE_REC_BUCKETS", "");
    if (!widths.empty())
      platform::system_log_info("[apple] rec: NORVA_APPLE_REC_BUCKETS=%s keeps only rec_b<W> exports of those widths",
                           widths.c_str());
    return false;
  }

  // Success leaves buckets_ non-empty (the exports were) and sorted, so front() is the narrowest
  // bucket.
  if (!load_graph_buckets_(exports)) return false;
  // The dictionary must fit the model before it may pick a tier: a wrong one would pick the
  // packages of its own size's tier and read every line against the wrong labels.
  // Compiled at its smallest ladder batch, one the bucket runs anyway.
  RecBucket& first = buckets_.front();
  if (!check_dict_fits_graph_(first, rec_batch_ladder(first.width, height_, kRecBatchElementBudget,
                                                      recognition::kRecBatchLadder).front()))
    return false;

  const std::string model_dir = rec_model_dir(dir);
  // An ane_width of 0 keeps every bucket on the graph; it is cleared when there is no package
  // directory or no usable tier.
  int32_t ane_width = ane_max_width();
  const std::string package_dir = ane_package_dir(model_dir);
  if (package_dir.empty()) ane_width = 0;
  const std::string tier = resolve_rec_tier(model_dir, dict_path_, labels_.size());
  // A tier that cannot be told apart (small or medium) is treated like no tier at all.
  if (tier.empty() || tier == kRecTierSmallOrMedium) {
    platform::system_log_warning(
        "[apple] ANE DISABLED: cannot determine the rec tier for '%s' (dict has %zu labels). An ANE package carries a "
        "FIXED dictionary; loading the wrong tier's package silently decodes every crop against the wrong dict. Set "
        "NORVA_APPLE_REC_TIER=tiny|small|medium to enable.",
        dir.c_str(), labels_.size());
    ane_width = 0;
  }

  // Only buckets no wider than ane_width look for a package. A package that loads but does not fit
  // the dictionary fails the whole load; a missing or unloadable one leaves the bucket on its
  // graph.
  for (RecBucket& bucket : buckets_) {
    if (ane_width > 0 && bucket.width <= ane_width && !try_ane_package_(bucket, package_dir, tier)) return false;
    if (!finish_bucket_(bucket)) return false;
    // batch_lists_ stays parallel to buckets_ and bucket_widths_, index for index, as
    // plan_rec_batches reads them.
    batch_lists_.push_back(bucket.batch_sizes);
  }
  loaded_ = true;
  return true;
}

bool MpsRecognizer::load_graph_buckets_(const std::vector<std::string>& exports) {
  const bool fp16 = env::flag_unless_zero("NORVA_APPLE_REC_FP16", true);
  int height = 0;
  for (const std::string& path : exports) {
    RecBucket bucket;
    bucket.graph = std::make_unique<MpsEngine>();
    if (!bucket.graph->load(path)) return false;
    // The argmax head gives one index and one score per step, which encode_rec_batch_ binds as the
    // idx and max outputs.
    bucket.graph->enable_argmax_head(true, kArgmaxAxis);
    bucket.graph->set_fp16(fp16);
    // chw is C, H, W: chw[1] is the crop height and chw[2] the bucket width.
    const std::vector<int> chw = bucket.graph->input_chw();
    // Crops are warped at one height into buffers of the bucket's width: an export without
    // both could only fail every batch.
    if (chw.size() != 3 || chw[1] < 1 || chw[2] < 1) {
      platform::system_log("[apple] rec: export %s has no [N, C, H, W] input of a line crop", path.c_str());
      return false;
    }
    // Every crop is warped at the one height_, so an export of another height is refused.
    if (height != 0 && chw[1] != height) {
      platform::system_log("[apple] rec: export %s is %d high, the exports before it %d — one model height only",
                           path.c_str(), chw[1], height);
      return false;
    }
    height = chw[1];
    bucket.width = chw[2];
    bucket.export_dir = path;
    buckets_.push_back(std::move(bucket));
  }
  height_ = height;
  // stable_sort keeps the discovery order among equal widths, and bucket_widths_ then mirrors the
  // sorted order.
  std::stable_sort(buckets_.begin(), buckets_.end(),
                   [](const RecBucket& a, const RecBucket& b) { return a.width < b.width; });
  for (const RecBucket& bucket : buckets_) bucket_widths_.push_back(bucket.width);
  return true;
}

bool MpsRecognizer::check_dict_fits_graph_(RecBucket& bucket, int32_t batch) {
  // prepare compiles the graph at that batch; output_dim2 is then its class count.
  if (!bucket.graph->prepare(batch)) return false;
  return recognition::dict_fits_model(dict_path_, labels_.size(), bucket.graph->output_dim2(), bucket.export_dir);
}

bool MpsRecognizer::try_ane_package_(RecBucket& bucket, const std::string& package_dir, const std::string& tier) {
  std::error_code ec;
  // Candidates are tried in order; a missing path or a package that fails to load moves on to the
  // next one.
  for (const std::string& path : ane_package_candidates(package_dir, tier, bucket.width)) {
    if (!std::filesystem::exists(path, ec)) continue;
    auto ane = std::make_unique<AneRecEngine>();
    if (!ane->load(path, height_, bucket.width)) {
      platform::system_log_warning("[apple] ANE package %s failed to load; bucket %d stays on MPSGraph", path.c_str(),
                           bucket.width);
      continue;
    }
    // A package was made for a dictionary of its tier; one that does not say its size cannot
    // be checked.
    if (ane->classes() > 0 && !recognition::dict_fits_model(dict_path_, labels_.size(), ane->classes(), path))
      return false;
    // From here the package sets the bucket's batch sizes and time steps, and dropping the graph
    // makes on_ane() true.
    bucket.batch_sizes.assign(ane->batch_sizes().begin(), ane->batch_sizes().end());
    bucket.time_steps = ane->time_steps();
    bucket.ane = std::move(ane);
    bucket.graph.reset();
    return true;
  }
  platform::system_log_warning(
      "[apple] no '%s'-tier ANE package for width %d under %s — bucket stays on MPSGraph (NOT falling back to another "
      "tier's package)",
      tier.c_str(), bucket.width, package_dir.c_str());
  // True keeps the graph bucket; no other tier's package is tried.
  return true;
}

bool MpsRecognizer::finish_bucket_(RecBucket& bucket) {
  // Only graph buckets get the ladder, and each ladder size is compiled and checked; a package
  // bucket already has its sizes and steps.
  if (bucket.graph) {
    bucket.batch_sizes = rec_batch_ladder(bucket.width, height_, kRecBatchElementBudget, recognition::kRecBatchLadder);
    for (int32_t b : bucket.batch_sizes)
      if (!check_dict_fits_graph_(bucket, b)) return false;
    bucket.time_steps = bucket.graph->output_dim1();
  }
  // An empty ladder or no time steps could hold no batch, so the load fails.
  if (bucket.batch_sizes.empty() || bucket.time_steps <= 0) return false;
  // batch_sizes is ascending, so the last entry is the largest batch, which sizes the buffers.
  bucket.max_batch = bucket.batch_sizes.back();
  return bucket_buffers_ready_(bucket);
}

std::vector<backend::RecResult> MpsRecognizer::run(const backend::ImageView& view, const std::vector<Box>& boxes,
                                                   backend::DeviceQueue& queue) {
  begin_run_();
  // Reset before any early return, so dropped_count reads zero when nothing was tried.
  dropped_ = 0;
  // These cases return an empty vector and count nothing as dropped.
  if (!loaded_ || boxes.empty() || view.empty() || view.rows <= 0 || view.cols <= 0 || buckets_.empty()) return {};
  // Every box starts at ("", 0), which is what an unread or dropped line keeps.
  std::vector<backend::RecResult> results(boxes.size(), backend::RecResult{"", 0.0f});
  // Null when the queue is not a Metal queue; the check below then drops every line.
  auto* metal = dynamic_cast<MetalDeviceQueue*>(&queue);
  if (view.kind != backend::kAppleShared || metal == nullptr) {
    // The warp samples the page's texture on a Metal queue; zero crops would still read as
    // something.
    platform::system_log("[apple] rec: %s — dropping %zu line(s)",
                         metal == nullptr ? "the queue is not a Metal queue" : "the page is not in Metal memory",
                         boxes.size());
    dropped_ = static_cast<int>(boxes.size());
    return results;
  }
  // A line longer than the widest bucket is read in pieces of that bucket.
  const RecBucket& widest = buckets_.back();
  // Pieces are cut to the widest bucket, and columns_per_step(widest) ties their cuts to that
  // bucket's CTC steps.
  crops_.plan(boxes, height_, widest.width, recognition::columns_per_step(widest.width, widest.time_steps),
              words_on());
  crop_widths_.clear();
  for (size_t i = 0; i < crops_.size(); ++i) crop_widths_.push_back(crops_[i].width);
  // plan_rec_batches fills assignment_ with each bucket's crop indices, which every batch
  // addresses by start and count.
  const std::vector<RecBatch> plan =
      plan_rec_batches(crop_widths_, height_, bucket_widths_, batch_lists_, kRecBatchElementBudget, assignment_);
  std::vector<RoundBatch> round;
  // Rounds run one after another, and each round is decoded before the next reuses the bucket
  // buffers.
  for (const std::vector<RecBatch>& planned : rec_rounds(plan)) {
    round.clear();
    bool ane = false, graph = false;
    for (const RecBatch& b : planned) {
      RecBucket& bucket = buckets_[static_cast<size_t>(b.bucket)];
      // Buffers retired after an earlier timeout are reallocated here; if that fails, only this
      // batch's lines drop and the round goes on.
      if (!bucket_buffers_ready_(bucket)) {
        fail_crops_(b);
        platform::system_log("[apple] rec: buffers of bucket W%d could not be allocated — dropping %d line(s)",
                             bucket.width, b.count);
        continue;
      }
      // The two flags record which kinds the round holds; only a round with both takes the
      // overlapped path.
      round.push_back({b, &bucket, true, nullptr});
      (round.back().on_ane() ? ane : graph) = true;
    }
    // All matrices are written on the host before any encoding, since the warp kernels read them
    // from shared memory.
    homographies_(boxes, round);
    if (ane && graph) run_overlapped_(view, round, *metal);
    else run_one_kind_(view, round, *metal);
    decode_(round, results);
  }
  // finish completes the lines kept for later decoding and returns how many boxes ended up
  // dropped.
  dropped_ = crops_.finish(labels_, results);
  if (words_on()) keep_words_(crops_.take_words());
  return results;
}

void MpsRecognizer::fail_crops_(const RecBatch& batch) {
  const std::vector<int32_t>& items = assignment_[static_cast<size_t>(batch.bucket)];
  // items[start + j] maps slot j to its crop; for example, start 8 and count 3 mark the crops at
  // items[8], items[9] and items[10].
  for (int32_t j = 0; j < batch.count; ++j) crops_.mark_failed(static_cast<size_t>(items[batch.start + j]));
}

void MpsRecognizer::homographies_(const std::vector<Box>& boxes, const std::vector<RoundBatch>& round) {
  static Stat stat("rec_homography");
  StatTimer timer(stat);
  ProfileScope scope("rec.homography(host)");
  for (const RoundBatch& b : round) {
    const std::vector<int32_t>& items = assignment_[static_cast<size_t>(b.plan.bucket)];
    const int width = b.bucket->width;
    batch_crops_.clear();
    for (int32_t j = 0; j < b.plan.count; ++j) {
      const recognition::LineCrops::Item& crop = crops_[static_cast<size_t>(items[b.plan.start + j])];
      // A piece carries geometry from planning; a whole line's geometry comes from its box at the
      // model height and this bucket's width.
      batch_crops_.push_back(crop.piece ? crop.geom
                                        : rec_crop_geometry(boxes[static_cast<size_t>(crop.box)], height_, width));
    }
    // One 3x3 matrix and one width are written per slot, up to the padded size, into the buffers
    // the warp kernel reads.
    fill_crop_slots(batch_crops_, b.plan.padded, width, static_cast<float*>(b.bucket->matrices.data),
                    static_cast<int32_t*>(b.bucket->widths.data));
  }
}

void MpsRecognizer::encode_rec_batch_(const backend::ImageView& view, RoundBatch& batch, MetalDeviceQueue& queue) {
  RecBucket& bucket = *batch.bucket;
  const int padded = batch.plan.padded;
  // A package takes exactly its rows; a graph runs at the padded size (zero crops past count).
  kernels_.warp_crops(view, static_cast<const float*>(bucket.matrices.data),
                      static_cast<const int*>(bucket.widths.data), static_cast<float*>(bucket.input.data),
                      batch.on_ane() ? batch.plan.count : padded, height_, bucket.width, crop_norm_params(), queue);
  if (batch.on_ane()) return;
  const std::vector<std::string>& names = bucket.graph->input_names();
  std::vector<backend::OutputLease> leases;
  // The graph writes its outputs straight into the bucket's indices and scores buffers, which
  // decode_ reads only after the round's wait.
  const bool ran = bucket.graph->run(
      {{names.empty() ? std::string() : names[0], bucket.input.data, backend::kAppleShared, 0, 0,
        {padded, 3, height_, bucket.width}}},
      {{"idx", bucket.indices.data, backend::kAppleShared, 3, 0, {padded, bucket.time_steps, 1}},
       {"max", bucket.scores.data, backend::kAppleShared, 0, 0, {padded, bucket.time_steps, 1}}},
      leases, queue);
  if (ran) return;
  // The failure is recorded at once; the round's wait still happens for the other batches.
  batch.ok = false;
  fail_crops_(batch.plan);
  platform::system_log("[apple] rec forward FAILED at W%d B%d — dropping %d line(s)", bucket.width, padded,
                       batch.plan.count);
}

// The Neural Engine batches are warped and queued first, so the package predicts while the
// GPU runs the graph batches.
void MpsRecognizer::run_overlapped_(const backend::ImageView& view, std::vector<RoundBatch>& round,
                                    MetalDeviceQueue& queue) {
  static Stat warp_stat("rec_ane_warp");
  static Stat encode_stat("rec_gpu_encode");
  static Stat sync_stat("rec_gpu_sync");
  // Each phase takes its own failure mark, so each wait judges only the command buffers encoded
  // since that mark.
  const uint64_t mark = queue.failure_count();
  bool warped = false;
  {
    StatTimer timer(warp_stat);
    ProfileScope scope("rec.anewarp(warp+sync)");
    {
      BatchScope batch(queue);
      for (RoundBatch& b : round)
        if (b.on_ane()) encode_rec_batch_(view, b, queue);
    }
    // The warp must be complete before begin_run hands the input buffer to the package, hence this
    // wait before submission.
    warped = queue.sync_ok(mark);
  }
  if (!warped) {
    // Failed Neural Engine batches lose ok before submission, so submit_ane_ never starts them.
    drop_(round, Kind::kAne, "rec ANE warp command buffer FAILED");
    retire_(view, round, Kind::kAne, queue);
  }
  submit_ane_(round);

  const uint64_t graph_mark = queue.failure_count();
  {
    StatTimer timer(encode_stat);
    ProfileScope scope("rec.gpu(encode)");
    BatchScope batch(queue);
    for (RoundBatch& b : round)
      if (!b.on_ane()) encode_rec_batch_(view, b, queue);
  }
  {
    StatTimer timer(ane_stage_stat());
    ProfileScope scope("rec.ane(predict)");
    // The predictions are collected while the GPU runs the graph batches encoded just above.
    finish_ane_(round);
  }
  bool synced = false;
  {
    StatTimer timer(sync_stat);
    ProfileScope scope("rec.gpu(sync)");
    synced = queue.sync_ok(graph_mark);
  }
  if (!synced) {
    // Only graph batches drop here; the predictions already collected stay valid.
    drop_(round, Kind::kGraph, "rec round INVALIDATED by a failed command buffer");
    retire_(view, round, Kind::kGraph, queue);
  }
}

void MpsRecognizer::run_one_kind_(const backend::ImageView& view, std::vector<RoundBatch>& round,
                                  MetalDeviceQueue& queue) {
  static Stat total_stat("rec_gpu_total");
  const uint64_t mark = queue.failure_count();
  bool synced = false;
  {
    StatTimer timer(total_stat);
    ProfileScope scope("rec.gpu(warp+rec+sync)");
    {
      BatchScope batch(queue);
      // The round holds one kind only (or nothing), so every batch is encoded and waited on
      // together.
      for (RoundBatch& b : round) encode_rec_batch_(view, b, queue);
    }
    synced = queue.sync_ok(mark);
  }
  if (!synced) {
    drop_(round, Kind::kAll, "rec round INVALIDATED by a failed command buffer");
    retire_(view, round, Kind::kAll, queue);
  }
  // With one kind per round, the first batch tells whether this is a Neural Engine round; a graph
  // round is complete after the wait.
  if (round.empty() || !round.front().on_ane()) return;
  StatTimer timer(ane_stage_stat());
  ProfileScope scope("rec.ane(predict)");
  // The prediction starts only after the warp wait, so nothing overlaps on this path.
  submit_ane_(round);
  finish_ane_(round);
}

void MpsRecognizer::submit_ane_(std::vector<RoundBatch>& round) {
  for (RoundBatch& b : round) {
    if (!b.ok || !b.on_ane()) continue;
    RecBucket& bucket = *b.bucket;
    // The package reads exactly count rows of input and writes the indices and scores of those
    // rows.
    b.ticket = bucket.ane->begin_run(static_cast<const float*>(bucket.input.data), b.plan.count,
                                     static_cast<int*>(bucket.indices.data), static_cast<float*>(bucket.scores.data));
  }
}

void MpsRecognizer::finish_ane_(std::vector<RoundBatch>& round) {
  for (RoundBatch& b : round) {
    if (!b.ok || !b.on_ane()) continue;
    // finish_run collects the ticket's prediction, and the ticket is released whether it succeeded
    // or not.
    const bool done = b.bucket->ane->finish_run(b.ticket);
    b.ticket.reset();
    if (done) continue;
    b.ok = false;
    fail_crops_(b.plan);
    platform::system_log("[apple] rec ANE forward FAILED at W%d — dropping %d line(s)", b.bucket->width,
                         b.plan.count);
  }
}

bool MpsRecognizer::of_kind_(const RoundBatch& batch, Kind kind) {
  // kAll matches every batch; otherwise kAne matches Neural Engine batches and kGraph all the
  // others.
  return kind == Kind::kAll || (kind == Kind::kAne) == batch.on_ane();
}

void MpsRecognizer::drop_(std::vector<RoundBatch>& round, Kind kind, const char* reason) {
  int lines = 0;
  for (RoundBatch& b : round) {
    // Batches already failed are skipped, so their lines are neither failed again nor counted
    // twice in the log.
    if (!b.ok || !of_kind_(b, kind)) continue;
    b.ok = false;
    fail_crops_(b.plan);
    lines += b.plan.count;
  }
  if (lines > 0)
    platform::system_log("[apple] %s — dropping %d line(s) rather than decoding the previous page's CTC indices",
                         reason, lines);
}

void MpsRecognizer::retire_(const backend::ImageView& view, std::vector<RoundBatch>& round, Kind kind,
                            MetalDeviceQueue& queue) {
  std::vector<backend::DeviceBuffer*> buffers;
  for (RoundBatch& b : round) {
    // All five buffers of each matching bucket are retired whether or not the batch was ok, since
    // work of that kind may still use them.
    if (!of_kind_(b, kind)) continue;
    RecBucket& bucket = *b.bucket;
    buffers.insert(buffers.end(), {&bucket.matrices, &bucket.widths, &bucket.input, &bucket.indices, &bucket.scores});
  }
  retire_after_timeout(queue, buffers, view.data);
}

void MpsRecognizer::decode_(const std::vector<RoundBatch>& round, std::vector<backend::RecResult>& results) {
  static Stat stat("rec_ctc");
  StatTimer timer(stat);
  ProfileScope scope("rec.ctc(host)");
  for (const RoundBatch& b : round) {
    if (!b.ok) continue;
    const RecBucket& bucket = *b.bucket;
    const int steps = bucket.time_steps;
    const auto* indices = static_cast<const int32_t*>(bucket.indices.data);
    const auto* scores = static_cast<const float*>(bucket.scores.data);
    const std::vector<int32_t>& items = assignment_[static_cast<size_t>(b.plan.bucket)];
    for (int32_t j = 0; j < b.plan.count; ++j) {
      // Row j starts at j x T in indices and scores; for example, T 40 and j 2 give an offset of
      // 80.
      const size_t row = static_cast<size_t>(j) * static_cast<size_t>(steps);
      const auto item = static_cast<size_t>(items[b.plan.start + j]);
      const recognition::LineCrops::Item& crop = crops_[item];
      // With words, the crop's ink from the input the model read (host-visible shared memory).
      if (words_on()) {
        // plane_set is one crop's 3 x H x W floats of input, so crop j's planes start at j x
        // plane_set.
        const size_t plane_set = static_cast<size_t>(3) * static_cast<size_t>(height_) * static_cast<size_t>(bucket.width);
        crops_.keep_ink(item, static_cast<const float*>(bucket.input.data) + plane_set * static_cast<size_t>(j), height_,
                        bucket.width);
      }
      // A piece's line (any line, with words) is decoded once all its pieces are in.
      if (crops_.keeps(item))
        crops_.keep_steps(item, indices + row, scores + row, steps, bucket.width);
      else
        results[static_cast<size_t>(crop.box)] =
            recognition::ctc_greedy_decode(indices + row, scores + row, steps, labels_);
    }
  }
}

}  // namespace norva_ocr::apple
