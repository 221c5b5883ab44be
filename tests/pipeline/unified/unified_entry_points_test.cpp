// Encoded images, page orientation, warm-up and single-region table and formula requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "cpu/image_decode.hpp"
#include "decode/test_images.hpp"
#include "norva_ocr/errors.hpp"
#include "pipeline/unified/pipeline_rig.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"

namespace norva_ocr::pipeline {
namespace {

using namespace norva_test;

// Kernels whose only working operation is decoding, into a fixed image or nothing.
class DecodingKernels : public IKernels {
 public:
  explicit DecodingKernels(cv::Mat decoded) : decoded_(std::move(decoded)) {}
  KernelCaps caps() const override { return {}; }
  ImageView decode_image(const uint8_t*, size_t, DeviceQueue&) override {
    ImageView v;
    if (decoded_.empty()) return v;
    v.data = decoded_.data;
    v.row_bytes = decoded_.step[0];
    v.rows = decoded_.rows;
    v.cols = decoded_.cols;
    v.kind = kAppleShared;
    return v;
  }
  void resize_normalize(const ImageView&, float*, int, int, const NormParams&, DeviceQueue&) override {}
  void warp_crops(const ImageView&, const float*, const int*, float*, int, int, int, const NormParams&,
                  DeviceQueue&) override {}
  void threshold(const float*, uint8_t*, int, int, int, float, DeviceQueue&) override {}
  std::vector<Box> db_postprocess(const float*, const uint8_t*, int, int, const DbPostParams&,
                                  DeviceQueue&) override {
    return {};
  }
  void argmax(const float*, int*, float*, int, int, int, DeviceQueue&) override {}
  void preprocess_region(const ImageView&, const Rect&, PreprocKind, float*, DeviceQueue&) override {}

