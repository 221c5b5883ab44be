#pragma once
// CTC text recognizer on the ONNX Runtime engine: one crop of height 48 per box, greedy CTC
// decoding over the label dictionary. A line too long for one crop of the widest input is read
// in pieces (line_pieces.hpp). One crop at a time by default; with REC_BATCH_N >= 2 crops are
// grouped by width bucket and run in padded batches. While the model runs one crop (or batch),
// a helper thread prepares the next and decodes the previous one, so that only the model stays
// on the page's critical path.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "analysis/recognition/line_pieces.hpp"
#include "analysis/recognition/side_worker.hpp"
#include "engine/ort_engine.hpp"
#include "norva_ocr/backend/backend.hpp"
#include "norva_ocr/backend/records.hpp"
#include "norva_ocr/types.hpp"

namespace norva_ocr::recognition {

inline constexpr int kRecHeight = 48;
inline constexpr int kRecMaxWidth = 4000;
inline constexpr int kFixedBucketWidths[9] = {320, 480, 800, 1200, 1600, 2000, 2500, 3200, 4000};

inline constexpr std::string_view kRecRefusal =
    "recognizer: model REFUSED, its trial run at load failed";

namespace detail {

// Padded width of a crop `width` wide: the first fixed width not below it, or `width`
// rounded up to a multiple of `step`; never above 4000 nor below `width`.
int rec_bucket_width(int width, bool fixed, int step);

// Rows of [rows, steps, classes] logits that `count` floats really hold; 0 for an output of
// rank below 3 or with a non-positive row count.
int64_t usable_logit_rows(const std::vector<int64_t>& shape, size_t count);

}  // namespace detail

// Runs `body` once per process (the batched recognizer's zero-copy self-test).
void rec_selftest_once(const std::function<void()>& body);
// Logs "rec selftest" comparing rows 0 and 1 of a two-crop output of identical crops.
void rec_selftest_report(const char* path, const float* data, const std::vector<int64_t>& shape,
                         size_t count, const std::vector<std::string>& labels);

class OrtPaddleRec {
 public:
  OrtPaddleRec();  // reads REC_BATCH_N, REC_BUCKET_STEP, REC_FIXED_BUCKETS, REC_ZEROCOPY, REC_SELFTEST, REC_OVERLAP
  ~OrtPaddleRec();
  OrtPaddleRec(OrtPaddleRec&&) noexcept;
  OrtPaddleRec& operator=(OrtPaddleRec&&) noexcept;

  // False when the model does not load or its trial run at the widest crop fails (the
  // runtime's message goes into the kRecRefusal line).
  bool load_model(const std::string& path);
  // Appends the dictionary; false, with an error line giving both counts, when blank + lines +
  // space differs from the model's class count (or the file cannot be used, load_label_dict).
  bool load_dict(const std::string& path);

  int rec_target_width(const Box& box) const;
  // One crop as a 3 x 48 x `width` tensor (planes R, G, B, zero padding on the right).
  void preprocess_box(const cv::Mat& page, const Box& box, int width, std::vector<float>& out);

  // One result per box, in box order; a box whose crop cannot be cut or whose output is
  // unusable (for a line read in pieces: of any piece) keeps ("", 0) and counts.
  std::vector<backend::RecResult> run(const cv::Mat& page, const std::vector<Box>& boxes);
  std::vector<backend::RecResult> run_batched(const cv::Mat& page, const std::vector<Box>& boxes);

  // Boxes the most recent run failed on.
  int dropped_count() const { return dropped_; }

  // Whether the following runs place each line's words (off by default: every line's steps
  // are then kept with their columns and decoded after the last model run).
  void set_words(bool on) { words_ = on; }
  // Per box the words of the most recent run with words on (LineCrops::take_words).
  std::vector<std::vector<OCRWord>> take_words() { return crops_.take_words(); }

  // Called between the model runs of a page, where throwing abandons the page (its results
  // and dropped count are left unfinished); null: none. Stays set until changed.
  void set_between_runs(const std::function<void()>* hook) { between_runs_ = hook; }

  // Whether crops are prepared and decoded on the helper thread while the model runs (the
  // default; REC_OVERLAP=0 turns it off) or one after another on the caller's thread; both read
  // exactly the same.
  void set_overlap(bool on) { overlap_ = on; }
  bool overlap() const { return overlap_; }

