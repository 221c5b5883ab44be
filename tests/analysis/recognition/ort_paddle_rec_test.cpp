#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include "analysis/recognition/ort_paddle_rec.hpp"
#include "norva_ocr/errors.hpp"
#include "support/child.hpp"
#include "support/forked_child.hpp"
#include "support/log_lines.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace norva_ocr::recognition {
namespace {

using norva_test::real_model;
using norva_test::test_model;

const cv::Scalar kRed(0, 0, 255), kGreen(0, 255, 0), kBlue(255, 0, 0);

// A dictionary of `lines`, as `name` in `dir`.
std::string write_dict(const norva_test::TempDir& dir, const std::string& name, const std::vector<std::string>& lines) {
  std::string body;
  for (const auto& l : lines) body += l + "\n";
  return dir.write(name, body);
}

Box rect_box(int x, int y, int w, int h) { return Box{Point{x, y}, Point{x + w, y}, Point{x + w, y + h}, Point{x, y + h}}; }

// With rec_colour, every 8 crop columns are one step: red is blank, green "a", blue " ".
// Box 0 reads "aa", box 1 reads " a ".
cv::Mat colour_page() {
  cv::Mat page(100, 400, CV_8UC3, kRed);
  cv::rectangle(page, cv::Rect(10, 20, 32, 48), kGreen, cv::FILLED);
  cv::rectangle(page, cv::Rect(74, 20, 32, 48), kGreen, cv::FILLED);
  cv::rectangle(page, cv::Rect(200, 20, 32, 48), kBlue, cv::FILLED);
  cv::rectangle(page, cv::Rect(232, 20, 32, 48), kGreen, cv::FILLED);
  cv::rectangle(page, cv::Rect(264, 20, 32, 48), kBlue, cv::FILLED);
  return page;
}
const std::vector<Box> kColourBoxes = {rect_box(10, 20, 96, 48), rect_box(200, 20, 96, 48)};

OrtPaddleRec colour_rec(const std::string& model = "rec_colour.onnx") {
  OrtPaddleRec rec;
  EXPECT_TRUE(rec.load_model(test_model(model)));
  const norva_test::TempDir dir("rec_dict");
  EXPECT_TRUE(rec.load_dict(write_dict(dir, "rec_a.txt", {"a"})));
  return rec;
}

std::string texts(const std::vector<backend::RecResult>& r) {
  std::string s;
  for (const auto& x : r) s += "[" + x.first + "]";
  return s;
}

TEST(RecBucketWidth, FixedTableAndSteps) {
  struct Case {
    int width;
    bool fixed;
    int step;
    int bucket;
  } cases[] = {{100, true, 16, 320},   {320, true, 16, 320},  {321, true, 16, 480},
               {3201, true, 16, 4000}, {4000, true, 16, 4000}, {100, false, 16, 112},
               {3999, false, 16, 4000}, {100, false, 1, 100},  {32, false, 16, 32}};
  for (const auto& c : cases)
    EXPECT_EQ(detail::rec_bucket_width(c.width, c.fixed, c.step), c.bucket) << c.width;
}

TEST(RecLogitRows, CountsOnlyRowsTheDataHolds) {
  EXPECT_EQ(detail::usable_logit_rows({2, 10, 3}, 60), 2);
  EXPECT_EQ(detail::usable_logit_rows({2, 10, 3}, 45), 1);
  EXPECT_EQ(detail::usable_logit_rows({0, 10, 3}, 0), 0);
  EXPECT_EQ(detail::usable_logit_rows({-1, 10, 3}, 30), 0);
  EXPECT_EQ(detail::usable_logit_rows({10, 3}, 30), 0);
}

TEST(OrtPaddleRec, ReadsEveryBoxInOrder) {
  OrtPaddleRec rec = colour_rec();
  EXPECT_EQ(rec.seq_len(), 500);  // probed at width 4000
  EXPECT_EQ(rec.num_classes(), 3);
  const auto results = rec.run(colour_page(), kColourBoxes);
  EXPECT_EQ(texts(results), "[aa][ a ]");
  EXPECT_FLOAT_EQ(results[0].second, 1.0f);
  EXPECT_EQ(rec.dropped_count(), 0);
  EXPECT_TRUE(rec.run(colour_page(), {}).empty());
}

TEST(OrtPaddleRec, CropRuleAndPadding) {
  OrtPaddleRec rec;
  cv::Mat page(400, 400, CV_8UC3, cv::Scalar(255, 255, 255));
  std::vector<float> t;

  // Left edge 0: a crop one pixel wide, the rest of each row stays 0.
  const Box flat{Point{10, 10}, Point{50, 10}, Point{50, 10}, Point{10, 10}};
  const int w = rec.rec_target_width(flat);
  ASSERT_EQ(w, 32);
  rec.preprocess_box(page, flat, w, t);
  ASSERT_EQ(t.size(), static_cast<size_t>(3 * 48 * 32));
  EXPECT_FLOAT_EQ(t[0], 1.0f);
  EXPECT_FLOAT_EQ(t[1], 0.0f);

  // A tall box (left 150, top 40) is read from p3 upwards, ceil(48 x 150 / 40) = 180 wide.
  cv::rectangle(page, cv::Rect(100, 246, 5, 5), kRed, cv::FILLED);
  const Box tall = rect_box(100, 100, 40, 150);
  rec.preprocess_box(page, tall, 200, t);
  const size_t plane = 48 * 200;
  EXPECT_FLOAT_EQ(t[0], 1.0f);           // R of the red corner at p3
  EXPECT_FLOAT_EQ(t[plane], -1.0f);      // its G
  EXPECT_FLOAT_EQ(t[179], 1.0f);         // last crop column: white
  EXPECT_FLOAT_EQ(t[plane + 179], 1.0f);
  EXPECT_FLOAT_EQ(t[180], 0.0f);         // padding
  EXPECT_FLOAT_EQ(t[47 * 200 + 199], 0.0f);
}

TEST(OrtPaddleRec, CropsFromVeryWidePages) {
  // Past 32767 columns a warp over the whole page is refused; the crop reads its box only.
  cv::Mat page(60, 40000, CV_8UC3, kRed);
  cv::rectangle(page, cv::Rect(39000, 5, 32, 48), kGreen, cv::FILLED);
  OrtPaddleRec rec = colour_rec();
  const auto r = rec.run(page, {rect_box(39000, 5, 64, 48), rect_box(39990, 5, 40, 48)});
  EXPECT_EQ(texts(r), "[a][]");
  EXPECT_EQ(rec.dropped_count(), 0);
}

// A line of 32-pixel blocks 48 pixels across, green, blue or red (what rec_colour reads as
// "a", " " and the blank) in a fixed random order, on a red page below a short green-blue-green
// line; lying along x, or standing along y (read from its bottom up). `text` is what the long
// line reads: one label per run of equal blocks.
struct ColourLine {
  cv::Mat page;
  std::vector<Box> boxes;  // the long line, then the short one
  std::string text;
};

ColourLine colour_line(int length, bool standing) {
  const int blocks = length / 32;
  const int along = 20 + blocks * 32 + 20;
  ColourLine line{cv::Mat(standing ? along : 130, standing ? 130 : along, CV_8UC3, kRed), {}, {}};
  uint32_t state = 12345;
  cv::Scalar previous = kRed;
  std::vector<cv::Scalar> order;
  for (int k = 0; k < blocks; ++k) {
    state = state * 1103515245u + 12345u;
    order.push_back((state >> 16) % 3 == 0 ? kGreen : (state >> 16) % 3 == 1 ? kBlue : kRed);
  }
  for (int k = 0; k < blocks; ++k) {
    const cv::Rect block = standing ? cv::Rect(10, 20 + 32 * k, 48, 32) : cv::Rect(20 + 32 * k, 10, 32, 48);
    cv::rectangle(line.page, block, order[static_cast<size_t>(k)], cv::FILLED);
  }
  for (int k = 0; k < blocks; ++k) {
    const cv::Scalar& c = order[static_cast<size_t>(standing ? blocks - 1 - k : k)];
    if (c != previous && c != kRed) line.text += c == kGreen ? "a" : " ";
    previous = c;
  }
  const int end = 20 + blocks * 32;
  line.boxes.push_back(standing ? rect_box(10, 20, 48, end - 20) : rect_box(20, 10, end - 20, 48));
  for (int k = 0; k < 3; ++k) {
    const cv::Rect block = standing ? cv::Rect(70, 20 + 32 * k, 48, 32) : cv::Rect(20 + 32 * k, 70, 32, 48);
    cv::rectangle(line.page, block, k == 1 ? kBlue : kGreen, cv::FILLED);
  }
  line.boxes.push_back(standing ? rect_box(70, 20, 48, 96) : rect_box(20, 70, 96, 48));
  return line;
}

// Lines far wider than the widest input (4000) read whole, one crop column per page pixel, in
// pieces: below the warp's limit of 32767 pixels, past it, and standing; a single crop at a time
// and in batches.
TEST(OrtPaddleRec, LinesLongerThanTheWidestInputReadInPieces) {
  for (const char* batch : {"1", "3"}) {
    EXPECT_EXIT(norva_test::in_child([batch] {
                  setenv("REC_BATCH_N", batch, 1);
                  OrtPaddleRec rec = colour_rec();
                  struct Case {
                    int length;
                    bool standing;
                  };
                  for (const Case c : {Case{20000, false}, Case{65000, false}, Case{40000, true}}) {
                    const ColourLine line = colour_line(c.length, c.standing);
                    const std::string got = texts(rec.run(line.page, line.boxes));
                    const std::string want = "[" + line.text + "][a a]";
                    if (got != want)
                      return std::to_string(c.length) + (c.standing ? " standing" : "") + ": got " +
                             got.substr(0, 200) + "\nwant " + want.substr(0, 200);
                    if (rec.dropped_count() != 0) return "dropped " + std::to_string(rec.dropped_count());
                  }
                  return std::string();
                }),
                ::testing::ExitedWithCode(0), "")
        << "REC_BATCH_N=" << batch;
  }
}

// OpenCV's allocator, refusing the 48-row B, G, R matrix `width` columns wide: the crop of a
// box that width cannot be cut, as when memory runs out.
class RefusingAllocator : public cv::MatAllocator {
 public:
  explicit RefusingAllocator(int width) : width_(width) {}
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                         cv::UMatUsageFlags usage) const override {
    if (dims == 2 && sizes[0] == 48 && sizes[1] == width_ && type == CV_8UC3)
      CV_Error(cv::Error::StsNoMem, "no memory for this crop");
    return std_->allocate(dims, sizes, type, data, step, flags, usage);
  }
  bool allocate(cv::UMatData* u, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    return std_->allocate(u, flags, usage);
  }
  void deallocate(cv::UMatData* u) const override { std_->deallocate(u); }