 private:
  cv::Mat decoded_;
};

// A real 4 x 4 PNG: its header reads, and the fake decoders ignore its bytes.
const std::vector<uint8_t>& small_file() {
  static const std::vector<uint8_t> file = decode_test::encode(".png", 4, 4);
  return file;
}

OcrPipelineResult run_small_file(Rig& rig) {
  return rig.pipeline->run_encoded(small_file().data(), small_file().size(), RunFlags{}, {}, false);
}

TEST(RunEncoded, HostDecodingAndItsFailures) {
  Rig rig;
  rig.det->boxes = {rect_box(0, 0, 30, 5)};
  int decodes = 0;
  cv::Mat next = page(30, 50);
  rig.backend.decoder = [&](const uint8_t*, size_t) {
    ++decodes;
    return next;
  };
  EXPECT_TRUE(rig.pipeline->run_encoded(small_file().data(), 0, RunFlags{}, {}, false).items.empty());
  EXPECT_TRUE(rig.pipeline->run_encoded(nullptr, 4, RunFlags{}, {}, false).items.empty());
  EXPECT_EQ(decodes, 0);

  EXPECT_EQ(run_small_file(rig).items.size(), 1u);
  EXPECT_EQ(rig.det->last_rows, 30);

  next = cv::Mat();
  EXPECT_THROW(run_small_file(rig), ImageDecodeError);
  next = cv::Mat(10, 20000, CV_8UC3, cv::Scalar(0, 0, 0));  // wider than 16384
  const int before = rig.det->calls;
  EXPECT_THROW(run_small_file(rig), ImageTooLargeError);
  EXPECT_EQ(rig.det->calls, before);
  rig.backend.decoder = nullptr;
  EXPECT_THROW(run_small_file(rig), ImageDecodeError);
}

TEST(RunEncoded, DeviceDecodingFirstThenTheHost) {
  Rig rig(kAppleShared);
  rig.backend.device_decode = true;
  rig.rebuild();  // the caps are read at construction
  rig.det->boxes = {rect_box(0, 0, 30, 5)};
  cv::Mat device_image = page(25, 50, 9);
  rig.backend.kernels_factory = [&] { return std::make_unique<DecodingKernels>(device_image); };
  int host_decodes = 0;
  rig.backend.decoder = [&](const uint8_t*, size_t) {
    ++host_decodes;
    return page(35, 50);
  };
  EXPECT_EQ(run_small_file(rig).items.size(), 1u);
  EXPECT_EQ(rig.det->last_rows, 25);
  EXPECT_EQ(rig.det->first_pixel, 9);
  EXPECT_EQ(host_decodes, 0);
  run_small_file(rig);
  EXPECT_EQ(rig.backend.kernels_made, 1);  // created once

  // Kernels that cannot decode the bytes: the host decoder takes over.
  Rig fallback(kAppleShared);
  fallback.backend.device_decode = true;
  fallback.rebuild();
  fallback.backend.kernels_factory = [] { return std::make_unique<DecodingKernels>(cv::Mat()); };
  fallback.backend.decoder = [](const uint8_t*, size_t) { return page(35, 50); };
  run_small_file(fallback);
  EXPECT_EQ(fallback.det->last_rows, 35);
}

// The header decides before any decoder runs, on the host and on a device-decoding backend
// alike. A small file declaring 20000 x 10 is too large, not undecodable; the JPEG among them
// hides the decoder's frame of 20000 x 8 behind a stuffed zero and a 16 x 16 decoy. A file
// whose header is refused reaches no decoder, which could read another size from it than any
// the limits saw: here a 16 x 16 frame header before the real one of 20000 x 8.
TEST(RunEncoded, HeaderDecidesBeforeAnyDecoder) {
  const std::vector<uint8_t> wide = decode_test::with_jpeg_frame_size(decode_test::encode(".jpg", 16, 8), 20000, 8);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    bool too_large;  // else undecodable
  };
  const Case cases[] = {
      {"bmp header", decode_test::bmp_header(20000, 10), true},
      {"png", decode_test::encode(".png", 20000, 10), true},
      {"jpeg behind a decoy", decode_test::jpeg_stuffed_zero_decoy(wide), true},
      {"jpeg with two frame headers", decode_test::after_soi(wide, decode_test::jpeg_frame(16, 16)), false},
      {"no known format", decode_test::bytes({1, 2, 3, 4}), false},
  };
  for (const bool device : {false, true}) {
    Rig rig(device ? kAppleShared : kHost);
    rig.backend.device_decode = device;
    rig.rebuild();
    int decodes = 0;
    rig.backend.decoder = [&](const uint8_t* data, size_t length) {
      ++decodes;
      return cpu::decode_image_bytes(data, length);
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_LT(c.file.size(), 2048u);
      auto run = [&] { rig.pipeline->run_encoded(c.file.data(), c.file.size(), RunFlags{}, {}, false); };
      if (c.too_large) {
        EXPECT_THROW(run(), ImageTooLargeError);
      } else {
        EXPECT_THROW(run(), ImageDecodeError);
      }
    }
    EXPECT_EQ(decodes, 0);
    EXPECT_EQ(rig.backend.kernels_made, 0);
    EXPECT_EQ(rig.det->calls, 0);
  }
}

TEST(DetectOrientationAndWarmup, AnswersAndSyntheticPage) {
  Rig plain;
  EXPECT_EQ(plain.pipeline->detect_orientation(page()), 0);
  plain.pipeline->warmup();
  EXPECT_EQ(plain.det->last_rows, 100);
  EXPECT_EQ(plain.det->last_cols, 100);
  EXPECT_EQ(plain.det->first_pixel, 255);  // white page with a black rectangle outline

  FakeBackend backend;
  cv::Size seen;
  backend.orient = [&](const cv::Mat& m) {
    seen = m.size();
    return 270;
  };
  StageSet stages;
  stages.detector = std::make_unique<FakeDetector>();
  stages.recognizer = std::make_unique<FakeRecognizer>();
  UnifiedOcrPipeline with(backend, std::move(stages), std::make_unique<FakeQueue>());
  EXPECT_EQ(with.detect_orientation(page(40, 60)), 270);
  EXPECT_EQ(seen, cv::Size(60, 40));
}

// Registers the prepared recognizers through the loaders, as load_structure does.
void register_fakes(Rig& rig, std::unique_ptr<FakeTableRecognizer> table,
                    std::unique_ptr<FakeFormulaRecognizer> formula) {
  // Remote engines skip the model-file checks and register whatever loads.
  setenv("TABLE_BACKEND", "vlm", 1);
  setenv("FORMULA_BACKEND", "vlm", 1);
  rig.backend.next_table = std::move(table);
  rig.backend.next_formula = std::move(formula);
  ASSERT_TRUE(rig.pipeline->load_router_models());
  ASSERT_TRUE(rig.pipeline->load_table_backend());
  unsetenv("TABLE_BACKEND");
  unsetenv("FORMULA_BACKEND");
}

TEST(InferOne, RegisteredRecognizers) {
  Rig rig;
  EXPECT_EQ(rig.pipeline->infer_one(page(), "chart", "", nullptr), "");
  EXPECT_EQ(rig.pipeline->infer_one(cv::Mat(), "table", "", nullptr), "");
  try {
    rig.pipeline->infer_one(page(), "formula", "mine", nullptr);
    ADD_FAILURE() << "no throw";
  } catch (const BackendUnavailableError& e) {
    EXPECT_STREQ(e.what(), "formula backend 'mine' is unavailable (not loaded/ready)");
  }
  EXPECT_THROW(rig.pipeline->infer_one(page(), "table", "", nullptr), BackendUnavailableError);

  auto table = std::make_unique<FakeTableRecognizer>();
  auto formula = std::make_unique<FakeFormulaRecognizer>();
  FakeTableRecognizer* t = table.get();
  FakeFormulaRecognizer* f = formula.get();
  register_fakes(rig, std::move(table), std::move(formula));

  // An unregistered name falls back to the default recognizer.
  EXPECT_EQ(rig.pipeline->infer_one(page(40, 60), "formula", "other", nullptr), "x_0");
  EXPECT_EQ(f->seen_regions, std::vector<Box>{rect_box(0, 0, 60, 40)});
  EXPECT_EQ(rig.pipeline->infer_one(page(40, 60), "table", "", nullptr), "<table 0>");
  EXPECT_EQ(t->seen_items, 0u);

  f->failed = {0};
  std::string out = "unset";
  const std::string err = capture_stderr([&] { out = rig.pipeline->infer_one(page(), "formula", "", nullptr); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(norva_ocr::testing_support::log_rows(err), std::vector<std::string>{"warn: formula backend degraded for a single region "
                                                      "(transport or parse failure, not empty input)"});

  t->ready = false;
  try {
    rig.pipeline->infer_one(page(), "table", "table-env", nullptr);
    ADD_FAILURE() << "no throw";
  } catch (const BackendUnavailableError& e) {
    EXPECT_STREQ(e.what(), "table backend 'table-env' is unavailable (not loaded/ready)");
  }
}

// Reports the paths it was loaded from and its destruction to the test.
class WatchedFormula : public FakeFormulaRecognizer {
 public:
  struct Seen {
    bool destroyed = false;
    std::string model_dir = "unset", tokenizer = "unset";
  };
  explicit WatchedFormula(Seen& seen) : seen_(seen) {}
  ~WatchedFormula() override { seen_.destroyed = true; }
  bool load_model_dir(const std::string& dir) override {
    seen_.model_dir = dir;
    return FakeFormulaRecognizer::load_model_dir(dir);
  }
  bool load_tokenizer(const std::string& path) override {
    seen_.tokenizer = path;
    return FakeFormulaRecognizer::load_tokenizer(path);
  }

 private:
  Seen& seen_;
};

// An inline routing entry names no files: its recognizer loads the configured formula model and that
// model's tokenizer (before, the inline entry's model_path and an empty tokenizer path, which always
// failed on the host).
TEST(InferOne, InlineRecognizersLiveForOneCall) {
  setenv("FORMULA_ONNX", "/models/f", 1);
  setenv("FORMULA_TOKENIZER", "/models/t.json", 1);
  Rig rig;
  backend_routing::BackendSpec spec;
  spec.name = "inline";
  spec.engine = "ppformulanet_s";
  spec.model_path = "/etc/passwd";  // not from a parsed request, which refuses it; ignored
  WatchedFormula::Seen seen;
  rig.backend.next_formula = std::make_unique<WatchedFormula>(seen);
  EXPECT_EQ(rig.pipeline->infer_one(page(), "formula", "ignored", &spec), "x_0");
  EXPECT_TRUE(seen.destroyed);  // lives for the call only
  EXPECT_EQ(seen.model_dir, "/models/f");
  EXPECT_EQ(seen.tokenizer, "/models/t.json");
  EXPECT_FALSE(rig.pipeline->has_default_formula_recognizer());
  ASSERT_EQ(rig.backend.formula_specs.size(), 1u);
  EXPECT_EQ(rig.backend.formula_specs[0].name, "inline");
  unsetenv("FORMULA_ONNX");
  unsetenv("FORMULA_TOKENIZER");

  // Once the pipeline loaded a local formula model, inline requests use that one.
  const TempDir temp("inline");
  const std::filesystem::path dir = temp.path();
  std::ofstream(dir / "tokenizer.json") << "{}";
  setenv("FORMULA_ONNX", dir.c_str(), 1);
  rig.backend.next_formula = std::make_unique<FakeFormulaRecognizer>();
  capture_stdout([&] { ASSERT_TRUE(rig.pipeline->load_formula_model()); });
  unsetenv("FORMULA_ONNX");
  rig.backend.next_formula = std::make_unique<WatchedFormula>(seen);
  EXPECT_EQ(rig.pipeline->infer_one(page(), "formula", "", &spec), "x_0");
  EXPECT_EQ(seen.model_dir, dir.string());
  EXPECT_EQ(seen.tokenizer, (dir / "tokenizer.json").string());

  // No recognizer, or one that does not load: unavailable under the name "<inline>".
  try {
    rig.pipeline->infer_one(page(), "formula", "named", &spec);
    ADD_FAILURE() << "no throw";
  } catch (const BackendUnavailableError& e) {
    EXPECT_STREQ(e.what(), "formula backend '<inline>' is unavailable (not loaded/ready)");
  }
  auto table = std::make_unique<FakeTableRecognizer>();
  table->load_ok = false;
  rig.backend.next_table = std::move(table);
  EXPECT_THROW(rig.pipeline->infer_one(page(), "table", "", &spec), BackendUnavailableError);
}

}  // namespace
}  // namespace norva_ocr::pipeline