  int batch_size() const { return batch_n_; }
  int bucket_step() const { return bucket_step_; }
  bool fixed_buckets() const { return fixed_buckets_; }
  bool zero_copy() const { return zero_copy_; }
  int seq_len() const { return seq_len_; }
  int num_classes() const { return num_classes_; }
  const std::vector<std::string>& labels() const { return labels_; }

  backend::EpConfig ep;  // set by the stage factory before loading
  bool use_ep = false;

 private:
  struct CropRecord {
    int32_t item;
    int32_t crop_width;
    int32_t bucket_width;
  };
  // One model run: a single crop (item `first`) or a batch (records `first` .. `first` + `count`).
  struct Unit {
    int32_t first;
    int32_t count;
  };
  // A model run in flight: its input, and where its output says what to decode. Two of them
  // let the helper fill the next input and decode the previous output while the model runs.
  struct Slot {
    std::vector<float> input;
    int32_t width = 0;  // the tensor's width: the crop's, or the batch's bucket
    Unit unit{0, 0};
    engine::OrtOutput copied;  // the output, when it is copied out of the engine
    bool has_logits = false;   // decode (and time the decoding) only then
    const float* logits = nullptr;
    int32_t rows = 0, steps = 0, classes = 0;
    int32_t crop_failures = 0;  // crops of the unit that could not be cut (left zero)
    std::string crop_error;     // what the last of them said
  };

  void between_runs_hook_() const {
    if (between_runs_ != nullptr) (*between_runs_)();
  }
  // The item a unit's j-th crop reads.
  int32_t unit_item_(bool batched, const Unit& unit, int j) const;
  // Cuts item `item` into `warped_`; false (the item marked failed, `slot` told why) when the
  // page refuses the crop.
  bool cut_crop_(const cv::Mat& page, const std::vector<Box>& boxes, int32_t item, Slot& slot);
  // After the units: lines read in pieces decoded, boxes with a failed crop cleared and counted.
  void finish_lines_(std::vector<backend::RecResult>& results);
  // Runs units_ and fills `results`: one after another, or overlapped with the helper thread.
  void read_units_(const cv::Mat& page, const std::vector<Box>& boxes, bool batched,
                   std::vector<backend::RecResult>& results);
  void read_overlapped_(const cv::Mat& page, const std::vector<Box>& boxes, bool batched,
                        std::vector<backend::RecResult>& results);
  void prepare_(const cv::Mat& page, const std::vector<Box>& boxes, bool batched, const Unit& unit, Slot& slot);
  // The model run of `slot` into engine output slot `index`; counts and reports unusable output.
  void infer_(bool batched, Slot& slot, int index);
  // Marks the unit's crops [from, to) failed.
  void mark_failed_(bool batched, const Unit& unit, int from, int to);
  void decode_(bool batched, const Slot& slot, std::vector<backend::RecResult>& results);
  bool ensure_worker_();
  void run_selftest_(const cv::Mat& page, const Box& box);
  // One blank result per box; resets the dropped count, or counts every box when no model
  // is loaded (nothing can read them).
  std::vector<backend::RecResult> blank_results_(size_t count);

  int32_t dropped_ = 0;
  std::vector<std::string> labels_{"blank"};
  int32_t model_height_ = kRecHeight;
  int32_t batch_n_ = 1;
  int32_t bucket_step_ = 16;
  bool fixed_buckets_ = false;
  bool zero_copy_ = true;
  bool selftest_ = false;
  bool overlap_ = true;
  bool words_ = false;
  const std::function<void()>* between_runs_ = nullptr;
  std::unique_ptr<engine::OrtEngine> engine_;
  int seq_len_ = 600;
  int num_classes_ = 20000;
  std::unique_ptr<SideWorker> worker_;  // started by the first overlapped run (again in a forked child)

  // Scratch reused between calls.
  std::vector<float> crop_tensor_;
  cv::Mat warped_;
  LineCrops crops_;  // written by the helper too, for the crops it cuts and decodes
  std::vector<CropRecord> records_;
  std::vector<Unit> units_;
  Slot slots_[2];
  std::vector<int64_t> shape_;
};

}  // namespace norva_ocr::recognition
