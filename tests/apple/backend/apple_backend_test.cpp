#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/classification/score_rows.hpp"
#include "apple/apple_test_util.hpp"
#include "apple/backend/apple_backend.hpp"
#include "apple/kernels/metal_kernels.hpp"
#include "apple/memory/metal_allocator.hpp"
#include "apple/mps_engine.hpp"
#include "apple/queue/metal_device_queue.hpp"
#include "apple/stages/host_layout_on_device.hpp"
#include "apple/stages/mps_classifier.hpp"
#include "apple/stages/mps_detector.hpp"
#include "apple/stages/mps_recognizer.hpp"
#include "apple/tiny_exports.hpp"
#include "cpu/cpu_backend.hpp"
#include "cpu/cpu_table_recognizer.hpp"
#include "cpu/engine_adapter.hpp"
#include "cpu/formula_adapter.hpp"
#include "cpu/host_device.hpp"
#include "cpu/host_kernels.hpp"
#include "cpu/stage_adapters.hpp"
#include "pipeline/unified/unified_ocr_pipeline.hpp"
#include "support/child.hpp"
#include "support/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace norva_ocr::apple {
namespace {

using norva_test::capture_stderr;
using norva_test::in_child;
using norva_test::ScopedEnv;
using norva_test::test_model;
using ::testing::ExitedWithCode;

template <typename T, typename U>
bool is_a(const std::unique_ptr<U>& p) {
  return dynamic_cast<const T*>(p.get()) != nullptr;
}
template <typename T, typename U>
bool is_a(const std::shared_ptr<U>& p) {
  return dynamic_cast<const T*>(p.get()) != nullptr;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Model paths as users give them: <name>.onnx files with their exports beside them in
// <name>/. The detector has two canvases and the recognizer three buckets, so their stem
// directories are the exports.
struct NativeModels {
  ScopedEnv colour_buckets{"NORVA_APPLE_REC_BUCKETS", "32,64,128"};  // the widths the recognizer looks for
  test::ScratchDir dir{"apple_backend"};
  std::string det = dir.sub("det.onnx");
  std::string rec = dir.sub("rec.onnx");
  std::string cls = dir.sub("cls.onnx");
  NativeModels() {
    for (const std::string* onnx : {&det, &rec, &cls}) std::ofstream(*onnx) << "not read in native mode";
    test::write_ink_detector_export(dir.sub("det/det_c64x64"), 64, 64);
    test::write_ink_detector_export(dir.sub("det/det_c64x128"), 64, 128);
    std::filesystem::copy(test_model("apple_rec/colour"), dir.sub("rec"), std::filesystem::copy_options::recursive);
    test::write_classifier_export(dir.sub("cls"), 10.0f, -10.0f, 0.0f, 0.0f, true);
  }
  backend::BackendConfig config(int32_t mode = backend::kModeNative) const {
    backend::BackendConfig c;
    c.det = det;
    c.rec = rec;
    c.dict = test_model("apple_rec/colour_dict.txt");
    c.engine_mode = mode;
    return c;
  }
};

// The synthetic ONNX text stages, on plain CPU execution.
backend::BackendConfig onnx_config(int32_t mode) {
  backend::BackendConfig c;
  c.det = test_model("det_ink.onnx");
  c.rec = test_model("rec_colour.onnx");
  c.engine_mode = mode;
  c.ep.provider = "cpu";
  return c;
}

TEST(AppleBackendRegistry, ListedBeforeCpuAndReachableByNameAndAlias) {
  // Other suites in this binary register test backends below the CPU one.
  const std::vector<std::string_view> names = backend::available_backends();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.begin() + 2),
            (std::vector<std::string_view>{"apple", "cpu"}));
  for (std::string_view name : {"apple", "metal"}) {
    std::unique_ptr<backend::Backend> b = backend::make_backend(name);
    EXPECT_TRUE(is_a<AppleBackend>(b)) << name;
  }
  EXPECT_EQ(backend::make_backend("Metal"), nullptr);
}

