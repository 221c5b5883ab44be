/*
 * Checks that the formula recognizer loads a fused graph together with a tokenizer vocabulary,
 * cuts page boxes into crops, runs them in chunks and turns each returned id row into text. Before
 * each test the fixture writes the test vocabulary into a fresh temporary directory. Each test
 * then loads a small test graph whose answer is known: the middle-row graph's ids depend on a
 * crop's aspect, and the constant and repeat graphs give the same row for every crop, so the text
 * for every box can be predicted. Settings read from the environment are read once per process, so
 * those tests run in a child process.
 */
#include "analysis/formula/ppformulanet/ort_formula_recognizer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "analysis/formula/ppformulanet/formula_fixture.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"
#include "support/paths.hpp"

namespace norva_ocr::formula {
namespace {

using formula_test::kTestVocab;
using formula_test::rect_box;
using formula_test::TempDir;
using formula_test::white_page;
using norva_test::capture_stderr;
using norva_test::test_model;

using Strings = std::vector<std::string>;

// Substring test on captured stderr, used where the whole log line is not compared.
bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// Light regions of aspect 1:1, 1:2, 1:4 read "A", "B", "C" through the middle-row graph;
// 30 x 100 resizes to a width of 115, an id the vocabulary lacks.
const std::vector<Box> kShapes = {rect_box(10, 10, 100, 100), rect_box(200, 10, 50, 100),
                                  rect_box(300, 10, 25, 100), rect_box(400, 10, 30, 100)};
// Expected reading of each box in kShapes, index for index; the tests rotate both lists together,
// so a box read out of order shows up as wrong text.
const Strings kShapeTexts = {"A", "B", "C", ""};

// Each test gets its own temporary directory holding the test vocabulary as tokenizer.json;
// tokenizer_ is that file's path, which every load passes alongside the graph.
class FormulaRecognizerTest : public ::testing::Test {
 protected:
  void SetUp() override { tokenizer_ = dir_.write("tokenizer.json", kTestVocab); }

  // Loads `model` (a test model name) quietly.
  bool load(OrtFormulaRecognizer& rec, const std::string& model) {
    // ok is set inside the lambda because capture_stderr returns the captured text, not the
    // lambda's result; the capture keeps a passing test quiet.
    bool ok = false;
    capture_stderr([&] { ok = rec.load(test_model(model), tokenizer_); });
    return ok;
  }