 private:
  int width_;
  cv::MatAllocator* std_ = cv::Mat::getStdAllocator();
};

// A crop the page refuses costs its own box only: the others read, it is dropped, counted and
// said; alone, in a batch, and cut on the helper thread.
TEST(OrtPaddleRec, ACropThatCannotBeCutDropsOnlyItsBox) {
  for (const char* batch : {"1", "3"}) {
    EXPECT_EXIT(norva_test::in_child([batch] {
                  setenv("REC_BATCH_N", batch, 1);
                  setenv("NOCR_LOG_RATELIMIT", "0", 1);
                  const std::vector<Box> boxes = {kColourBoxes[0], rect_box(10, 20, 40, 48), kColourBoxes[1]};
                  RefusingAllocator refusing(40);
                  cv::MatAllocator* const usual = cv::Mat::getDefaultAllocator();
                  for (const bool overlap : {false, true}) {
                    OrtPaddleRec rec = colour_rec();
                    rec.set_overlap(overlap);
                    std::vector<backend::RecResult> r;
                    cv::Mat::setDefaultAllocator(&refusing);
                    const std::string err = norva_test::capture_stderr([&] { r = rec.run(colour_page(), boxes); });
                    cv::Mat::setDefaultAllocator(usual);
                    if (texts(r) != "[aa][][ a ]" || rec.dropped_count() != 1)
                      return "got " + texts(r) + " dropped " + std::to_string(rec.dropped_count());
                    if (err.find("a crop could not be cut from the page") == std::string::npos ||
                        err.find("no memory for this crop") == std::string::npos)
                      return "warning: " + err;
                    if (texts(rec.run(colour_page(), boxes)) != "[aa][a][ a ]" || rec.dropped_count() != 0)
                      return std::string("the next page did not read");
                  }
                  return std::string();
                }),
                ::testing::ExitedWithCode(0), "")
        << "REC_BATCH_N=" << batch;
  }
}