// The host stand-in is no GPU: auto-detection passes it over for the CPU backend.
TEST(AppleBackendRegistry, AutoDetectionDeclinesTheStandInAndPicksCpu) {
  EXPECT_EXIT(in_child([] {
                setenv("LOG_FORMAT", "text", 1);
                std::unique_ptr<backend::Backend> b;
                const std::string err = capture_stderr([&] { b = backend::make_backend(""); });
                if (!is_a<cpu::CpuBackend>(b)) return std::string("auto-detection did not pick cpu");
                if (!contains(err, "Backend declined auto-detect (no device), trying next backend=apple"))
                  return "no decline line in: " + err;
                return std::string();
              }),
              ExitedWithCode(0), "");
}

void expect_caps(const backend::BackendCaps& c, bool native, int32_t mode) {
  EXPECT_EQ(c.kind, native ? backend::kAppleShared : backend::kHost);
  EXPECT_EQ(c.name, "apple");
  EXPECT_TRUE(c.device_decode);
  EXPECT_EQ(c.native_kernels, native);
  EXPECT_EQ(c.native_graphs, native);
  EXPECT_EQ(c.concurrency, 4);
  EXPECT_EQ(c.max_device_batch, 1);
  EXPECT_EQ(c.engine_mode, mode);
  EXPECT_TRUE(c.unified_memory);
  EXPECT_TRUE(c.layout_on_host);
  EXPECT_EQ(c.feature_count, 15);
  // Native stages read the page as one texture, at most 16384 a side.
  EXPECT_EQ(c.max_page_side, native ? 16384 : 0);
}

TEST(AppleBackend, NativeDeviceObjectsBeforeAnyLoad) {
  AppleBackend b;
  expect_caps(b.caps(), true, backend::kModeNative);
  EXPECT_TRUE(is_a<MetalDeviceQueue>(b.make_queue()));
  EXPECT_EQ(b.allocator(), std::static_pointer_cast<backend::IDeviceAllocator>(shared_allocator()));
  EXPECT_TRUE(is_a<MetalKernels>(b.make_kernels()));
  EXPECT_TRUE(is_a<MpsEngine>(b.make_engine()));
  EXPECT_FALSE(b.make_orient_func());
}

// Mode auto with ONNX files only: the ONNX stages and host device objects.
TEST(AppleBackend, AutoModeWithoutExportsRunsTheOnnxStagesOnHostObjects) {
  const norva_test::TempDir dir;
  backend::BackendConfig c = onnx_config(backend::kModeAuto);
  c.dict = dir.write("colour_dict.txt", "a\n");  // blank, a, space: the model's three classes
  AppleBackend b;
  backend::StageSet set;
  const std::string err = capture_stderr([&] { set = b.load_stages(c); });
  EXPECT_TRUE(set.det_ok);
  EXPECT_TRUE(set.rec_ok);
  EXPECT_TRUE(is_a<cpu::CpuDetector>(set.detector));
  EXPECT_TRUE(is_a<cpu::CpuRecognizer>(set.recognizer));
  EXPECT_TRUE(contains(err, "engine mode: no native artefact — using the ONNX fast path")) << err;
  expect_caps(b.caps(), false, backend::kModeOnnx);
  EXPECT_TRUE(is_a<cpu::HostDeviceQueue>(b.make_queue()));
  const std::shared_ptr<backend::IDeviceAllocator> alloc = b.allocator();
  EXPECT_TRUE(is_a<cpu::HostAllocator>(alloc));
  EXPECT_EQ(b.allocator(), alloc);
  EXPECT_TRUE(is_a<cpu::HostKernels>(b.make_kernels()));
  EXPECT_TRUE(is_a<cpu::CpuEngineAdapter>(b.make_engine()));
}

