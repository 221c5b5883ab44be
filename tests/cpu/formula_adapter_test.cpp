/*
 * Tests the CPU formula recognizer adapter: which backend specs its factory accepts, its fixed
 * answers, loading from a model directory plus a tokenizer, reading one LaTeX string per region,
 * and the stop point it calls between model runs. Pages come from the shared formula fixture, and
 * each test writes a tokenizer file into a temporary directory. Log output is captured so that
 * failures can be checked or kept quiet.
 */
#include "cpu/formula_adapter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/formula/ppformulanet/formula_fixture.hpp"
#include "cpu/cpu_backend.hpp"
#include "cpu/host_device.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"
#include "support/paths.hpp"

namespace norva_ocr::cpu {
namespace {

using formula::formula_test::kTestVocab;
using formula::formula_test::rect_box;
using formula::formula_test::TempDir;
using formula::formula_test::white_page;
using norva_test::capture_stderr;
using norva_test::test_model;

// Builds a host view over a three-byte-per-pixel Mat. A row_bytes of 0 means rows are packed at
// cols x 3 bytes, and a larger value steps over padded rows.
backend::ImageView view_of(const cv::Mat& m, size_t row_bytes = 0) {
  backend::ImageView v;
  v.data = m.ptr<uint8_t>();
  v.rows = m.rows;
  v.cols = m.cols;
  v.row_bytes = row_bytes;
  return v;
}

TEST(CpuFormulaAdapter, FactoryServesOnlyLocalPpformulanetSpecs) {
  const struct {
    backend_routing::Kind kind;
    const char* name;
    const char* engine;
    bool made;
  } cases[] = {
      {backend_routing::Kind::kLocal, "formula", "", true},
      {backend_routing::Kind::kLocal, "formula", "ppformulanet_s", true},
      {backend_routing::Kind::kLocal, "ppformulanet_s", "PPFormulaNet_S", false},
      {backend_routing::Kind::kLocal, "ppformulanet_s", "ppformulanet_l", false},
      {backend_routing::Kind::kLocal, "formula", "slanext", false},
      {backend_routing::Kind::kOpenai, "formula", "", false},
      {backend_routing::Kind::kOpenai, "formula", "ppformulanet_s", false},
  };
  // Of these cases, only a local spec named "formula" whose engine is empty or exactly
  // "ppformulanet_s" is made. An engine that differs in case or names another model is refused,
  // and so is any OpenAI-kind spec.
  for (const auto& c : cases) {
    backend_routing::BackendSpec spec;
    spec.kind = c.kind;
    spec.name = c.name;
    spec.engine = c.engine;
    auto rec = make_cpu_formula_recognizer(spec);
    EXPECT_EQ(rec != nullptr, c.made) << c.name << " / " << c.engine;
    if (rec) {
      // A freshly made adapter is not ready until it is loaded.
      EXPECT_FALSE(rec->is_ready());
    }
  }
}

TEST(CpuFormulaAdapter, CpuBackendHandsOutTheAdapter) {
  CpuBackend cpu;
  backend_routing::BackendSpec spec;
  spec.name = "formula";
  auto rec = cpu.make_formula_recognizer(spec);
  EXPECT_NE(dynamic_cast<CpuFormulaRecognizerAdapter*>(rec.get()), nullptr);
  spec.kind = backend_routing::Kind::kOpenai;
  EXPECT_EQ(cpu.make_formula_recognizer(spec), nullptr);
}

TEST(CpuFormulaAdapter, FixedAnswers) {
  CpuFormulaRecognizerAdapter adapter;
  EXPECT_EQ(adapter.name(), "ppformulanet_s");
  EXPECT_FALSE(adapter.supports_async());
  EXPECT_FALSE(adapter.wants_cjk_hint());
  adapter.set_cjk_hint(true);
  // The CJK hint is ignored: setting it leaves wants_cjk_hint false.
  EXPECT_FALSE(adapter.wants_cjk_hint());
  const auto parser = adapter.async_result_parser();
  // The async result parser returns its input unchanged, and submit_async gives nothing back.
  for (const std::string s : {"", "x^2", "\\frac{1}{2}"}) EXPECT_EQ(parser(s), s);
  HostDeviceQueue queue;
  const cv::Mat page = white_page();
  EXPECT_TRUE(adapter.submit_async(view_of(page), {rect_box(0, 0, 10, 10)}, queue).empty());
}

TEST(CpuFormulaAdapter, LoadsThroughTheModelDirectory) {
  TempDir dir;
  const std::string tokenizer = dir.write("tokenizer.json", kTestVocab);
  CpuFormulaRecognizerAdapter adapter;
  const std::string missing = dir.path() + "/no/such/dir";
  // load_model_dir succeeds even for a missing directory. The missing model only shows up when
  // load_tokenizer fails and logs an error naming the path.
  EXPECT_TRUE(adapter.load_model_dir(missing)) << "the path is only remembered";
  const std::string err = capture_stderr([&] { EXPECT_FALSE(adapter.load_tokenizer(tokenizer)); });
  EXPECT_EQ(norva_ocr::testing_support::log_rows(err, {"model"}),
            std::vector<std::string>{"error: formula: model not found model=" + missing});
  EXPECT_FALSE(adapter.is_ready());

  // With the test model directory in place, loading the same tokenizer makes the adapter ready.
  ASSERT_TRUE(adapter.load_model_dir(test_model("formula_model_dir")));
  capture_stderr([&] { EXPECT_TRUE(adapter.load_tokenizer(tokenizer)); });
  EXPECT_TRUE(adapter.is_ready());
}

TEST(CpuFormulaAdapter, RunGivesOneOkOutputPerRegion) {
  TempDir dir;
  const std::string tokenizer = dir.write("tokenizer.json", kTestVocab);
  CpuFormulaRecognizerAdapter adapter;
  HostDeviceQueue queue;
  cv::Mat page = white_page();
  const std::vector<Box> regions = {rect_box(10, 10, 100, 100), rect_box(200, 10, 30, 100),
                                    rect_box(300, 10, 25, 100)};
  // Before loading, run returns no results at all rather than failed ones.
  EXPECT_TRUE(adapter.run(view_of(page), regions, queue).empty()) << "not loaded";

  adapter.load_model_dir(test_model("formula_middle_row.onnx"));
  capture_stderr([&] { ASSERT_TRUE(adapter.load_tokenizer(tokenizer)); });
  const auto out = adapter.run(view_of(page), regions, queue);
  // Each region gets an ok result, in input order, with its reserved fields left at zero.
  ASSERT_EQ(out.size(), 3u);
  const std::vector<std::string> expected = {"A", "", "C"};  // 30 x 100 decodes to nothing
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].latex, expected[i]) << i;
    EXPECT_TRUE(out[i].ok) << i;
    EXPECT_EQ(out[i].reserved_value, 0);
    EXPECT_FALSE(out[i].reserved_flag);
  }

  // Rows with padding at their end are read with the view's stride.
  cv::Mat wide(page.rows, page.cols + 20, CV_8UC3, cv::Scalar(0, 0, 0));
  // The page fills the left part of a black Mat 20 columns wider. The view's row_bytes is the wide
  // Mat's step while cols stays at the page's width, so matching results show that rows were
  // stepped by row_bytes.
  page.copyTo(wide(cv::Rect(0, 0, page.cols, page.rows)));
  backend::ImageView strided = view_of(wide, wide.step[0]);
  strided.cols = page.cols;
  const auto padded = adapter.run(strided, regions, queue);
  ASSERT_EQ(padded.size(), 3u);
  for (size_t i = 0; i < padded.size(); ++i) EXPECT_EQ(padded[i].latex, expected[i]) << i;

  // An empty view or an empty region list gives an empty result.
  EXPECT_TRUE(adapter.run(backend::ImageView{}, regions, queue).empty());
  EXPECT_TRUE(adapter.run(view_of(page), {}, queue).empty());
}