TEST(OrtPaddleRec, UnusableOutputsAreDroppedAndCounted) {
  // One crop per run: an output without a single row is no reading (it is not blank either).
  OrtPaddleRec no_rows;
  ASSERT_TRUE(no_rows.load_model(test_model("rec_short_batch.onnx")));
  std::vector<backend::RecResult> r;
  std::string err = norva_test::capture_stderr([&] { r = no_rows.run(colour_page(), kColourBoxes); });
  EXPECT_EQ(texts(r), "[][]");
  EXPECT_EQ(no_rows.dropped_count(), 2);
  EXPECT_NE(err.find("no logits row for a crop"), std::string::npos) << err;
  // The count belongs to the most recent run.
  EXPECT_TRUE(no_rows.run(colour_page(), {}).empty());
  EXPECT_EQ(no_rows.dropped_count(), 0);

  OrtPaddleRec rank2;
  ASSERT_TRUE(rank2.load_model(test_model("rec_rank2.onnx")));
  err = norva_test::capture_stderr([&] { r = rank2.run(colour_page(), kColourBoxes); });
  EXPECT_EQ(texts(r), "[][]");
  EXPECT_EQ(rank2.dropped_count(), 2);
  EXPECT_NE(err.find("rank<3 output for a crop"), std::string::npos) << err;
}