// The CoreML provider is the Apple default; this runtime lacks it, so the load is refused
// rather than run on the CPU under the Apple name, saying what asked for it (no setting did).
TEST(AppleBackend, OnnxModeRefusesWithoutTheCoreMLProvider) {
  NativeModels models;  // exports present: an explicit onnx mode still means onnx
  backend::BackendConfig c = models.config(backend::kModeOnnx);
  c.det = test_model("det_ink.onnx");
  c.rec = test_model("rec_colour.onnx");
  AppleBackend b;
  backend::StageSet set;
  const std::string err = capture_stderr([&] { set = b.load_stages(c); });
  EXPECT_FALSE(set.det_ok);
  EXPECT_FALSE(set.rec_ok);
  EXPECT_EQ(b.engine_mode(), backend::kModeOnnx);
  EXPECT_TRUE(contains(err, "[OrtEngine] the apple backend's CoreML path requires CoreMLExecutionProvider, which "
                            "this onnxruntime does not provide (available: "))
      << err;
  EXPECT_FALSE(contains(err, "ORT_EP")) << err;
}

TEST(AppleBackend, ExplicitOnnxModeStaysOnnxWithExports) {
  NativeModels models;
  backend::BackendConfig c = models.config(backend::kModeOnnx);
  c.ep.provider = "cpu";
  AppleBackend b;
  capture_stderr([&] { b.load_stages(c); });
  EXPECT_EQ(b.engine_mode(), backend::kModeOnnx);
}

TEST(AppleBackend, NativeModeWithoutExportsThrows) {
  AppleBackend b;
  try {
    b.load_stages(onnx_config(backend::kModeNative));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(contains(e.what(), "backend 'apple' was asked for engine mode 'native' but its graph engine has no "
                                   "artefact to load"))
        << e.what();
  }
}

TEST(AppleBackend, NativeModeWithoutShaderLibraryThrowsBeforeAnyStage) {
  EXPECT_EXIT(in_child([] {
                setenv("NORVA_APPLE_METALLIB", "/nonexistent/norva_apple.metallib", 1);
                NativeModels models;
                AppleBackend b;
                try {
                  b.load_stages(models.config());
                } catch (const std::runtime_error& e) {
                  return contains(e.what(), "/nonexistent/norva_apple.metallib") ? std::string()
                                                                                  : "message: " + std::string(e.what());
                }
                return std::string("no exception");
              }),
              ExitedWithCode(0), "");
}

TEST(AppleBackend, NativeStagesFromExportsBesideTheOnnxPaths) {
  ScopedEnv fixed("NORVA_APPLE_DET_JIT", "0");
  NativeModels models;
  backend::BackendConfig c = models.config(backend::kModeAuto);
  c.cls = models.cls;
  c.tables_enabled = true;
  c.formulas_enabled = true;
  AppleBackend b;
  const backend::StageSet set = b.load_stages(c);
  expect_caps(b.caps(), true, backend::kModeNative);
  EXPECT_TRUE(set.det_ok);
  const auto* det = dynamic_cast<const MpsDetector*>(set.detector.get());
  ASSERT_NE(det, nullptr);
  // Every canvas and bucket: the stages got the directories holding them, not one of them.
  EXPECT_EQ(det->canvas_sizes().size(), 2u);
  EXPECT_TRUE(set.rec_ok);
  const auto* rec = dynamic_cast<const MpsRecognizer*>(set.recognizer.get());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->bucket_widths(), (std::vector<int32_t>{32, 64, 128}));
  EXPECT_TRUE(set.cls_ok);
  EXPECT_TRUE(is_a<MpsClassifier>(set.classifier));
  EXPECT_EQ(set.layout, nullptr);
  EXPECT_EQ(set.capabilities, backend::kCapTables | backend::kCapFormulas);
}

// Both text stages are always built and in the set; the flags tell which one failed.
TEST(AppleBackend, NativeDetectorThatFailsDoesNotStopTheRecognizer) {
  NativeModels models;
  for (const char* canvas : {"det/det_c64x64/graph.json", "det/det_c64x128/graph.json"})
    std::ofstream(models.dir.sub(canvas)) << "{ not a graph";
  AppleBackend b;
  backend::StageSet set;
  capture_stderr([&] { set = b.load_stages(models.config()); });
  EXPECT_FALSE(set.det_ok);
  EXPECT_TRUE(is_a<MpsDetector>(set.detector));
  EXPECT_TRUE(set.rec_ok);
  EXPECT_TRUE(is_a<MpsRecognizer>(set.recognizer));
}