// A stop point lent to the adapter is called between the model runs of a call (chunks of
// PPFNS_CHUNK regions); what it throws ends the call.
TEST(CpuFormulaAdapter, LentStopPointIsCalledBetweenModelRuns) {
  // Runs in a child process because it sets PPFNS_CHUNK for the whole process. With a chunk of 2,
  // the five regions need runs of 2, 2 and 1 regions. A counting stop point must therefore be
  // called twice, between the runs, and its results must match a call without one.
  EXPECT_EXIT(norva_test::in_child([] {
                setenv("PPFNS_CHUNK", "2", 1);
                TempDir dir;
                const std::string tokenizer = dir.write("tokenizer.json", kTestVocab);
                CpuFormulaRecognizerAdapter adapter;
                adapter.load_model_dir(test_model("formula_middle_row.onnx"));
                bool loaded = false;
                capture_stderr([&] { loaded = adapter.load_tokenizer(tokenizer); });
                if (!loaded) return std::string("load failed");
                HostDeviceQueue queue;
                const cv::Mat page = white_page();
                const std::vector<Box> regions = {rect_box(10, 10, 100, 100), rect_box(200, 10, 30, 100),
                                                  rect_box(300, 10, 25, 100), rect_box(10, 10, 100, 100),
                                                  rect_box(300, 10, 25, 100)};
                const auto plain = adapter.run(view_of(page), regions, queue);
                int calls = 0;
                const std::function<void()> count = [&] { ++calls; };
                adapter.set_stop_point(&count);
                const auto counted = adapter.run(view_of(page), regions, queue);
                if (calls != 2) return "between three runs: " + std::to_string(calls) + " calls";
                if (counted.size() != 5 || plain.size() != 5) return std::string("result count");
                for (size_t i = 0; i < 5; ++i)
                  if (counted[i].latex != plain[i].latex) return "region " + std::to_string(i) + " reads otherwise";
                // A stop point that throws ends the call with its exception. After it is cleared
                // with nullptr, run reads all five regions again.
                const std::function<void()> stop = [] { throw std::runtime_error("stopped"); };
                adapter.set_stop_point(&stop);
                try {
                  adapter.run(view_of(page), regions, queue);
                  return std::string("not stopped");
                } catch (const std::runtime_error&) {
                }
                adapter.set_stop_point(nullptr);
                return adapter.run(view_of(page), regions, queue).size() == 5 ? std::string()
                                                                               : std::string("no reading after");
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::cpu
