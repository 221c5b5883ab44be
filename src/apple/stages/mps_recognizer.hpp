#pragma once
// The text recognizer of the Apple backend: CTC line recognition over width buckets. Each
// bucket is an exported graph for one input width (rec_b<W>/) run on the graph engine with
// an argmax head, so the GPU hands back one class index and one score per time step; a
// narrow bucket may instead run on the Neural Engine from a package of the dictionary's tier.
// Every box goes to the narrowest bucket holding its crop (a line longer than the widest is
// read in pieces of it, line_pieces.hpp), each bucket's crops are cut into ladder batches,
// and the batches run in rounds that overlap Neural Engine batches with graph batches. Crops
// are warped on the GPU; decoding is host CTC. A batch lost to a failed command buffer or
// prediction drops its lines rather than decoding stale memory.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analysis/recognition/line_pieces.hpp"
#include "apple/coreml/ane_rec_engine.hpp"
#include "apple/kernels/metal_kernels.hpp"
#include "apple/memory/metal_allocator.hpp"
#include "apple/mps_engine.hpp"
#include "apple/queue/metal_device_queue.hpp"
#include "apple/stages/rec_plan.hpp"
#include "norva_ocr/backend/stages.hpp"

namespace norva_ocr::apple {

// One width bucket: a graph engine or a Neural Engine engine, and the buffers of its largest
// batch.
struct RecBucket {
  int32_t width = 0;
  std::string export_dir;                 // the bucket's graph export
  std::unique_ptr<MpsEngine> graph;       // absent when the bucket runs on the Neural Engine
  std::unique_ptr<AneRecEngine> ane;      // absent for a graph bucket
  backend::DeviceBuffer matrices;         // max batch x 9 float32
  backend::DeviceBuffer widths;           // max batch int32
  backend::DeviceBuffer input;            // max batch x 3 x H x W float32
  backend::DeviceBuffer indices;          // max batch x T int32
  backend::DeviceBuffer scores;           // max batch x T float32
  std::vector<int32_t> batch_sizes;       // ascending
  int32_t max_batch = 0;
  int32_t time_steps = 0;                 // T
};

class MpsRecognizer final : public backend::IRecognizer {
 public:
  // `dict_path`: the recognition dictionary (one label per line).
  MpsRecognizer(std::shared_ptr<MetalAllocator> allocator, std::string dict_path);
  ~MpsRecognizer() override;
  MpsRecognizer(const MpsRecognizer&) = delete;
  MpsRecognizer& operator=(const MpsRecognizer&) = delete;

  // `dir` is an export itself (graph.json) or holds rec_b<W>/ exports. Loads the dictionary,
  // every bucket's graph (compiled at every ladder batch size) and, for buckets up to
  // NORVA_APPLE_ANE_MAXW wide, the Neural Engine package of the dictionary's tier when there
  // is one. False when the dictionary, an export or a buffer is missing. Meant to run once.
  // Also false, with a line giving both counts, when the dictionary's labels are not the first
  // bucket's classes (found before any package is looked for), and for any other bucket or
  // package whose classes differ.
  bool load(const std::string& dir) override;
  // One result per box, in box order; lines of a batch that failed keep ("", 0) and are
  // counted by `dropped_count`. `queue` must be a MetalDeviceQueue and the page in Metal
  // memory, else every line is dropped with a line saying why.
  std::vector<backend::RecResult> run(const backend::ImageView& view, const std::vector<Box>& boxes,
                                      backend::DeviceQueue& queue) override;
  // Lines dropped by the latest `run` (or over the latest `run_multi`).
  int dropped_count() const override { return reported_dropped_(dropped_); }
  bool loaded() const override { return loaded_; }

  // Introspection for the backend's diagnostics and the tests.
  const std::vector<RecBucket>& buckets() const { return buckets_; }
  const std::vector<int32_t>& bucket_widths() const { return bucket_widths_; }
  int model_height() const { return height_; }
  const std::vector<std::string>& labels() const { return labels_; }

 private:
  struct RoundBatch;

  // Allocates whichever of the bucket's buffers is missing (a round whose wait timed out
  // retires them).
  bool bucket_buffers_ready_(RecBucket& bucket);
  bool load_graph_buckets_(const std::vector<std::string>& exports);
  // Compiles the bucket's graph at `batch`; false when it does not compile or its class count
  // is not the label count.
  bool check_dict_fits_graph_(RecBucket& bucket, int32_t batch);
  // The bucket's Neural Engine package of `tier` from `package_dir`, when one loads. False only
  // when the package that loaded does not fit the dictionary.
  bool try_ane_package_(RecBucket& bucket, const std::string& package_dir, const std::string& tier);
  bool finish_bucket_(RecBucket& bucket);
  void homographies_(const std::vector<Box>& boxes, const std::vector<RoundBatch>& round);
  // Marks the crops of a batch that was not read as failed: their boxes are dropped.
  void fail_crops_(const RecBatch& batch);
  // Encodes one batch: the warp of its crops and, for a graph bucket, the graph run.
  void encode_rec_batch_(const backend::ImageView& view, RoundBatch& batch, MetalDeviceQueue& queue);
  void run_overlapped_(const backend::ImageView& view, std::vector<RoundBatch>& round, MetalDeviceQueue& queue);
  void run_one_kind_(const backend::ImageView& view, std::vector<RoundBatch>& round, MetalDeviceQueue& queue);
  // Queues the Neural Engine batches still ok; then collects them, dropping the failed ones.
  void submit_ane_(std::vector<RoundBatch>& round);
  void finish_ane_(std::vector<RoundBatch>& round);
  enum class Kind { kAne, kGraph, kAll };
  // Clears every batch of `round` of that kind still ok, counts its lines as dropped and
  // says why in one line.
  void drop_(std::vector<RoundBatch>& round, Kind kind, const char* reason);
  static bool of_kind_(const RoundBatch& batch, Kind kind);
  // After a failed wait: the buffers of the round's buckets of that kind, which work the
  // wait gave up on may still use, are retired until it has finished.
  void retire_(const backend::ImageView& view, std::vector<RoundBatch>& round, Kind kind, MetalDeviceQueue& queue);
  void decode_(const std::vector<RoundBatch>& round, std::vector<backend::RecResult>& results);

  int dropped_ = 0;
  std::shared_ptr<MetalAllocator> allocator_;
  MetalKernels kernels_;
  std::vector<RecBucket> buckets_;
  std::vector<int32_t> bucket_widths_;
  std::vector<std::vector<int32_t>> batch_lists_;
  std::vector<std::string> labels_;
  std::string dict_path_;
  int height_ = 48;
  bool loaded_ = false;

  // Scratch reused from page to page.
  recognition::LineCrops crops_;
  std::vector<int32_t> crop_widths_;
  std::vector<std::vector<int32_t>> assignment_;  // per bucket, indices into crops_
  std::vector<recognition::CropGeometry> batch_crops_;
};

}  // namespace norva_ocr::apple