// The trial run at load can fail for reasons outside the model (an arena that cannot grow under
// an address-space limit): the load fails with one line naming the model and the runtime's
// message, and nothing leaves as an exception. The model here fails every run but at width 320.
TEST(OrtPaddleRec, AModelWhoseTrialRunFailsIsRefusedAtLoad) {
  const std::string model = test_model("rec_only_320.onnx");
  OrtPaddleRec rec;
  bool loaded = true;
  const std::string err = norva_test::capture_stderr([&] { loaded = rec.load_model(model); });
  EXPECT_FALSE(loaded);
  const auto line = norva_ocr::testing_support::find_log_line(err, "recognizer: model REFUSED, its trial run at load failed");
  ASSERT_TRUE(line) << err;
  EXPECT_EQ(line->level, "error");
  EXPECT_EQ(line->fields.value("model", ""), model);
  EXPECT_EQ(line->fields.value("input", ""), "[1, 3, 48, 4000]");
  const std::string output = line->fields.value("output", "");
  EXPECT_EQ(output.rfind("the run failed: ", 0), 0u) << output;
  EXPECT_NE(output.find("Reshape"), std::string::npos) << output;  // the runtime's own words
  // Left without an engine: a page reads nothing and counts every box dropped.
  EXPECT_EQ(texts(rec.run(colour_page(), kColourBoxes)), "[][]");
  EXPECT_EQ(rec.dropped_count(), 2);
}

TEST(OrtPaddleRec, DictionaryMustFitTheModel) {
  OrtPaddleRec rec;
  ASSERT_TRUE(rec.load_model(test_model("rec_colour.onnx")));
  const norva_test::TempDir dir("rec_dict");
  const std::string path = write_dict(dir, "rec_ab.txt", {"a", "b"});
  bool loaded = true;
  const std::string err = norva_test::capture_stderr([&] { loaded = rec.load_dict(path); });
  EXPECT_FALSE(loaded) << "a dictionary of 4 labels fitted 3 classes";
  EXPECT_EQ(norva_ocr::testing_support::log_rows(err, {"dict", "labels", "classes", "model"}),
            std::vector<std::string>{"error: recognizer: the dictionary does not fit the recognition model (its "
                                     "labels, blank + lines + space, must be the model's classes) dict=" +
                                     path + " labels=4 classes=3 model=" + test_model("rec_colour.onnx")});
  OrtPaddleRec missing;
  ASSERT_TRUE(missing.load_model(test_model("rec_colour.onnx")));
  EXPECT_FALSE(missing.load_dict(testing::TempDir() + "no_such_dict.txt"));
}