TEST(AppleBackend, NativeOptionalStagesThatFailAreOffWithoutException) {
  NativeModels models;
  backend::BackendConfig c = models.config();
  c.cls = test_model("garbage.onnx");
  c.layout = test_model("garbage.onnx");
  c.layout_enabled = true;
  c.doc_ori = test_model("garbage.onnx");
  AppleBackend b;
  backend::StageSet set;
  const std::string err = capture_stderr([&] { set = b.load_stages(c); });
  EXPECT_FALSE(set.cls_ok);
  EXPECT_EQ(set.classifier, nullptr);
  EXPECT_EQ(set.layout, nullptr);
  EXPECT_EQ(set.capabilities, 0);
  EXPECT_FALSE(b.make_orient_func());
  for (const char* line : {"apple native: text-line angle classifier failed to load — classifier off",
                           "apple native: layout model failed to load — layout off",
                           "apple native: doc-orientation model failed to load — autorotate off"}) {
    const size_t at = err.find(line);
    ASSERT_NE(at, std::string::npos) << line << " in " << err;
    EXPECT_TRUE(contains(err.substr(at, err.find('\n', at) - at), c.layout)) << line;
  }

  // A layout model that loads but does not fit the layout stage is refused the same way.
  c.layout = test_model("layout_input_x.onnx");
  const std::string refused = capture_stderr([&] { set = b.load_stages(c); });
  EXPECT_EQ(set.layout, nullptr);
  EXPECT_EQ(set.capabilities, 0);
  EXPECT_TRUE(contains(refused, "apple native: layout model failed to load — layout off")) << refused;
}

// A detector given as the classifier or the page-orientation model is refused in both modes,
// as a model that does not load is.
TEST(AppleBackend, ClassifierModelsOfAnotherKindAreRefusedInBothModes) {
  NativeModels models;
  const std::string detector_export = models.dir.sub("det/det_c64x64");
  const norva_test::TempDir dir;
  backend::BackendConfig onnx = onnx_config(backend::kModeOnnx);
  onnx.dict = dir.write("colour_dict.txt", "a\n");  // blank, a, space: the model's three classes
  struct Case {
    backend::BackendConfig config;
    std::string cls;
  } cases[] = {{models.config(), detector_export}, {onnx, test_model("det_ink.onnx")}};
  for (Case& k : cases) {
    SCOPED_TRACE(k.config.engine_mode);
    backend::BackendConfig& c = k.config;
    c.cls = k.cls;
    c.doc_ori = test_model("det_ink.onnx");
    AppleBackend b;
    backend::StageSet set;
    const std::string err = capture_stderr([&] { set = b.load_stages(c); });
    EXPECT_TRUE(set.ok());
    EXPECT_FALSE(set.cls_ok);
    EXPECT_EQ(set.classifier, nullptr);
    EXPECT_EQ(set.capabilities, 0);
    EXPECT_FALSE(b.make_orient_func());
    EXPECT_TRUE(contains(err, classification::kClsRefusal)) << err;
    EXPECT_TRUE(contains(err, classification::kOrientationRefusal)) << err;
  }
}

