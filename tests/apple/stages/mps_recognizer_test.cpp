// The Apple recognizer on the tiny colour recognizer (tests/models/models_apple_rec.py): model
// height 8, one time step per 8 x 4 patch of the crop; red, green and blue patches read "r",
// "g" and " ", grey ones the blank. Its exports (rec_b32, rec_b64, rec_b128) and Neural Engine
// packages are copied into a fresh layout per test, so every test has its own package paths
// (and its own Neural Engine services).
#include "apple/stages/mps_recognizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <sys/stat.h>

#include "apple/apple_test_util.hpp"
#include "apple/backend/export_dir.hpp"
#include "apple/coreml/coreml_test_util.hpp"
#include "apple/diagnostics/contention.hpp"
#include "apple/diagnostics/profiler.hpp"
#include "apple/platform/coreml.hpp"
#include "apple/tiny_exports.hpp"
#include "norva_ocr/errors.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"

namespace norva_ocr::apple {
namespace {

namespace fs = std::filesystem;
using norva_test::ScopedEnv;
using norva_test::test_model;

constexpr int kSegment = 32;  // page pixels per pattern letter: 16 crop columns, 4 time steps
constexpr int kLineHeight = 16;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One line per pattern, stacked down a white page: each letter a 32-pixel segment, 'r', 'g'
// and ' ' red, green and blue, '.' left white. A pattern of n letters has a crop 16 n wide:
// 2 letters fit the 32 bucket, 3 or 4 the 64 bucket, 5 to 8 the 128 bucket; longer lines are
// read in pieces of the 128 bucket.
struct ColourPage {
  cv::Mat bgr;
  std::vector<Box> boxes;
  std::vector<std::string> texts;  // what each line reads
};

std::string reading_of(const std::string& pattern) {
  std::string text;
  char previous = 0;
  for (char c : pattern) {
    if (c != previous && c != '.') text += c;
    previous = c;
  }
  return text;
}

ColourPage colour_page(const std::vector<std::string>& patterns) {
  size_t longest = 0;
  for (const std::string& p : patterns) longest = std::max(longest, p.size());
  ColourPage page{cv::Mat(40 + 30 * static_cast<int>(patterns.size()), 40 + kSegment * static_cast<int>(longest),
                          CV_8UC3, cv::Scalar(255, 255, 255)),
                  {},
                  {}};
  for (size_t i = 0; i < patterns.size(); ++i) {
    const int x = 20, y = 20 + 30 * static_cast<int>(i);
    const std::string& p = patterns[i];
    for (size_t k = 0; k < p.size(); ++k) {
      const cv::Scalar colour = p[k] == 'r'   ? cv::Scalar(0, 0, 255)
                                : p[k] == 'g' ? cv::Scalar(0, 255, 0)
                                : p[k] == ' ' ? cv::Scalar(255, 0, 0)
                                              : cv::Scalar(255, 255, 255);
      cv::rectangle(page.bgr, cv::Rect(x + kSegment * static_cast<int>(k), y - 1, kSegment, kLineHeight + 2), colour,
                    cv::FILLED);
    }
    page.boxes.push_back(box_from_bounds(x, y, x + kSegment * static_cast<int>(p.size()), y + kLineHeight));
    page.texts.push_back(reading_of(p));
  }
  return page;
}

std::vector<std::string> texts_of(const std::vector<backend::RecResult>& results) {
  std::vector<std::string> texts;
  for (const auto& r : results) texts.push_back(r.first);
  return texts;
}

// Patterns per bucket, mixed together so that box order and bucket order differ.
const std::vector<std::string> kMixed = {"rg",    "g.gr ", "r g",  "g r",  "rgr g", "gr",   "g.r", " g",
                                         "gg  r", "rr",    "r.r.", "grg",  "g",    "r gr", "gr g "};

class AppleMpsRecognizer : public ::testing::Test {
 protected:
  // A recognizer layout under a fresh directory: the colour exports in <root>/<name>/ and,
  // for each (package, relative path) pair, a copy of that package under <root>.
  std::string layout(const std::string& name, const std::vector<std::pair<std::string, std::string>>& packages = {}) {
    const std::string exports = dir.path() + "/" + name;
    fs::create_directories(fs::path(exports).parent_path());
    fs::copy(test_model("apple_rec/colour"), exports, fs::copy_options::recursive);
    for (const auto& [package, to] : packages) {
      fs::create_directories(fs::path(dir.path() + "/" + to).parent_path());
      fs::copy(test_model("apple_rec/" + package), dir.path() + "/" + to, fs::copy_options::recursive);
    }
    return exports;
  }