// Saved by a Windows editor, the dictionary starts with a byte-order mark, which must not
// become part of the first label and of every text that label reads.
TEST(OrtPaddleRec, ADictionaryWithAByteOrderMarkReadsAsTheSameWithout) {
  const norva_test::TempDir dir("rec_dict");
  std::vector<std::string> read;
  for (const std::string& first : {std::string("a"), std::string("\xEF\xBB\xBF") + "a"}) {
    OrtPaddleRec rec;
    ASSERT_TRUE(rec.load_model(test_model("rec_colour.onnx")));
    ASSERT_TRUE(rec.load_dict(write_dict(dir, "rec_a_" + std::to_string(read.size()) + ".txt", {first})));
    EXPECT_EQ(rec.labels(), (std::vector<std::string>{"blank", "a", " "}));
    read.push_back(texts(rec.run(colour_page(), kColourBoxes)));
  }
  EXPECT_EQ(read[0], "[aa][ a ]");
  EXPECT_EQ(read[1], read[0]);
}

TEST(OrtPaddleRec, SettingsFromTheEnvironment) {
  EXPECT_EXIT(norva_test::in_child([] {
                std::string f;
                auto check = [&](const char* name, const char* v, auto get, int want) {
                  setenv(name, v, 1);
                  OrtPaddleRec rec;
                  unsetenv(name);
                  if (get(rec) != want) f += std::string(name) + "=" + v + " gave " + std::to_string(get(rec)) + "; ";
                };
                auto batch = [](const OrtPaddleRec& r) { return r.batch_size(); };
                auto step = [](const OrtPaddleRec& r) { return r.bucket_step(); };
                check("REC_BATCH_N", "0", batch, 1);
                check("REC_BATCH_N", "300", batch, 256);
                check("REC_BATCH_N", "8x", batch, 1);
                check("REC_BUCKET_STEP", "0", step, 1);
                check("REC_BUCKET_STEP", "9999", step, 4000);
                setenv("REC_FIXED_BUCKETS", "true", 1);
                setenv("REC_ZEROCOPY", "no", 1);
                setenv("REC_OVERLAP", "off", 1);
                OrtPaddleRec rec;
                if (rec.fixed_buckets() || !rec.zero_copy() || !rec.overlap()) f += "switch words; ";
                setenv("REC_FIXED_BUCKETS", "1", 1);
                setenv("REC_ZEROCOPY", "0", 1);
                setenv("REC_OVERLAP", "0", 1);
                OrtPaddleRec on;
                if (!on.fixed_buckets() || on.zero_copy() || on.overlap()) f += "switches not read; ";
                return f;
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST(OrtPaddleRec, BatchedReadsMatchSingleCropReads) {
  for (const char* zero_copy : {"1", "0"}) {
    EXPECT_EXIT(norva_test::in_child([zero_copy] {
                  setenv("REC_BATCH_N", "4", 1);
                  setenv("REC_ZEROCOPY", zero_copy, 1);
                  OrtPaddleRec rec = colour_rec();
                  // Different widths land in different buckets; results stay in box order.
                  std::vector<Box> boxes = {kColourBoxes[1], rect_box(10, 20, 64, 48), kColourBoxes[0],
                                            kColourBoxes[1]};
                  const std::string got = texts(rec.run(colour_page(), boxes));
                  return got == "[ a ][a][aa][ a ]" ? std::string() : "got " + got;
                }),
                ::testing::ExitedWithCode(0), "")
        << "REC_ZEROCOPY=" << zero_copy;
  }
}

TEST(OrtPaddleRec, ShortBatchesDropTheMissingRows) {
  EXPECT_EXIT(norva_test::in_child([] {
                setenv("REC_BATCH_N", "32", 1);
                OrtPaddleRec rec = colour_rec("rec_short_batch.onnx");
                std::vector<Box> boxes(32, kColourBoxes[0]);
                std::vector<backend::RecResult> r;
                const std::string err = norva_test::capture_stderr([&] { r = rec.run(colour_page(), boxes); });
                int read = 0;
                for (const auto& x : r) read += x.first == "aa" ? 1 : 0;
                if (read != 30 || rec.dropped_count() != 2) return "read " + std::to_string(read);
                const bool fields = err.find("\"requested\":32,\"returned\":30") != std::string::npos ||
                                    err.find("requested=32 returned=30") != std::string::npos;
                if (err.find("fewer batch rows than requested") == std::string::npos || !fields)
                  return "warning: " + err;
                // 40 crops of one bucket run as 32 + 8: two rows short in each batch.
                boxes.assign(40, kColourBoxes[0]);
                rec.run(colour_page(), boxes);
                if (rec.dropped_count() != 4) return "dropped " + std::to_string(rec.dropped_count());
                return std::string();
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST(OrtPaddleRec, BatchedRankTwoOutputDropsTheGroup) {
  EXPECT_EXIT(norva_test::in_child([] {
                setenv("REC_BATCH_N", "8", 1);
                OrtPaddleRec rec;
                if (!rec.load_model(test_model("rec_rank2.onnx"))) return std::string("load");
                std::vector<backend::RecResult> r;
                const std::string err = norva_test::capture_stderr([&] { r = rec.run(colour_page(), kColourBoxes); });
                if (texts(r) != "[][]" || rec.dropped_count() != 2) return "got " + texts(r);
                if (err.find("no usable logits") == std::string::npos) return "warning: " + err;
                return std::string();
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST(OrtPaddleRec, SelfTestComparesPathsAndSurvivesShortOutput) {
  struct Case {
    const char* model;
    const char* verdict;
  } cases[] = {{"rec_colour.onnx", "MATCH"}, {"rec_short_batch.onnx", "UNUSABLE"}};
  for (const auto& c : cases) {
    EXPECT_EXIT(norva_test::in_child([c] {
                  setenv("REC_BATCH_N", "2", 1);
                  setenv("REC_SELFTEST", "1", 1);
                  OrtPaddleRec rec = colour_rec(c.model);
                  const std::string err = norva_test::capture_stderr([&] { rec.run(colour_page(), kColourBoxes); });
                  size_t lines = 0;
                  for (size_t p = err.find("rec selftest"); p != std::string::npos; p = err.find("rec selftest", p + 1)) ++lines;
                  if (lines != 2 || err.find(c.verdict) == std::string::npos) return "selftest: " + err;
                  // Once per process.
                  const std::string again = norva_test::capture_stderr([&] { rec.run(colour_page(), kColourBoxes); });
                  return again.find("rec selftest") == std::string::npos ? std::string() : "repeated";
                }),
                ::testing::ExitedWithCode(0), "")
        << c.model;
  }
}

// The helper thread changes when crops are prepared and decoded, never what is read: the
// same texts, scores, dropped counts and warnings, for single crops and batches, copied and
// lent logits, usable and unusable model outputs.
TEST(OrtPaddleRec, OverlappedRunsReadWhatRunsOneAfterAnotherRead) {
  struct Case {
    const char* model;
    const char* batch;
    const char* zero_copy;
  } cases[] = {{"rec_colour.onnx", "1", "1"},      {"rec_colour.onnx", "1", "0"},
               {"rec_colour.onnx", "3", "1"},      {"rec_colour.onnx", "3", "0"},
               {"rec_short_batch.onnx", "1", "1"}, {"rec_short_batch.onnx", "3", "1"},
               {"rec_short_batch.onnx", "3", "0"}, {"rec_rank2.onnx", "1", "1"},
               {"rec_rank2.onnx", "3", "0"}};
  for (const Case& c : cases) {
    EXPECT_EXIT(norva_test::in_child([c] {
                  setenv("REC_BATCH_N", c.batch, 1);
                  setenv("REC_ZEROCOPY", c.zero_copy, 1);
                  setenv("NOCR_LOG_RATELIMIT", "0", 1);  // every warning line, to compare them
                  std::vector<Box> boxes;
                  for (int k = 0; k < 4; ++k) boxes.insert(boxes.end(), kColourBoxes.begin(), kColourBoxes.end());
                  boxes.push_back(rect_box(10, 20, 64, 48));
                  boxes.push_back(rect_box(200, 20, 200, 48));
                  boxes.push_back(rect_box(10, 20, 96, 48));
                  const norva_test::TempDir dir("rec_dict");
                  const std::string dict = write_dict(dir, "rec_a_overlap.txt", {"a"});
                  std::string got[2], warnings[2];
                  int dropped[2] = {0, 0};
                  for (int overlap = 0; overlap < 2; ++overlap) {
                    OrtPaddleRec rec;
                    if (!rec.load_model(test_model(c.model))) return std::string("load");
                    // The rank-2 model's classes cannot be probed: it reads with the blank alone.
                    if (rec.num_classes() == 3 && !rec.load_dict(dict)) return std::string("dictionary");
                    rec.set_overlap(overlap == 1);
                    for (int page = 0; page < 2; ++page) {  // a second page reuses the slots
                      std::vector<backend::RecResult> r;
                      warnings[overlap] += norva_test::capture_stderr([&] { r = rec.run(colour_page(), boxes); });
                      for (const auto& x : r) got[overlap] += "[" + x.first + "|" + std::to_string(x.second) + "]";
                      dropped[overlap] += rec.dropped_count();
                    }
                  }
                  // Log lines carry their time: compare them without it.
                  auto messages = [](const std::string& log) {
                    std::string m;
                    for (size_t p = log.find("\"msg\""); p != std::string::npos; p = log.find("\"msg\"", p + 1))
                      m += log.substr(p, log.find('\n', p) - p) + "\n";
                    return m;
                  };
                  if (got[0] != got[1]) return "texts: " + got[0] + " vs " + got[1];
                  if (std::string(c.model) == "rec_colour.onnx" && got[0].find("[aa|1.000000]") == std::string::npos)
                    return "nothing read: " + got[0];
                  if (dropped[0] != dropped[1]) return "dropped " + std::to_string(dropped[0]) + " vs " + std::to_string(dropped[1]);
                  if (messages(warnings[0]) != messages(warnings[1]))
                    return "warnings:\n" + warnings[0] + "vs\n" + warnings[1];
                  return std::string();
                }),
                ::testing::ExitedWithCode(0), "")
        << c.model << " REC_BATCH_N=" << c.batch << " REC_ZEROCOPY=" << c.zero_copy;
  }
}

// A recognizer used before a fork reads on in the child: the model session it inherited runs
// there without its pool threads, the helper thread is started anew, and nothing of the
// parent's threads is joined or destroyed when the child drops it.
TEST(OrtPaddleRecFork, AForkedChildReadsWithTheInheritedRecognizer) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer ends a child that starts threads after a multi-threaded fork";
#endif
  std::vector<Box> boxes;
  for (int k = 0; k < 3; ++k) boxes.insert(boxes.end(), kColourBoxes.begin(), kColourBoxes.end());
  auto rec = std::make_unique<OrtPaddleRec>(colour_rec());
  ASSERT_TRUE(rec->overlap());
  const std::string parent = texts(rec->run(colour_page(), boxes));
  ASSERT_EQ(parent, "[aa][ a ][aa][ a ][aa][ a ]");
  EXPECT_EQ(norva_test::in_forked_child([&]() -> std::string {
              const std::string child = texts(rec->run(colour_page(), boxes));
              if (child != parent) return "the child read " + child;
              rec.reset();
              return "";
            }),
            "");
  EXPECT_EQ(texts(rec->run(colour_page(), boxes)), parent);  // the parent's threads serve on
}

// A model run that fails leaves the run with its exception (also while the helper works on
// the next crop) and the recognizer usable for the next page.
TEST(OrtPaddleRec, FailedModelRunsThrowAndTheRecognizerReadsOn) {
  for (const char* batch : {"1", "2"}) {
    EXPECT_EXIT(norva_test::in_child([batch] {
                  setenv("REC_BATCH_N", batch, 1);
                  for (bool overlap : {false, true}) {
                    OrtPaddleRec rec = colour_rec("rec_needs_96.onnx");
                    rec.set_overlap(overlap);
                    // The 64-wide crop cannot be read by this model; in batches it is a group
                    // of its own between the 96-wide and the 200-wide ones.
                    const std::vector<Box> boxes = {kColourBoxes[0], kColourBoxes[1], rect_box(10, 20, 64, 48),
                                                    kColourBoxes[0], rect_box(200, 20, 200, 48)};
                    bool threw = false;
                    norva_test::capture_stderr([&] {
                      try {
                        rec.run(colour_page(), boxes);
                      } catch (const Ort::Exception&) {
                        threw = true;
                      }
                    });
                    if (!threw) return std::string("no exception, overlap ") + (overlap ? "on" : "off");
                    const std::string read = texts(rec.run(colour_page(), kColourBoxes));
                    if (read != "[aa][ a ]") return "after the failure: " + read;
                  }
                  return std::string();
                }),
                ::testing::ExitedWithCode(0), "")
        << "REC_BATCH_N=" << batch;
  }
}

// The hook between a page's model runs is called once between each two runs, on both loops;
// a throw from it leaves the page there, and the recognizer reads the next page.
TEST(OrtPaddleRec, HookBetweenModelRunsCanAbandonThePage) {
  struct Stop {};
  std::vector<Box> boxes;
  for (int k = 0; k < 3; ++k) boxes.insert(boxes.end(), kColourBoxes.begin(), kColourBoxes.end());
  for (const bool overlap : {false, true}) {
    SCOPED_TRACE(overlap ? "overlapped" : "one after another");
    OrtPaddleRec rec = colour_rec();
    ASSERT_EQ(rec.batch_size(), 1);  // one model run per box
    rec.set_overlap(overlap);
    int calls = 0;
    const std::function<void()> count = [&] { ++calls; };
    rec.set_between_runs(&count);
    EXPECT_EQ(texts(rec.run(colour_page(), boxes)), "[aa][ a ][aa][ a ][aa][ a ]");
    EXPECT_EQ(calls, 5);

    calls = 0;
    const std::function<void()> stop_at_second = [&] {
      if (++calls == 2) throw Stop{};
    };
    rec.set_between_runs(&stop_at_second);
    EXPECT_THROW(rec.run(colour_page(), boxes), Stop);
    EXPECT_EQ(calls, 2);
    rec.set_between_runs(nullptr);
    EXPECT_EQ(texts(rec.run(colour_page(), kColourBoxes)), "[aa][ a ]");
  }
}

TEST(OrtPaddleRec, RealDictionaryFitsRealModel) {
  OrtPaddleRec rec;
  ASSERT_TRUE(rec.load_model(real_model(norva_test::kRealRec)));
  EXPECT_EQ(rec.num_classes(), norva_test::kRealDictLines + 2);
  // One line short of the model: one label fewer than the classes.
  std::ifstream in(real_model(norva_test::kRealDict));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), static_cast<size_t>(norva_test::kRealDictLines));
  lines.pop_back();
  const norva_test::TempDir dir("rec_dict");
  EXPECT_FALSE(rec.load_dict(write_dict(dir, "keys_short.txt", lines)));

  OrtPaddleRec fits;
  ASSERT_TRUE(fits.load_model(real_model(norva_test::kRealRec)));
  EXPECT_TRUE(fits.load_dict(real_model(norva_test::kRealDict)));

  OrtPaddleRec tiny;  // the tiny tier, whose dictionary has CRLF line ends
  ASSERT_TRUE(tiny.load_model(real_model("ppocrv6_tiny_rec.onnx")));
  EXPECT_EQ(tiny.num_classes(), 6906);
  EXPECT_TRUE(tiny.load_dict(real_model("ppocrv6_tiny_dict.txt")));
}

}  // namespace
}  // namespace norva_ocr::recognition