TEST(AppleBackend, NativeLayoutAndPageOrientationRunOnTheHost) {
  NativeModels models;
  backend::BackendConfig c = models.config();
  c.layout = test_model("cpu_layout_fixed.onnx");
  c.doc_ori = test_model("cpu_doc_ori_180.onnx");
  AppleBackend b;
  backend::StageSet set;
  std::string err = capture_stderr([&] { set = b.load_stages(c); });
  // The layout path is set but not enabled: no stage.
  EXPECT_EQ(set.layout, nullptr);
  EXPECT_EQ(set.capabilities, backend::kCapAutorotate);
  EXPECT_TRUE(contains(err, "apple native: doc-orientation runs on the ONNX stage")) << err;
  const std::function<int(const cv::Mat&)> orient = b.make_orient_func();
  ASSERT_TRUE(orient);
  EXPECT_EQ(orient(cv::Mat(300, 200, CV_8UC3, cv::Scalar(255, 255, 255))), 180);

  c.layout_enabled = true;
  err = capture_stderr([&] { set = b.load_stages(c); });
  EXPECT_TRUE(is_a<detail::HostLayoutOnDevice>(set.layout));
  EXPECT_EQ(set.capabilities, backend::kCapLayout | backend::kCapAutorotate);
  EXPECT_TRUE(contains(err, "apple native: layout runs on the ONNX stage (host memory)")) << err;

  // A later load without the model turns autorotate off, and the callable with it.
  c.doc_ori.clear();
  set = b.load_stages(c);
  EXPECT_EQ(set.capabilities, backend::kCapLayout);
  EXPECT_FALSE(b.make_orient_func());
}

TEST(AppleBackend, TableAndFormulaFactoriesMatchTheEngineExactly) {
  AppleBackend b;
  struct Case {
    backend_routing::Kind kind;
    const char* engine;
    bool table, formula;
  } cases[] = {
      {backend_routing::Kind::kLocal, "", true, true},
      {backend_routing::Kind::kLocal, "slanext", true, false},
      {backend_routing::Kind::kLocal, "SLANeXt", false, false},
      {backend_routing::Kind::kLocal, "ppformulanet_s", false, true},
      {backend_routing::Kind::kLocal, "PPFormulaNet_S", false, false},
      {backend_routing::Kind::kOpenai, "", false, false},
  };
  for (const Case& c : cases) {
    backend_routing::BackendSpec spec;
    spec.name = "slanext";  // the name never decides
    spec.kind = c.kind;
    spec.engine = c.engine;
    EXPECT_EQ(is_a<cpu::CpuTableRecognizer>(b.make_table_recognizer(spec)), c.table) << c.engine;
    EXPECT_EQ(is_a<cpu::CpuFormulaRecognizerAdapter>(b.make_formula_recognizer(spec)), c.formula) << c.engine;
  }
}

TEST(AppleBackend, ImageDecoderIsTheCheckedDecoder) {
  AppleBackend b;
  const auto decode = b.make_image_decoder();
  std::vector<uint8_t> png;
  ASSERT_TRUE(cv::imencode(".png", cv::Mat(5, 7, CV_8UC3, cv::Scalar(1, 2, 3)), png));
  const cv::Mat page = decode(png.data(), png.size());
  ASSERT_EQ(page.type(), CV_8UC3);
  EXPECT_EQ(page.size(), cv::Size(7, 5));
  EXPECT_EQ(page.at<cv::Vec3b>(4, 6), cv::Vec3b(1, 2, 3));
  const std::string junk = "GIF89";
  EXPECT_TRUE(decode(reinterpret_cast<const uint8_t*>(junk.data()), junk.size()).empty());
  EXPECT_TRUE(decode(nullptr, 0).empty());
}

