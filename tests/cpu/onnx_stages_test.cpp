/*
 * Tests how the CPU backend assembles its ONNX stages. make_onnx_stages always creates the
 * detector and recognizer, keeping them even when they fail with their ok flags false, and adds
 * the classifier, layout and doc-orientation stages only when configured. A failed optional stage
 * is left out with one error line, and the capability bits come from what loaded plus the enable
 * flags. Further tests cover vendor_default_provider, how a "cpu" provider resists the ORT_EP
 * variable, resolve_engine_mode, and CpuBackend's orientation callable. Loads log to standard
 * error, so the tests capture it to keep output quiet and to match the lines.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/core.hpp>

#include "cpu/cpu_backend.hpp"
#include "cpu/onnx_stages.hpp"
#include "cpu/stage_adapters.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace norva_ocr::cpu {
namespace {

using norva_test::real_model;
using norva_test::test_model;

// Only the three real files needed for detection and recognition; every optional stage stays
// unset.
backend::BackendConfig text_config() {
  backend::BackendConfig c;
  c.det = real_model(norva_test::kRealDet);
  c.rec = real_model(norva_test::kRealRec);
  c.dict = real_model(norva_test::kRealDict);
  return c;
}

// Loads with standard error captured; returns what was written there.
std::string load_quietly(const backend::BackendConfig& config, OnnxStages& out) {
  // Capture must begin before the load and end after it, so each load line is both kept off the
  // console and returned for matching.
  testing::internal::CaptureStderr();
  out = make_onnx_stages(config, backend::EpConfig{});
  return testing::internal::GetCapturedStderr();
}

TEST(MakeOnnxStages, TextStagesOnlyWhenNothingOptionalIsConfigured) {
  backend::BackendConfig c = text_config();
  // A layout path without layout_enabled must leave the layout stage null and add no capability
  // bit.
  c.layout = test_model("cpu_layout_fixed.onnx");  // present but not enabled
  OnnxStages s;
  const std::string err = load_quietly(c, s);
  EXPECT_TRUE(s.stages.det_ok);
  EXPECT_TRUE(s.stages.rec_ok);
  EXPECT_FALSE(s.stages.cls_ok);
  EXPECT_NE(dynamic_cast<CpuDetector*>(s.stages.detector.get()), nullptr);
  EXPECT_NE(dynamic_cast<CpuRecognizer*>(s.stages.recognizer.get()), nullptr);
  EXPECT_EQ(s.stages.classifier, nullptr);
  EXPECT_EQ(s.stages.layout, nullptr);
  EXPECT_EQ(s.orientation, nullptr);
  // Zero bits: the text stages add none.
  EXPECT_EQ(s.stages.capabilities, 0);
  EXPECT_EQ(err.find("failed to load"), std::string::npos);
}

TEST(MakeOnnxStages, OptionalStagesLoadAndSetTheirBits) {
  backend::BackendConfig c = text_config();
  c.cls = real_model(norva_test::kRealCls);
  c.layout = test_model("cpu_layout_fixed.onnx");
  c.layout_enabled = true;
  c.doc_ori = test_model("cpu_doc_ori_180.onnx");
  c.formulas_enabled = true;
  OnnxStages s;
  load_quietly(c, s);
  EXPECT_TRUE(s.stages.cls_ok);
  EXPECT_NE(dynamic_cast<CpuClassifier*>(s.stages.classifier.get()), nullptr);
  EXPECT_NE(dynamic_cast<CpuLayout*>(s.stages.layout.get()), nullptr);
  ASSERT_NE(s.orientation, nullptr);
  // The loaded classifier sets cls_ok but no bit, and formulas_enabled alone adds kCapFormulas
  // here.
  EXPECT_EQ(s.stages.capabilities, backend::kCapLayout | backend::kCapFormulas | backend::kCapAutorotate);
}

// The stage set leaves a failed optional stage out and says so on one line naming the file;
// refusing the load is the caller's decision, made from the flags and bits.
TEST(MakeOnnxStages, FailedOptionalStagesAreLeftOutWithOneErrorLineEach) {
  // A layout stage needs both a path and the enable flag.
  const auto set_layout = [](backend::BackendConfig& c, const std::string& bad) {
    c.layout = bad;
    c.layout_enabled = true;
  };
  const char* layout_out = "configured layout model failed to load; left out of the stages";
  struct Case {
    const char* what;
    void (*configure)(backend::BackendConfig&, const std::string& bad);
    const char* message;
    const char* model;
  } cases[] = {
      {"cls", [](backend::BackendConfig& c, const std::string& bad) { c.cls = bad; },
       "configured text-line angle classifier failed to load; left out of the stages", "garbage.onnx"},
      {"layout", set_layout, layout_out, "garbage.onnx"},
      // A layout model whose input the stage cannot feed is refused the same way.
      {"layout contract", set_layout, layout_out, "layout_input_x.onnx"},
      {"doc_ori", [](backend::BackendConfig& c, const std::string& bad) { c.doc_ori = bad; },
       "configured doc-orientation model failed to load; left out of the stages", "garbage.onnx"},
      // A model of another kind (a detector) is refused by the classifier stages the same way.
      {"cls of another kind", [](backend::BackendConfig& c, const std::string& bad) { c.cls = bad; },
       "configured text-line angle classifier failed to load; left out of the stages", "det_ink.onnx"},
      {"doc_ori of another kind", [](backend::BackendConfig& c, const std::string& bad) { c.doc_ori = bad; },
       "configured doc-orientation model failed to load; left out of the stages", "det_ink.onnx"},
  };
  for (const Case& k : cases) {
    const std::string bad = test_model(k.model);
    backend::BackendConfig c = text_config();
    // tables_enabled fixes the expected bits at exactly kCapTables, showing that a failed stage
    // adds nothing while unrelated bits remain.
    c.tables_enabled = true;
    k.configure(c, bad);
    OnnxStages s;
    const std::string err = load_quietly(c, s);
    EXPECT_NE(err.find(k.message), std::string::npos) << k.what << ": " << err;
    // The error line carries the model path as a JSON "model" field.
    EXPECT_NE(err.find("\"model\":\"" + bad + "\""), std::string::npos) << k.what;
    // ok() stays true because detection and recognition still loaded.
    EXPECT_TRUE(s.stages.ok()) << k.what;
    EXPECT_FALSE(s.stages.cls_ok) << k.what;
    EXPECT_EQ(s.stages.classifier, nullptr) << k.what;
    EXPECT_EQ(s.stages.layout, nullptr) << k.what;
    EXPECT_EQ(s.orientation, nullptr) << k.what;
    EXPECT_EQ(s.stages.capabilities, backend::kCapTables) << k.what;
  }
}

TEST(MakeOnnxStages, FailedTextStagesStayInTheSet) {
  backend::BackendConfig c = text_config();
  c.det = test_model("garbage.onnx");
  c.rec = test_model("garbage.onnx");
  OnnxStages s;
  load_quietly(c, s);
  EXPECT_FALSE(s.stages.det_ok);
  EXPECT_FALSE(s.stages.rec_ok);
  // A failed text stage keeps its object; only its ok flag reports the failure.
  EXPECT_NE(s.stages.detector, nullptr);
  EXPECT_NE(s.stages.recognizer, nullptr);
}

// The recognizer reads nothing without labels that fit it: no dictionary, one that cannot be
// read and one of another size each leave it failed, with a line saying so.
TEST(MakeOnnxStages, RecognizerFailsWithoutADictionaryThatServesIt) {
  const norva_test::TempDir dir;
  const std::string pipe = dir.file("pipe.txt");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // The empty path gives "missing". "a\nb\n" gives 4 labels against the model's 3 classes, since
  // "a\n" alone gives 3. The FIFO and /dev/zero are refused for their file type, named in the
  // reason field.
  const struct {
    std::string dict, line;
  } cases[] = {
      {"", "recognizer: the dictionary is missing"},
      {dir.write("short.txt", "a\nb\n"), "\"labels\":4,\"classes\":3"},
      {pipe, "\"reason\":\"not a regular file (a named pipe)\""},
      {"/dev/zero", "\"reason\":\"not a regular file (a character device)\""},
  };
  for (const auto& k : cases) {
    backend::BackendConfig c;
    c.det = test_model("det_ink.onnx");
    c.rec = test_model("rec_colour.onnx");
    c.dict = k.dict;
    OnnxStages s;
    const std::string err = load_quietly(c, s);
    EXPECT_TRUE(s.stages.det_ok) << k.dict;
    EXPECT_FALSE(s.stages.rec_ok) << k.dict;
    EXPECT_NE(s.stages.recognizer, nullptr) << k.dict;
    EXPECT_NE(err.find(k.line), std::string::npos) << k.dict << ": " << err;
  }
  backend::BackendConfig fits;
  fits.det = test_model("det_ink.onnx");
  fits.rec = test_model("rec_colour.onnx");
  fits.dict = dir.write("fits.txt", "a\n");  // blank, a, space: the model's three classes
  OnnxStages s;
  load_quietly(fits, s);
  EXPECT_TRUE(s.stages.rec_ok);
}

TEST(VendorDefaultProvider, KnownVendorsAndEverythingElse) {
  // The match is exact and case-sensitive: "Apple" and "cpu" both get no provider.
  EXPECT_EQ(vendor_default_provider("amd"), "migraphx");
  EXPECT_EQ(vendor_default_provider("intel"), "openvino");
  EXPECT_EQ(vendor_default_provider("apple"), "coreml");
  EXPECT_EQ(vendor_default_provider("nvidia"), "cuda");
  EXPECT_EQ(vendor_default_provider("cpu"), "");
  EXPECT_EQ(vendor_default_provider("Apple"), "");
}

// ORT_EP names a provider this runtime lacks, so a stage that consults it fails to load:
// "cpu", from NORVA_EP_PROVIDER or from the config, must keep every stage on plain CPU.
TEST(MakeVendorOnnxStagesDeathTest, CpuProviderIsNotOverriddenByOrtEp) {
  struct Case {
    const char* norva_ep_provider;  // null = unset
    const char* config_provider;
    int want_exit;  // 0 = both text stages loaded with provider "cpu"
  } cases[] = {
      {"cpu", "", 0},
      {nullptr, "cpu", 0},
      {nullptr, "", 3},  // the contrast: nothing asked for cpu, ORT_EP decides and fails
  };
  for (const Case& k : cases) {
    // Each case runs in a child process, so the setenv calls do not leak into later tests. Exit 3
    // means a text stage failed to load; exit 4 means it loaded but not on provider "cpu" with
    // use_ep set.
    EXPECT_EXIT(
        {
          setenv("ORT_EP", "cuda", 1);
          if (k.norva_ep_provider != nullptr) setenv("NORVA_EP_PROVIDER", k.norva_ep_provider, 1);
          backend::BackendConfig c = text_config();
          c.ep.provider = k.config_provider;
          OnnxStages s = make_vendor_onnx_stages("cpu", c);
          auto* det = dynamic_cast<CpuDetector*>(s.stages.detector.get());
          if (!s.stages.det_ok || !s.stages.rec_ok) std::_Exit(3);
          std::_Exit(det != nullptr && det->model().ep.provider == "cpu" && det->model().use_ep ? 0 : 4);
        },
        testing::ExitedWithCode(k.want_exit), "")
        << (k.norva_ep_provider ? k.norva_ep_provider : "unset") << " / " << k.config_provider;
  }
}

TEST(ResolveEngineMode, ExplicitModesAndTheAutoFallback) {
  backend::BackendConfig c;
  c.det = "/m/det.onnx";
  c.engine_mode = backend::kModeOnnx;
  // The third argument says whether a native artefact exists; explicit modes are honoured and auto
  // picks native when one does.
  EXPECT_EQ(resolve_engine_mode("apple", c, true), backend::kModeOnnx);
  c.engine_mode = backend::kModeNative;
  EXPECT_EQ(resolve_engine_mode("apple", c, true), backend::kModeNative);
  c.engine_mode = backend::kModeAuto;
  EXPECT_EQ(resolve_engine_mode("apple", c, true), backend::kModeNative);

  testing::internal::CaptureStderr();
  // With no artefact, auto falls back to onnx and logs one line naming the backend, its vendor
  // provider, and the detection model.
  EXPECT_EQ(resolve_engine_mode("apple", c, false), backend::kModeOnnx);
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find("engine mode: no native artefact — using the ONNX fast path"), std::string::npos);
  EXPECT_NE(line.find("\"backend\":\"apple\""), std::string::npos);
  EXPECT_NE(line.find("\"provider\":\"coreml\""), std::string::npos);
  EXPECT_NE(line.find("\"det\":\"/m/det.onnx\""), std::string::npos);

  c.engine_mode = backend::kModeNative;
  try {
    // Native without an artefact throws runtime_error rather than falling back.
    resolve_engine_mode("amd", c, false);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "backend 'amd' was asked for engine mode 'native' but its graph engine has no "
              "artefact to load for these models — build/export one, or use engine mode 'onnx' "
              "(the .onnx on the vendor provider) or 'auto'.");
  }
}

TEST(CpuBackendLoadStages, OrientationCallableFollowsTheHeldModel) {
  CpuBackend b;
  // A fresh backend holds no orientation model, so the callable is empty.
  EXPECT_FALSE(b.make_orient_func());
  backend::BackendConfig c = text_config();
  c.doc_ori = test_model("cpu_doc_ori_180.onnx");
  testing::internal::CaptureStderr();
  backend::StageSet s = b.load_stages(c);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.capabilities, backend::kCapAutorotate);
  auto orient = b.make_orient_func();
  ASSERT_TRUE(orient);
  const cv::Mat page(400, 300, CV_8UC3, cv::Scalar::all(255));
  // The test model reports 180 even for a blank white page.
  EXPECT_EQ(orient(page), 180);

  c.doc_ori.clear();  // a reload without the model drops it, also for callables made before
  testing::internal::CaptureStderr();
  b.load_stages(c);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(b.make_orient_func());
  // The callable made before the reload now answers 0, so it follows what the backend currently
  // holds rather than the model it was made with.
  EXPECT_EQ(orient(page), 0);
}

}  // namespace
}  // namespace norva_ocr::cpu