  std::vector<backend::RecResult> read(MpsRecognizer& rec, const ColourPage& page) {
    test::DevicePage device = test::upload(page.bgr, queue);
    return rec.run(device.view, page.boxes, queue);
  }

  std::string dict = test_model("apple_rec/colour_dict.txt");
  norva_test::TempDir dir;
  ScopedEnv no_package_dir{"NORVA_APPLE_COREML_DIR", nullptr};
  ScopedEnv no_tier{"NORVA_APPLE_REC_TIER", nullptr};
  // The colour exports are narrower than the default widths; 320 is where a test adds one.
  ScopedEnv colour_buckets{"NORVA_APPLE_REC_BUCKETS", "32,64,128,320"};
  ScopedEnv no_maxw{"NORVA_APPLE_ANE_MAXW", nullptr};
  MetalDeviceQueue queue;
};

TEST_F(AppleMpsRecognizer, GraphBucketsReadEveryLineInBoxOrder) {
  MpsRecognizer rec(shared_allocator(), dict);
  std::string log;
  log = norva_test::capture_stderr([&] { ASSERT_TRUE(rec.load(layout("colour"))); });
  // Four labels tell no tier: the Neural Engine stays off, with the line saying so.
  EXPECT_TRUE(contains(log, "[apple] ANE DISABLED: cannot determine the rec tier for '" + dir.path() +
                                "/colour' (dict has 4 labels)"))
      << log;
  EXPECT_EQ(rec.labels(), (std::vector<std::string>{"blank", "r", "g", " "}));
  EXPECT_EQ(rec.model_height(), 8);
  EXPECT_EQ(rec.bucket_widths(), (std::vector<int32_t>{32, 64, 128}));
  for (const RecBucket& b : rec.buckets()) {
    SCOPED_TRACE(b.width);
    EXPECT_TRUE(b.graph && !b.ane);
    EXPECT_EQ(b.batch_sizes, (std::vector<int32_t>{4, 8, 16, 32, 64, 128, 256}));
    EXPECT_EQ(b.time_steps, b.width / 4);
  }
  const ColourPage page = colour_page(kMixed);
  const std::vector<backend::RecResult> results = read(rec, page);
  EXPECT_EQ(texts_of(results), page.texts);
  for (const auto& r : results) EXPECT_GT(r.second, 0.5f) << r.first;
  EXPECT_EQ(rec.dropped_count(), 0);
}

// A line wider than every bucket is read in pieces of the widest; an export directory that is
// itself an export is the only bucket; the bucket list can be narrowed.
// Lines many times wider than the widest bucket read whole, in pieces of it, among lines that
// fit: each reads what its pattern says, in box order. (The page, 16040 pixels wide, is one
// texture.)
TEST_F(AppleMpsRecognizer, LinesLongerThanTheWidestBucketReadInPieces) {
  std::vector<std::string> patterns;
  uint32_t state = 7;
  for (const int letters : {9, 40, 3, 150, 2, 500}) {
    std::string p;
    for (int k = 0; k < letters; ++k) {
      state = state * 1103515245u + 12345u;
      p += "rg ."[(state >> 16) % 4];
    }
    patterns.push_back(p);
  }
  const ColourPage page = colour_page(patterns);
  MpsRecognizer rec(shared_allocator(), dict);
  ASSERT_TRUE(rec.load(layout("colour")));
  EXPECT_EQ(texts_of(read(rec, page)), page.texts);
  EXPECT_EQ(rec.dropped_count(), 0);
}

TEST_F(AppleMpsRecognizer, BucketsComeFromTheExportDirectoryOrTheBucketList) {
  const ColourPage page = colour_page({"rrrr....gggg", "g.r", "rg"});
  {
    MpsRecognizer rec(shared_allocator(), dict);
    ASSERT_TRUE(rec.load(layout("all")));
    EXPECT_EQ(texts_of(read(rec, page)), (std::vector<std::string>{"rg", "gr", "rg"}));
  }
  {
    MpsRecognizer rec(shared_allocator(), dict);
    ASSERT_TRUE(rec.load(test_model("apple_rec/colour/rec_b64")));
    EXPECT_EQ(rec.bucket_widths(), std::vector<int32_t>{64});
    // Read whole in pieces of 64 columns, not cut off at them.
    EXPECT_EQ(texts_of(read(rec, page)), (std::vector<std::string>{"rg", "gr", "rg"}));
  }
  ScopedEnv buckets("NORVA_APPLE_REC_BUCKETS", "128, 64,-5,,32");
  MpsRecognizer rec(shared_allocator(), dict);
  ASSERT_TRUE(rec.load(layout("listed")));
  EXPECT_EQ(rec.bucket_widths(), (std::vector<int32_t>{64, 128}));
}

TEST_F(AppleMpsRecognizer, LoadFailsWithoutDictionaryOrExport) {
  struct Case {
    const char* what;
    std::string dict, dir, line;
    const char* buckets;
  };
  const std::string exports = layout("colour");
  const std::string pipe = dir.path() + "/pipe.txt";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  for (const Case& c : {Case{"no dictionary", dir.path() + "/none.txt", exports,
                             "[apple] rec dict load failed: " + dir.path() + "/none.txt", nullptr},
                        Case{"no dictionary path", "", exports, "recognizer: the dictionary is missing", nullptr},
                        Case{"a named pipe", pipe, exports, "\"reason\":\"not a regular file (a named pipe)\"",
                             nullptr},
                        Case{"no export", dict, dir.path(), "[apple] rec: no export (graph.json) found under " + dir.path(),
                             nullptr},
                        Case{"letters only", dict, exports, "[apple] rec: no export (graph.json) found under " + exports,
                             "abc"}}) {
    SCOPED_TRACE(c.what);
    ScopedEnv buckets("NORVA_APPLE_REC_BUCKETS", c.buckets);
    MpsRecognizer rec(shared_allocator(), c.dict);
    bool ok = true;
    const std::string log = norva_test::capture_stderr([&] { ok = rec.load(c.dir); });
    EXPECT_FALSE(ok);
    EXPECT_FALSE(rec.loaded());
    EXPECT_TRUE(contains(log, c.line)) << log;
    if (c.buckets != nullptr) {  // the width list, not the directory, is named as the cause
      EXPECT_TRUE(contains(log, std::string("NORVA_APPLE_REC_BUCKETS=") + c.buckets + " keeps only")) << log;
    }
  }
  // Exports of two model heights cannot share one crop height.
  test::ExportBuilder({1, 3, 16, 96}).constant("k", {}, {1.0f}).node("Mul", {"x", "k"}, "y").write(exports + "/rec_b320");
  MpsRecognizer rec(shared_allocator(), dict);
  const std::string log = norva_test::capture_stderr([&] { EXPECT_FALSE(rec.load(exports)); });
  EXPECT_TRUE(contains(log, "one model height only")) << log;
}

// The dictionary as a Windows editor saves it, with a byte-order mark before "r": read as the
// same labels, so lines with red read "r", not the mark and "r".
TEST_F(AppleMpsRecognizer, ADictionaryWithAByteOrderMarkReadsAsTheSameWithout) {
  const std::string marked = dir.write("bom_dict.txt", "\xEF\xBB\xBFr\ng\n");
  const ColourPage page = colour_page(kMixed);
  std::vector<std::vector<std::string>> reads;
  for (const std::string& path : {dict, marked}) {
    MpsRecognizer rec(shared_allocator(), path);
    bool loaded = false;
    norva_test::capture_stderr([&] { loaded = rec.load(layout("colour_" + std::to_string(reads.size()))); });
    ASSERT_TRUE(loaded) << path;
    EXPECT_EQ(rec.labels(), (std::vector<std::string>{"blank", "r", "g", " "})) << path;
    reads.push_back(texts_of(read(rec, page)));
  }
  EXPECT_EQ(reads[0], page.texts);
  EXPECT_EQ(reads[1], reads[0]);
}

TEST_F(AppleMpsRecognizer, NothingToReadGivesNothingAndHostPagesDropEveryLine) {
  MpsRecognizer rec(shared_allocator(), dict);
  const ColourPage page = colour_page({"rg", "gr"});
  test::DevicePage device = test::upload(page.bgr, queue);
  EXPECT_TRUE(rec.run(device.view, page.boxes, queue).empty());  // not loaded
  ASSERT_TRUE(rec.load(layout("colour")));
  EXPECT_TRUE(rec.run(device.view, {}, queue).empty());
  EXPECT_TRUE(rec.run(backend::ImageView{}, page.boxes, queue).empty());
  EXPECT_EQ(rec.dropped_count(), 0);

  const backend::ImageView host{page.bgr.data, page.bgr.step, page.bgr.rows, page.bgr.cols, backend::kHost};
  std::vector<backend::RecResult> results;
  const std::string log = norva_test::capture_stderr([&] { results = rec.run(host, page.boxes, queue); });
  EXPECT_EQ(results, (std::vector<backend::RecResult>{{"", 0.0f}, {"", 0.0f}}));
  EXPECT_EQ(rec.dropped_count(), 2);
  EXPECT_TRUE(contains(log, "[apple] rec: the page is not in Metal memory — dropping 2 line(s)")) << log;

  // Hostile boxes: read or left empty, never out of the page.
  constexpr int32_t kFar = 2147483647;
  const std::vector<Box> hostile = {
      Box{Point{-kFar, -kFar}, Point{kFar, -kFar}, Point{kFar, kFar}, Point{-kFar, kFar}},
      Box{Point{5, 5}, Point{5, 5}, Point{5, 5}, Point{5, 5}},
      Box{Point{0, 0}, Point{kFar, 0}, Point{kFar, 1}, Point{0, 1}},
      Box{Point{0, 0}, Point{1, 0}, Point{1, kFar}, Point{0, kFar}},
  };
  EXPECT_EQ(rec.run(device.view, hostile, queue).size(), hostile.size());
  EXPECT_EQ(rec.dropped_count(), 0);
}

// The 32 and 64 buckets find packages of the "tiny" tier told by the export directory's name
// (one in the tier's directory, one flat), the 128 bucket stays a graph: round 1 mixes both
// kinds, later rounds are Neural Engine batches alone (the pinned batch is 4).
TEST_F(AppleMpsRecognizer, NeuralEngineBucketsAndGraphBucketsShareRounds) {
  const std::string exports = layout("colour_tiny", {{"colour_ane_32.mlpackage", "coreml/tiny/rec_ane_32.mlpackage"},
                                                     {"colour_ane_64.mlpackage", "coreml/rec_ane_64.mlpackage"}});
  MpsRecognizer rec(shared_allocator(), dict);
  ASSERT_TRUE(rec.load(exports));
  ASSERT_EQ(rec.buckets().size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    const RecBucket& b = rec.buckets()[i];
    SCOPED_TRACE(b.width);
    EXPECT_TRUE(b.ane && !b.graph);
    EXPECT_EQ(b.batch_sizes, std::vector<int32_t>{4});
    EXPECT_EQ(b.time_steps, b.width / 4);
  }
  EXPECT_TRUE(rec.buckets()[2].graph);
  const ColourPage page = colour_page(kMixed);
  EXPECT_EQ(texts_of(read(rec, page)), page.texts);
  EXPECT_EQ(rec.dropped_count(), 0);
  // The same recognizer reads the next page from the same buffers.
  const ColourPage next = colour_page({"gr", "rrg", "g g", "rg.gr"});
  EXPECT_EQ(texts_of(read(rec, next)), next.texts);
}

// Both ways of running a round, with their profiler scopes and statistics. Both settings are
// read once per process, so the child sets them before anything of this test ran in it.
TEST_F(AppleMpsRecognizer, RoundsAreTimedUnderTheirProfilerScopesAndStatistics) {
  const std::string exports = layout("colour_tiny", {{"colour_ane_32.mlpackage", "coreml/tiny/rec_ane_32.mlpackage"},
                                                     {"colour_ane_64.mlpackage", "coreml/rec_ane_64.mlpackage"}});
  const ColourPage page = colour_page(kMixed);
  const std::string d = dict;
  EXPECT_EXIT(norva_test::in_child([&] {
                setenv("NORVA_APPLE_PROFILE", "1", 1);
                setenv("NORVA_APPLE_CONTENTION", "1", 1);
                MetalDeviceQueue q;
                MpsRecognizer profiled(shared_allocator(), d);
                if (!profiled.load(exports)) return std::string("load failed");
                test::DevicePage p = test::upload(page.bgr, q);
                if (texts_of(profiled.run(p.view, page.boxes, q)) != page.texts) return std::string("texts");
                const std::string table = norva_test::capture_stderr([] {
                  Profiler::get().dump();
                  contention_dump();
                });
                for (const char* scope : {"rec.homography(host)", "rec.anewarp(warp+sync)", "rec.gpu(encode)",
                                          "rec.ane(predict)", "rec.gpu(sync)", "rec.gpu(warp+rec+sync)",
                                          "rec.ctc(host)", "rec.ane(wait)", "  rec_homography ", "  rec_ane_warp ",
                                          "  rec_gpu_encode ", "  rec_ane_stage ", "  rec_gpu_sync ",
                                          "  rec_gpu_total ", "  rec_ctc "})
                  if (!contains(table, scope)) return std::string("no ") + scope + " in " + table;
                return std::string();
              }),
              testing::ExitedWithCode(0), "");
}

// Round 1 commits the Neural Engine warp (buffer 0) and the graph batch (buffer 1); round 2
// the warp of the remaining Neural Engine lines (buffer 2). A failure drops exactly the lines
// of the batches it touched; a failed prediction drops that batch. The next page reads whole.
TEST_F(AppleMpsRecognizer, AFailedBatchDropsExactlyItsLines) {
  const std::string exports = layout("colour_tiny", {{"colour_ane_32.mlpackage", "coreml/tiny/rec_ane_32.mlpackage"}});
  ScopedEnv buckets("NORVA_APPLE_REC_BUCKETS", "32,128");
  MpsRecognizer rec(shared_allocator(), dict);
  ASSERT_TRUE(rec.load(exports));
  ASSERT_TRUE(rec.buckets()[0].ane);
  // Bucket 32: lines 0, 2, 3, 5, 6, 7 (batches 0, 2, 3, 5 and 6, 7); bucket 128: lines 1, 4.
  const ColourPage page = colour_page({"rg", "gr.rg", "gr", " r", "rrg.g", "r ", "g ", "g."});
  struct Case {
    const char* what;
    int failed_buffer;     // -1: a failed prediction instead
    std::vector<int> lost;
    const char* line;
  };
  for (const Case& c :
       {Case{"Neural Engine warp", 0, {0, 2, 3, 5},
             "[apple] rec ANE warp command buffer FAILED — dropping 4 line(s) rather than decoding the previous page's "
             "CTC indices"},
        Case{"graph batch", 1, {1, 4},
             "[apple] rec round INVALIDATED by a failed command buffer — dropping 2 line(s) rather than decoding the "
             "previous page's CTC indices"},
        Case{"second round", 2, {6, 7}, "[apple] rec round INVALIDATED by a failed command buffer — dropping 2 line(s)"},
        Case{"prediction", -1, {0, 2, 3, 5}, "[apple] rec ANE forward FAILED at W32 — dropping 4 line(s)"}}) {
    SCOPED_TRACE(c.what);
    if (c.failed_buffer >= 0) queue.command_queue().fail_next_command_buffer("injected", c.failed_buffer);
    else platform::testing::fail_next_predictions(1, "injected");
    std::vector<backend::RecResult> results;
    const std::string log = norva_test::capture_stderr([&] { results = read(rec, page); });
    std::vector<std::string> want = page.texts;
    for (int i : c.lost) want[static_cast<size_t>(i)].clear();
    EXPECT_EQ(texts_of(results), want);
    for (int i : c.lost) EXPECT_EQ(results[static_cast<size_t>(i)].second, 0.0f);
    EXPECT_EQ(rec.dropped_count(), static_cast<int>(c.lost.size()));
    EXPECT_TRUE(contains(log, c.line)) << log;
    EXPECT_EQ(texts_of(read(rec, page)), page.texts);
    EXPECT_EQ(rec.dropped_count(), 0);
  }
  // Over several pages the dropped count is the sum.
  queue.command_queue().fail_next_command_buffer("injected", 1);
  test::DevicePage one = test::upload(page.bgr, queue), two = test::upload(page.bgr, queue);
  const auto pages = rec.run_multi({{one.view, page.boxes}, {two.view, page.boxes}}, queue);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(texts_of(pages[1]), page.texts);
  EXPECT_EQ(rec.dropped_count(), 2);
}

// Recognizers of one layout on their own threads and queues share the packages' service: each
// reads its own pages whole (ThreadSanitizer checks what they share).
TEST_F(AppleMpsRecognizer, RecognizersOnSeveralThreadsShareThePackages) {
  const std::string exports = layout("colour_tiny", {{"colour_ane_32.mlpackage", "coreml/tiny/rec_ane_32.mlpackage"},
                                                     {"colour_ane_64.mlpackage", "coreml/rec_ane_64.mlpackage"}});
  const std::vector<ColourPage> pages = {colour_page(kMixed), colour_page({"gr", "rrg", "g g", "rg.gr"})};
  constexpr int kThreads = 3;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      MetalDeviceQueue q;
      MpsRecognizer rec(shared_allocator(), dict);
      if (!rec.load(exports)) {
        failures[static_cast<size_t>(t)] = "load";
        return;
      }
      for (int i = 0; i < 4; ++i) {
        const ColourPage& page = pages[static_cast<size_t>((t + i) % 2)];
        test::DevicePage device = test::upload(page.bgr, q);
        if (texts_of(rec.run(device.view, page.boxes, q)) != page.texts || rec.dropped_count() != 0)
          failures[static_cast<size_t>(t)] = "page " + std::to_string(i);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<std::string>(kThreads));
}

// A prediction that outlives its wait is dropped; it never writes into the bucket, whose
// buffers the next round and the next page use (ThreadSanitizer sees any such write).
TEST_F(AppleMpsRecognizer, TimedOutPredictionDropsItsLinesAndWritesNothingLater) {
  const std::string exports = layout("colour_tiny", {{"colour_ane_32.mlpackage", "coreml/tiny/rec_ane_32.mlpackage"}});
  ScopedEnv buckets("NORVA_APPLE_REC_BUCKETS", "32");
  MpsRecognizer rec(shared_allocator(), dict);
  ASSERT_TRUE(rec.load(exports));
  const ColourPage page = colour_page({"rg", "gr", " r", "r ", "g ", "g."});
  const uint64_t before = platform::testing::prediction_count();
  std::vector<backend::RecResult> results;
  {
    ScopedEnv timeout("NORVA_APPLE_ANE_TIMEOUT_MS", "50");
    platform::testing::delay_next_prediction(400);
    const std::string log = norva_test::capture_stderr([&] { results = read(rec, page); });
    EXPECT_TRUE(contains(log, "[apple] rec ANE forward FAILED at W32 — dropping 4 line(s)")) << log;
  }
  EXPECT_EQ(texts_of(results), (std::vector<std::string>{"", "", "", "", "g ", "g"}));
  EXPECT_EQ(rec.dropped_count(), 4);
  // The late prediction finishes meanwhile; pages after it read whole.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(texts_of(read(rec, page)), page.texts);
    EXPECT_EQ(rec.dropped_count(), 0);
  }
  while (platform::testing::prediction_count() < before + 2 + 3 * 2) std::this_thread::yield();
  EXPECT_EQ(texts_of(read(rec, page)), page.texts);
}

// A round whose wait timed out keeps its bucket buffers until its work has run: the next
// page's crops are placed in new ones, not under the warp still to read the old
// (ThreadSanitizer sees any overlap), and the page that work reads stays marked in use by it
// until then, so that its owner puts the next page elsewhere. Pages after it read whole, each
// as itself.
TEST_F(AppleMpsRecognizer, TimedOutRoundKeepsItsBuffersFromTheNextPage) {
  const std::string exports = layout("colour");
  const ColourPage page = colour_page(kMixed), other = colour_page({"gg.r", "r", "g.g.g"});
  EXPECT_EXIT(norva_test::in_child([&] {
                test::short_gpu_timeout();
                MpsRecognizer rec(shared_allocator(), dict);
                if (!rec.load(exports)) return std::string("load");
                auto alloc = shared_allocator();
                queue.command_queue().stall_next_command_buffer(test::kSlowBufferMs);
                // Both pages time out: the second waits behind the first.
                std::vector<test::DevicePage> timed_out;
                for (const ColourPage* p : {&page, &other}) {
                  timed_out.push_back(test::upload(p->bgr, queue));
                  const std::vector<backend::RecResult> results = rec.run(timed_out.back().view, p->boxes, queue);
                  const std::string which = "page " + std::to_string(timed_out.size());
                  if (!texts_of(results)[0].empty() || rec.dropped_count() != static_cast<int>(p->texts.size()))
                    return which + " was read";
                  if (!alloc->in_use(timed_out.back().view.data)) return which + " not kept";
                }
                if (!test::eventually([&] { return !queue.work_outstanding(); })) return std::string("hung");
                for (const test::DevicePage& d : timed_out)
                  if (!test::eventually([&] { return !alloc->in_use(d.view.data); })) return std::string("kept for good");
                if (texts_of(read(rec, other)) != other.texts || texts_of(read(rec, page)) != page.texts)
                  return std::string("a page after is not read");
                return std::string();
              }),
              testing::ExitedWithCode(0), "");
}

// Which packages a recognizer may take: its own tier only, told by its own name, never by a
// directory above it; a setting that is not a tier name is ignored; a package that fails to
// load leaves the next candidate.
TEST_F(AppleMpsRecognizer, PackagesOfTheRecognizersOwnTierOnly) {
  auto ane_widths = [](const MpsRecognizer& r) {
    std::vector<int32_t> widths;
    for (const RecBucket& b : r.buckets())
      if (b.ane) widths.push_back(b.width);
    return widths;
  };
  {
    // "small" is in the path above the export directory only.
    const std::string exports = layout("small/rec", {{"colour_ane_32.mlpackage", "small/coreml/small/rec_ane_32.mlpackage"}});
    MpsRecognizer rec(shared_allocator(), dict);
    const std::string log = norva_test::capture_stderr([&] { ASSERT_TRUE(rec.load(exports)); });
    EXPECT_TRUE(ane_widths(rec).empty());
    EXPECT_TRUE(contains(log, "[apple] ANE DISABLED")) << log;
    ScopedEnv tier("NORVA_APPLE_REC_TIER", "small");
    MpsRecognizer told(shared_allocator(), dict);
    ASSERT_TRUE(told.load(exports));
    EXPECT_EQ(ane_widths(told), std::vector<int32_t>{32});
  }
  {
    const std::string exports = layout("t/colour_tiny", {{"colour_ane_32.mlpackage", "t/coreml/small/rec_ane_32.mlpackage"},
                                                         {"colour_ane_64.mlpackage", "t/coreml/rec_tiny_ane_64.mlpackage"}});
    ScopedEnv tier("NORVA_APPLE_REC_TIER", "../small");
    MpsRecognizer rec(shared_allocator(), dict);
    const std::string log = norva_test::capture_stderr([&] { ASSERT_TRUE(rec.load(exports)); });
    EXPECT_TRUE(ane_widths(rec).empty());  // tiny: neither another tier's package nor a flat name of another form
    EXPECT_TRUE(contains(log, "NORVA_APPLE_REC_TIER='../small' is not a tier")) << log;
    EXPECT_TRUE(contains(log, "[apple] no 'tiny'-tier ANE package for width 32 under " + dir.path() +
                                  "/t/coreml — bucket stays on MPSGraph (NOT falling back to another tier's package)"))
        << log;
  }
  {
    const std::string exports = layout("b/colour_tiny", {{"colour_ane_32.mlpackage", "b/coreml/tiny/rec_ane_32.mlpackage"},
                                                         {"colour_ane_32.mlpackage", "b/coreml/rec_ane_32.mlpackage"}});
    // The first candidate is broken; the flat one serves.
    norva_test::write_text(dir.path() + "/b/coreml/tiny/rec_ane_32.mlpackage/manifest.json", "{");
    MpsRecognizer rec(shared_allocator(), dict);
    const std::string log = norva_test::capture_stderr([&] { ASSERT_TRUE(rec.load(exports)); });
    EXPECT_EQ(ane_widths(rec), std::vector<int32_t>{32});
    EXPECT_TRUE(contains(log, "[apple] ANE package " + dir.path() +
                                  "/b/coreml/tiny/rec_ane_32.mlpackage failed to load; bucket 32 stays on MPSGraph"))
        << log;
    for (const char* maxw : {"-1", "32"}) {
      ScopedEnv limit("NORVA_APPLE_ANE_MAXW", maxw);
      MpsRecognizer limited(shared_allocator(), dict);
      ASSERT_TRUE(limited.load(exports));
      EXPECT_EQ(ane_widths(limited), maxw[0] == '-' ? std::vector<int32_t>{} : std::vector<int32_t>{32});
    }
    ScopedEnv elsewhere("NORVA_APPLE_COREML_DIR", (dir.path() + "/t/coreml").c_str());
    MpsRecognizer moved(shared_allocator(), dict);
    ASSERT_TRUE(moved.load(exports));
    EXPECT_TRUE(ane_widths(moved).empty());
  }
}

// A dictionary that does not fit the model is refused as the CPU backend refuses it, before
// its size can pick a tier: by the first export's classes, and by each package's. The load
// fails with one line giving both counts and what was read.
TEST_F(AppleMpsRecognizer, DictionaryThatDoesNotFitTheExportOrAPackageFailsTheLoad) {
  const auto mismatch_rows = [](MpsRecognizer& rec, const std::string& dir, std::string& log) {
    bool ok = true;
    const std::string err = norva_test::capture_stderr([&] { ok = rec.load(dir); });
    log = norva_ocr::testing_support::log_messages(err);
    std::vector<std::string> rows;
    for (const std::string& row : norva_ocr::testing_support::log_rows(err, {"dict", "labels", "classes", "model"}))
      if (contains(row, "does not fit")) rows.push_back(row);
    if (ok) rows.push_back("loaded");
    return rows;
  };
  const std::string kMismatch =
      "error: recognizer: the dictionary does not fit the recognition model (its labels, blank + lines + space, "
      "must be the model's classes)";
  // Three lines make 5 labels against the model's 4 classes; "tiny" in the name would pick
  // the tiny tier's packages.
  const std::string wide_dict = dir.path() + "/wide_dict.txt";
  norva_test::write_text(wide_dict, "r\ng\nb\n");
  const std::string exports = layout("colour_tiny", {{"colour_ane_32.mlpackage", "coreml/tiny/rec_ane_32.mlpackage"}});
  MpsRecognizer rec(shared_allocator(), wide_dict);
  std::string log;
  EXPECT_EQ(mismatch_rows(rec, exports, log),
            std::vector<std::string>{kMismatch + " dict=" + wide_dict + " labels=5 classes=4 model=" + exports +
                                     "/rec_b32"});
  EXPECT_FALSE(rec.loaded());
  EXPECT_FALSE(contains(log, "ANE")) << log;  // no tier chosen, no package looked at

  // A package of 5 classes for the 32 bucket, beside a model of 4: its metadata says so.
  const auto five_classes = [](const std::string& package, const std::string& metadata) {
    fs::remove_all(package);
    test::ExportBuilder({1, 3, 8, 32})
        .constant("w", {5, 3, 8, 4}, std::vector<float>(5 * 3 * 8 * 4, 0.01f))
        .node("Conv", {"x", "w"}, "c", {{"strides", {8, 4}}})
        .node("Squeeze", {"c"}, "s", {{"axes", {2}}})
        .node("Transpose", {"s"}, "y", {{"perm", {0, 2, 1}}})
        .write(package);
    norva_test::write_text(package + "/manifest.json", R"({"format":"norva-host-mlpackage","version":1,
        "inputs":[{"name":"x","type":"float32","shape":[4,3,8,32]}],
        "outputs":[{"name":"idx","type":"int32","compute":"argmax"},{"name":"score","type":"float32","compute":"max"}])" +
                                                          metadata + "}");
  };
  const std::string package = dir.path() + "/coreml/tiny/rec_ane_32.mlpackage";
  five_classes(package, R"(,"metadata":{"creator_defined":{"norva.classes":"5"}})");
  MpsRecognizer with_package(shared_allocator(), dict);
  EXPECT_EQ(mismatch_rows(with_package, exports, log),
            std::vector<std::string>{kMismatch + " dict=" + dict + " labels=4 classes=5 model=" + package});
  EXPECT_FALSE(with_package.loaded());