// A page whose wait timed out keeps its staging buffer until its work has run: the upload
// that comes round to the same ring entry, another page, writes new memory, not the page that
// work is still to read (ThreadSanitizer sees any overlap; nothing a page reads can show it,
// as that work's own results are dropped). The pages after it read as themselves.
TEST(AppleBackend, TimedOutPageKeepsItsStagingBufferFromTheNextUploads) {
  EXPECT_EXIT(in_child([] {
                test::short_gpu_timeout();
                NativeModels models;
                AppleBackend b;
                std::unique_ptr<backend::DeviceQueue> queue = b.make_queue();
                auto* metal = dynamic_cast<MetalDeviceQueue*>(queue.get());
                pipeline::UnifiedOcrPipeline p(b, b.load_stages(models.config()), std::move(queue));
                // Pages of one size, so that the ring's entries fit each of them.
                cv::Mat page(200, 300, CV_8UC3, cv::Scalar(255, 255, 255)), other = page.clone();
                cv::rectangle(page, cv::Rect(20, 30, 160, 40), cv::Scalar(0, 0, 255), cv::FILLED);
                cv::rectangle(page, cv::Rect(20, 120, 240, 40), cv::Scalar(0, 255, 0), cv::FILLED);
                for (int i = 0; i < 3; ++i)
                  cv::rectangle(other, cv::Rect(20, 15 + 65 * i, 200 + 20 * i, 40), cv::Scalar(0, 255 * (i % 2), 255),
                                cv::FILLED);
                // What a page reads: its note, and each item's text and top left corner.
                const auto read = [&](const cv::Mat& m) {
                  const pipeline::OcrPipelineResult r = p.run_with_layout(m, pipeline::RunFlags{}, {}, false);
                  std::string seen = r.text_warning;
                  for (const OCRResultItem& item : r.items)
                    seen += "|" + item.text + "@" + std::to_string(item.box[0][0]) + "," + std::to_string(item.box[0][1]);
                  return seen;
                };
                // The ink detector finds both bands (the colour recognizer reads them blank,
                // which the page's note says); the other page reads otherwise.
                const std::string want = read(page), want_other = read(other);
                if (want.find("detection found 2 text region(s)") == std::string::npos) return "read: " + want;
                if (want_other == want) return "the pages read alike: " + want;
                metal->command_queue().stall_next_command_buffer(test::kSlowBufferMs);
                // Every page times out behind the first; the third comes round to its entry.
                for (const cv::Mat* m : {&page, &page, &other})
                  if (read(*m).find("detection failed on the page") == std::string::npos)
                    return std::string("a page was read");
                if (!test::eventually([&] { return !metal->work_outstanding(); })) return std::string("hung");
                if (read(other) != want_other || read(page) != want) return std::string("a page after reads otherwise");
                return std::string();
              }),
              ExitedWithCode(0), "");
}

// Every line goes to the classifier (CLS_ALL_BOXES=1) and its forward fails: the page raises,
// as on the host backend, rather than come back read from unturned lines. The failure is put
// on one command buffer after another until it meets the classifier's (earlier ones fail
// the detection, which raises otherwise); the page after reads.
TEST(AppleBackend, FailedClassifierForwardRaisesFromTheRun) {
  EXPECT_EXIT(in_child([] {
                setenv("CLS_ALL_BOXES", "1", 1);
                NativeModels models;
                backend::BackendConfig c = models.config();
                c.cls = models.cls;
                AppleBackend b;
                std::unique_ptr<backend::DeviceQueue> queue = b.make_queue();
                auto* metal = dynamic_cast<MetalDeviceQueue*>(queue.get());
                pipeline::UnifiedOcrPipeline p(b, b.load_stages(c), std::move(queue));
                cv::Mat page(200, 300, CV_8UC3, cv::Scalar(255, 255, 255));
                cv::rectangle(page, cv::Rect(20, 30, 160, 40), cv::Scalar(0, 0, 255), cv::FILLED);
                const std::string want = "[apple] cls: forward FAILED on 1 of 1 line(s)";
                std::string seen;
                for (uint32_t after = 0; after < 16 && seen.rfind(want, 0) != 0; ++after) {
                  metal->command_queue().fail_next_command_buffer("injected fault", after);
                  try {
                    capture_stderr([&] { p.run(page); });
                    seen = "returned";
                  } catch (const std::runtime_error& e) {
                    seen = e.what();
                  }
                }
                if (seen.rfind(want, 0) != 0) return "last run: " + seen;
                try {
                  capture_stderr([&] { p.run(page); });
                } catch (const std::exception& e) {
                  return std::string("the page after raises: ") + e.what();
                }
                return std::string();
              }),
              ExitedWithCode(0), "");
}

TEST(AppleBackend, TeardownWritesThePageAuditReport) {
  EXPECT_EXIT(in_child([] {
                setenv("NORVA_APPLE_PAGE_AUDIT", "1", 1);
                const std::string err = capture_stderr([] { AppleBackend b; });
                return contains(err, "[apple] PAGE AUDIT (backend teardown): texture cache hits=")
                           ? std::string()
                           : "no report in: " + err;
              }),
              ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::apple