  TempDir dir_;
  std::string tokenizer_;
};

// Walks through load failures: a directory without the expected graph, a path with quotes and
// backslashes, an unreadable graph and a bad tokenizer, then a good load. The recognizer stays
// unusable until the last step.
TEST_F(FormulaRecognizerTest, LoadReportsWhatIsMissing) {
  OrtFormulaRecognizer rec;
  // The directory exists but holds no graph, so load looks for inference_trt.onnx inside it and
  // reports that full path.
  const std::string missing_dir = dir_.path() + "/models";
  std::filesystem::create_directory(missing_dir);
  using testing_support::log_rows;
  using Rows = std::vector<std::string>;
  std::string err = capture_stderr([&] { EXPECT_FALSE(rec.load(missing_dir, tokenizer_)); });
  // log_rows renders each line as level, message and the named fields, so this pins both the
  // message and the exact path that was tried.
  EXPECT_EQ(log_rows(err, {"model"}), Rows{"error: formula: model not found model=" + missing_dir + "/inference_trt.onnx"});

  // Quotes and backslashes in a path survive as they are: the logger escapes values.
  err = capture_stderr([&] { EXPECT_FALSE(rec.load(dir_.path() + "/a\"b\\c.onnx", tokenizer_)); });
  EXPECT_EQ(log_rows(err, {"model"}), Rows{"error: formula: model not found model=" + dir_.path() + "/a\"b\\c.onnx"});

  err = capture_stderr([&] { EXPECT_FALSE(rec.load(test_model("garbage.onnx"), tokenizer_)); });
  // An unreadable graph logs twice: once from the session itself and once from the recognizer.
  EXPECT_TRUE(contains(err, "OrtSession FATAL CPU load failed")) << err;
  EXPECT_TRUE(testing_support::find_log_line(err, "formula: fused graph failed to load").has_value()) << err;

  // Valid JSON with no vocab map, so the tokenizer load fails and the whole load reports failure.
  const std::string bad_tokenizer = dir_.write("bad.json", "{\"model\": {}}");
  err = capture_stderr([&] { EXPECT_FALSE(rec.load(test_model("formula_model_dir"), bad_tokenizer)); });
  EXPECT_EQ(log_rows(err, {"tokenizer"}), Rows{"error: formula: tokenizer load failed tokenizer=" + bad_tokenizer});
  EXPECT_FALSE(rec.ready());
  // A recognizer that is not ready answers an empty list and an empty string instead of running.
  EXPECT_TRUE(rec.recognize_regions(white_page(), kShapes).empty());
  EXPECT_EQ(rec.recognize(white_page(50, 50)), "");

  err = capture_stderr([&] { EXPECT_TRUE(rec.load(test_model("formula_model_dir"), tokenizer_)); });
  // A load is status: a debug line, so a default run does not show it.
  EXPECT_EQ(err, "");
  EXPECT_TRUE(rec.ready());
}

// Model and tokenizer are replaced together or not at all. Before, a new model whose tokenizer
// failed stayed loaded beside the old tokenizer.
TEST_F(FormulaRecognizerTest, ReloadReplacesModelAndTokenizerTogether) {
  OrtFormulaRecognizer rec;
  ASSERT_TRUE(load(rec, "formula_middle_row.onnx"));
  const std::string bad_tokenizer = dir_.write("bad.json", "not json");
  capture_stderr([&] {
    // A missing graph fails before anything is replaced.
    EXPECT_FALSE(rec.load(test_model("no_such_model.onnx"), tokenizer_));
    // A readable graph with an unreadable tokenizer also fails. The middle-row graph and the first
    // tokenizer must still answer kShapeTexts afterwards.
    EXPECT_FALSE(rec.load(test_model("formula_const_ab.onnx"), bad_tokenizer));
  });
  EXPECT_TRUE(rec.ready());
  EXPECT_EQ(rec.recognize_regions(white_page(), kShapes), kShapeTexts);

  // Ids 5 and 7 read "p" and "q" in the second tokenizer.
  const std::string other = dir_.write("other.json", R"({"model": {"vocab": {"p": 5, "q": 7}}})");
  capture_stderr([&] { EXPECT_TRUE(rec.load(test_model("formula_const_ab.onnx"), other)); });
  // The constant graph answers ids 5 and 7 for any crop, so under the second tokenizer one box
  // reads "pq".
  EXPECT_EQ(rec.recognize_regions(white_page(), {kShapes[0]}), Strings{"pq"});
}

// Three rotations of the four shapes make twelve boxes. Chunk sizes 1, 5, 8 and 32 split them as
// twelve single-crop runs, 5+5+2, 8+4 and one run, and every split must still return texts in box
// order and log nothing.
TEST_F(FormulaRecognizerTest, RecognizesRegionsInBoxOrderWhateverTheChunk) {
  OrtFormulaRecognizer rec;
  ASSERT_TRUE(load(rec, "formula_middle_row.onnx"));
  const cv::Mat page = white_page();
  std::vector<Box> boxes;
  Strings expected;
  for (int i = 0; i < 3; ++i) {
    for (size_t k = 0; k < kShapes.size(); ++k) {
      boxes.push_back(kShapes[(k + static_cast<size_t>(i)) % kShapes.size()]);
      expected.push_back(kShapeTexts[(k + static_cast<size_t>(i)) % kShapes.size()]);
    }
  }
  for (int chunk : {1, 5, 8, 32}) {
    std::string err;
    Strings got;
    // {chunk, false} sets the chunk size and keeps collapsed decodes, as
    // CollapsedDecodesAreDroppedOnlyWhenAsked shows.
    err = capture_stderr([&] { got = rec.recognize_regions(page, boxes, {chunk, false}); });
    EXPECT_EQ(got, expected) << "chunk " << chunk;
    EXPECT_EQ(err, "") << "chunk " << chunk;
  }
  // With no settings argument, chunk size and drop flag come from the environment; either way the
  // order must not change.
  EXPECT_EQ(rec.recognize_regions(page, boxes), expected) << "settings from the environment";
}

TEST_F(FormulaRecognizerTest, CutsRegionsFromAnyRowStep) {
  OrtFormulaRecognizer rec;
  ASSERT_TRUE(load(rec, "formula_middle_row.onnx"));
  // The page is a view into a larger image, so its rows are not contiguous; the dark frame
  // outside the view must never reach a crop.
  cv::Mat canvas(500, 700, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::Mat page = canvas(cv::Rect(20, 30, 600, 400));
  page.setTo(cv::Scalar(255, 255, 255));
  // Guards the premise: a view offset inside a wider canvas leaves a gap between rows, so the crop
  // must follow the row step.
  ASSERT_FALSE(page.isContinuous());
  EXPECT_EQ(rec.recognize_regions(page, kShapes), kShapeTexts);
  // A box hanging over the page edge is clamped to the page: 100 x 100 inside.
  EXPECT_EQ(rec.recognize_regions(page, {rect_box(500, 300, 150, 150)}), Strings{"A"});
  // A 50 x 100 cut of the page has aspect 1:2 and reads "B", like the second shape.
  EXPECT_EQ(rec.recognize(page(cv::Rect(0, 0, 50, 100))), "B");
  EXPECT_EQ(rec.recognize(cv::Mat()), "");
}

TEST_F(FormulaRecognizerTest, EmptyInputsGiveAnEmptyList) {
  OrtFormulaRecognizer rec;
  ASSERT_TRUE(load(rec, "formula_middle_row.onnx"));
  // An empty page or an empty box list returns no entries, not one empty string per box.
  EXPECT_TRUE(rec.recognize_regions(cv::Mat(), kShapes).empty());
  EXPECT_TRUE(rec.recognize_regions(white_page(), {}).empty());
}

TEST_F(FormulaRecognizerTest, DropsStartPaddingAndEverythingAfterTheEnd) {
  OrtFormulaRecognizer rec;
  ASSERT_TRUE(load(rec, "formula_const_ab.onnx"));  // rows 0 5 1 7 2 5
  // Start id 0 and padding id 1 are dropped and end id 2 stops the text, so the row reads "ab"
  // whatever the box's shape.
  EXPECT_EQ(rec.recognize_regions(white_page(), {kShapes[0], kShapes[1]}), (Strings{"ab", "ab"}));
  EXPECT_EQ(rec.recognize(white_page(20, 20)), "ab");
}

TEST_F(FormulaRecognizerTest, ShortRunsLeaveTheirLastSlotsEmpty) {
  OrtFormulaRecognizer rec;
  ASSERT_TRUE(load(rec, "formula_short_rows.onnx"));  // every run answers one row too few
  std::vector<Box> boxes(10, kShapes[0]);
  Strings got;
  const std::string err = capture_stderr([&] { got = rec.recognize_regions(white_page(), boxes, {4, false}); });
  // Ten boxes in chunks of 4 give chunks starting at 0, 4 and 8 with 4, 4 and 2 crops. Each run
  // answers one row short, so the last slot of each chunk stays empty: indices 3, 7 and 9.
  EXPECT_EQ(got, (Strings{"A", "A", "A", "", "A", "A", "A", "", "A", ""}));
  const std::string said =
      "error: formula: the graph returned fewer rows than the chunk has crops; the missing slots stay empty";
  // One error line per chunk, carrying the rows answered, the crops sent and where the chunk
  // starts.
  EXPECT_EQ(testing_support::log_rows(err, {"rows", "crops", "chunk_start"}),
            (std::vector<std::string>{said + " rows=3 crops=4 chunk_start=0", said + " rows=3 crops=4 chunk_start=4",
                                      said + " rows=1 crops=2 chunk_start=8"}));
}

// Float ids, and int64 ids of shape [N, 5, 0] (no elements behind the rows).
TEST_F(FormulaRecognizerTest, FailedRunsLeaveTheirChunkEmpty) {
  for (const char* model : {"formula_float_ids.onnx", "formula_empty_dim.onnx"}) {
    SCOPED_TRACE(model);
    OrtFormulaRecognizer rec;
    ASSERT_TRUE(load(rec, model));
    Strings got;
    // Chunks of 2 split three boxes into runs starting at 0 and 2; both runs fail, so every slot
    // stays empty.
    const std::string err = capture_stderr([&] { got = rec.recognize_regions(white_page(), {kShapes[0], kShapes[1], kShapes[2]}, {2, false}); });
    EXPECT_EQ(got, (Strings{"", "", ""}));
    std::vector<std::string> failed;
    // Only the recognizer's decode-failure rows are kept here; the session's own failure line is
    // checked separately below.
    for (const std::string& row : testing_support::log_rows(err, {"chunk_start"}))
      if (row.rfind("error: formula: fused decode failed", 0) == 0) failed.push_back(row);
    EXPECT_EQ(failed, (std::vector<std::string>{"error: formula: fused decode failed chunk_start=0",
                                                "error: formula: fused decode failed chunk_start=2"}))
        << err;
    EXPECT_TRUE(contains(err, "OrtSession run_tokens failed")) << err;
    // A single recognize on a failing graph also gives an empty string.
    capture_stderr([&] { EXPECT_EQ(rec.recognize(white_page(20, 20)), ""); });
  }
}

// The repeat graph answers id 5 sixty times. With the drop flag off this reads as sixty "a"s; with
// it on, the decode counts as collapsed and becomes empty, in both recognize_regions and
// recognize.
TEST_F(FormulaRecognizerTest, CollapsedDecodesAreDroppedOnlyWhenAsked) {
  OrtFormulaRecognizer rec;
  ASSERT_TRUE(load(rec, "formula_repeat.onnx"));  // 60 x id 5
  EXPECT_EQ(rec.recognize_regions(white_page(), {kShapes[0]}, {8, false}), Strings{std::string(60, 'a')});
  EXPECT_EQ(rec.recognize_regions(white_page(), {kShapes[0]}, {8, true}), Strings{""});
  EXPECT_EQ(rec.recognize(white_page(20, 20), {8, true}), "");
}

// formula_crop_rect takes the extremes of the four corners and clamps them to a w x h page. A box
// wholly off the page still gives a 1 x 1 rectangle at the nearest edge. For example, (90, 95)
// with size 30 x 30 on 100 x 100 keeps 10 x 5.
TEST(FormulaRegionCrop, ClampsBoxesToThePage) {
  const struct {
    Box box;
    int w, h;
    cv::Rect expected;
  } cases[] = {
      {rect_box(10, 20, 40, 40), 100, 100, cv::Rect(10, 20, 40, 40)},
      {rect_box(-5, -8, 55, 58), 100, 100, cv::Rect(0, 0, 50, 50)},
      {rect_box(90, 95, 30, 30), 100, 100, cv::Rect(90, 95, 10, 5)},
      {rect_box(150, 10, 50, 10), 100, 100, cv::Rect(99, 10, 1, 10)},  // right of the page
      {rect_box(10, 10, 0, 0), 100, 100, cv::Rect(10, 10, 1, 1)},
      {rect_box(-30, -30, 10, 10), 100, 100, cv::Rect(0, 0, 1, 1)},    // above and left
      {rect_box(0, 0, 5, 5), 1, 1, cv::Rect(0, 0, 1, 1)},
      // Corners in any order: only their extremes count.
      {Box{Point{40, 10}, Point{10, 30}, Point{20, 50}, Point{30, 5}}, 100, 100, cv::Rect(10, 5, 30, 45)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::formula_crop_rect(c.box, c.w, c.h), c.expected) << c.expected;
}

// Settings are read once per process: these run in a fresh child.
TEST(FormulaRecognizerSettings, ChunkSettingIsClamped) {
  const struct {
    const char* value;
    int chunk;
  } cases[] = {{"0", 1}, {"99", 32}, {"abc", 8}, {"4", 4}};
  for (const auto& c : cases) {
    // The lambda returns an empty string on success and a description otherwise. The variable must
    // be set before the first read, which only a fresh process guarantees.
    EXPECT_EXIT(norva_test::in_child([&] {
                  setenv("PPFNS_CHUNK", c.value, 1);
                  const int got = formula_run_settings().chunk;
                  return got == c.chunk ? std::string() : "chunk " + std::to_string(got);
                }),
                ::testing::ExitedWithCode(0), "")
        << c.value;
  }
}

// With no settings argument, the chunk size of 4 and the drop flag must come from the environment:
// the short-rows graph logs chunks at 4 and 8 with 4 and 2 crops, and the repeat graph's decode
// comes back empty.
TEST(FormulaRecognizerSettings, EnvironmentDrivesRecognition) {
  EXPECT_EXIT(norva_test::in_child([] {
                setenv("PPFNS_CHUNK", "4", 1);
                setenv("PPFNS_DROP_COLLAPSE", "0", 1);  // any non-empty value switches it on
                TempDir dir;
                const std::string tokenizer = dir.write("tokenizer.json", kTestVocab);
                OrtFormulaRecognizer short_rows, repeat;
                std::string err = capture_stderr([&] {
                  short_rows.load(test_model("formula_short_rows.onnx"), tokenizer);
                  repeat.load(test_model("formula_repeat.onnx"), tokenizer);
                });
                err = capture_stderr([&] { short_rows.recognize_regions(white_page(), std::vector<Box>(10, kShapes[0])); });
                // Raw stderr carries the fields as JSON, hence the quoted keys.
                if (!contains(err, "\"crops\":4,\"chunk_start\":4") || !contains(err, "\"crops\":2,\"chunk_start\":8"))
                  return "chunks not of 4: " + err;
                if (repeat.recognize_regions(white_page(), {kShapes[0]}) != Strings{""})
                  return std::string("collapsed decode kept");
                if (repeat.recognize(white_page(20, 20)) != "") return std::string("collapsed single decode kept");
                return std::string();
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::formula