  // A package that does not give its class count cannot be checked: it loads, and says so.
  const std::string untold_exports = layout("untold/colour_tiny");
  const std::string untold = dir.path() + "/untold/coreml/tiny/rec_ane_32.mlpackage";
  five_classes(untold, "");
  MpsRecognizer unchecked(shared_allocator(), dict);
  EXPECT_EQ(mismatch_rows(unchecked, untold_exports, log), std::vector<std::string>{"loaded"});
  EXPECT_TRUE(unchecked.loaded());
  EXPECT_TRUE(contains(log, "[apple] ANE package " + untold +
                                " gives no class count (no creator-defined \"norva.classes\") — the recognition "
                                "dictionary cannot be checked against it"))
      << log;
}

// A model exported with one bucket resolves to that bucket's directory (models/m_small.onnx
// to models/m_small/rec_b32): its tier and its packages still come from the model's own
// directory, as for a model of several buckets.
TEST_F(AppleMpsRecognizer, SingleBucketExportFindsItsTierAndThePackagesBesideTheModel) {
  const std::string several = layout("models/several_small", {{"colour_ane_32.mlpackage", "models/coreml/small/rec_ane_32.mlpackage"}});
  const std::string single = dir.path() + "/models/single_small";
  fs::create_directories(single);
  fs::copy(several + "/rec_b32", single + "/rec_b32", fs::copy_options::recursive);
  EXPECT_EQ(resolve_export_dir(dir.path() + "/models/single_small.onnx"), single + "/rec_b32");
  EXPECT_EQ(resolve_export_dir(dir.path() + "/models/several_small.onnx"), several);
  for (const std::string& exports : {single + "/rec_b32", several}) {
    SCOPED_TRACE(exports);
    MpsRecognizer rec(shared_allocator(), dict);
    const std::string log = norva_test::capture_stderr([&] { ASSERT_TRUE(rec.load(exports)); });
    EXPECT_FALSE(contains(log, "ANE DISABLED")) << log;
    ASSERT_FALSE(rec.buckets().empty());
    EXPECT_EQ(rec.buckets()[0].width, 32);
    EXPECT_TRUE(rec.buckets()[0].ane) << log;
    const ColourPage page = colour_page({"rg", "g.r"});
    EXPECT_EQ(texts_of(read(rec, page)), page.texts);
  }
}

// Without HOME and without a package directory beside the export, no package is looked for.
TEST_F(AppleMpsRecognizer, WithoutHomeEveryBucketStaysOnTheGraph) {
  const std::string exports = layout("colour_tiny");
  const std::string d = dict;
  EXPECT_EXIT(norva_test::in_child([&] {
                unsetenv("HOME");
                MpsRecognizer rec(shared_allocator(), d);
                const std::string log = norva_test::capture_stderr([&] { rec.load(exports); });
                if (!rec.loaded()) return "not loaded: " + log;
                for (const RecBucket& b : rec.buckets())
                  if (b.ane) return std::string("a package");
                if (!contains(log, "[apple] HOME is not set")) return "not said: " + log;
                if (contains(log, "under /.norva_mlc")) return "looked at the root: " + log;
                return std::string();
              }),
              testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::apple
