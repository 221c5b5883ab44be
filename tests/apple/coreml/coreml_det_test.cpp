// The detector's CoreML forward on the tiny mix detector package (a 32 x 48 canvas whose map
// is sigmoid(0.5 B - 0.25 G + R + 0.1)): loading and its refusals, maps of every float type
// and stride converted, integer and short maps refused, and the asynchronous hand-over
// through the record's queue and semaphore.
#include <gtest/gtest.h>

#include <cmath>

#include "apple/coreml/coreml_det.hpp"
#include "apple/coreml/coreml_test_util.hpp"
#include "support/child.hpp"

namespace norva_ocr::apple {
namespace {

using norva_test::copy_package;
using norva_test::TempDir;

// Channels, height and width of the det_mix canvas; load passes them to load_coreml_det, which
// refuses a package whose input shape differs.
constexpr int kC = 3, kH = 32, kW = 48;

// Input is filled with a fixed pattern and output is prefilled with -1, so an untouched or partly
// written map can be detected.
struct Canvas {
  Canvas() : input(kC * kH * kW), output(kH * kW, -1.0f) {
    // sin(0.37 i) stays within [-1, 1] and differs from element to element, so a read with swapped
    // channels or wrong strides gives a visibly wrong map.
    for (size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.37f * static_cast<float>(i));
  }
  DetCanvasIo io() {
    return {input.data(), input.size() * sizeof(float), output.data(), output.size() * sizeof(float), kC, kH, kW};
  }
  // Recomputes the package's map for pixel p from the planar CHW input: channel c of pixel p sits
  // at c * kH * kW + p, so with kH * kW = 1536, channel 2 of pixel 0 is input[3072].
  float expected(int p) const {
    const float v = 0.5f * input[p] - 0.25f * input[kH * kW + p] + input[2 * kH * kW + p] + 0.1f;
    return 1.0f / (1.0f + std::exp(-v));
  }
  // Largest absolute gap over all 1536 pixels; each caller compares it with a tolerance for the
  // output type.
  double worst_error() const {
    double worst = 0.0;
    for (int p = 0; p < kH * kW; ++p) worst = std::max(worst, std::fabs(static_cast<double>(output[p]) - expected(p)));
    return worst;
  }
  std::vector<float> input, output;
};

// Every load copies the package into the given directory as det.mlpackage, so each fresh TempDir
// gives a new package path with its own compiled-model entry.
std::unique_ptr<CoremlDetForward> load(const TempDir& dir, const std::function<void(nlohmann::json&)>& patch = {},
                                       const std::string& name = "det_mix.mlpackage") {
  return load_coreml_det(copy_package(dir, name, patch, "det.mlpackage"), kC, kH, kW);
}

TEST(AppleCoremlDet, LoadsForItsCanvasOnCpuAndGpu) {
  TempDir dir;
  const auto record = load(dir);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->input_name, "x");
  EXPECT_EQ(record->output_name, "map");
  EXPECT_EQ(record->model->compute_units(), platform::ComputeUnits::kCpuAndGpu);
  EXPECT_EQ(record->queue->label(), "norva.det.coreml");
  // A zero-length wait timing out shows the semaphore starts empty, so the first wait in the
  // asynchronous test can return only after a signal.
  EXPECT_FALSE(record->done->wait_for(0));  // count 0
}

TEST(AppleCoremlDet, RefusalsFallBackToTheGraphWithALine) {
  TempDir dir;
  std::unique_ptr<CoremlDetForward> record;
  std::string log = norva_test::capture_stderr([&] { record = load_coreml_det(dir.path() + "/none", kC, kH, kW); });
  EXPECT_EQ(record, nullptr);
  EXPECT_NE(log.find("[apple] det CoreML package not found: " + dir.path() + "/none — using MPSGraph"),
            std::string::npos)
      << log;
  const std::string package = copy_package(dir, "det_mix.mlpackage", {}, "other.mlpackage");
  // A height of 64 against the package's 32 shows that the whole [C, H, W] shape is compared.
  log = norva_test::capture_stderr([&] { record = load_coreml_det(package, kC, 64, kW); });
  EXPECT_EQ(record, nullptr);
  EXPECT_NE(log.find("[apple] det CoreML input [3,32,48] does not match the det canvas [3,64,48] — using MPSGraph"),
            std::string::npos)
      << log;
  log = norva_test::capture_stderr([&] { record = load(dir, [](nlohmann::json& m) { m.erase("inputs"); }); });
  EXPECT_EQ(record, nullptr);
  EXPECT_NE(log.find("[apple] CoreML compile failed for"), std::string::npos) << log;
}

TEST(AppleCoremlDet, MapsOfEveryFloatTypeAndStrideAreConverted) {
  struct Case {
    const char* type;
    int alignment;
    double tolerance;
  };
  // float16 gets the looser 1e-3 because half precision holds about three decimal digits;
  // alignments of 40 and 64 pad rows past 48 elements, so the strides must be followed.
  for (const Case c : {Case{"float32", 1, 1e-6}, Case{"float16", 1, 1e-3}, Case{"float16", 40, 1e-3},
                       Case{"float64", 64, 1e-6}}) {
    SCOPED_TRACE(testing::Message() << c.type << " rows of " << c.alignment);
    TempDir dir;
    const auto record = load(dir, [&](nlohmann::json& m) {
      m["outputs"][0]["type"] = c.type;
      m["outputs"][0]["row_alignment"] = c.alignment;
    });
    ASSERT_NE(record, nullptr);
    Canvas canvas;
    ASSERT_TRUE(coreml_det_predict(*record, canvas.io()));
    EXPECT_LE(canvas.worst_error(), c.tolerance);
  }
}

TEST(AppleCoremlDet, IntegerShortAndFailedMapsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> patch;
    const char* package;
    const char* log;
  };
  const Case cases[] = {
      {"int32 map", [](nlohmann::json& m) { m["outputs"][0]["type"] = "int32"; }, "det_mix.mlpackage",
       "[apple] det CoreML output unusable: output of element type int32 cannot be read as floating point"},
      {"quarter map", {}, "det_mix_pooled.mlpackage", "[apple] det CoreML output unusable: output has 384 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto record = load(dir, c.patch, c.package);
    ASSERT_NE(record, nullptr);
    Canvas canvas;
    bool ok = true;
    const std::string log = norva_test::capture_stderr([&] { ok = coreml_det_predict(*record, canvas.io()); });
    EXPECT_FALSE(ok);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_EQ(canvas.output, std::vector<float>(kH * kW, -1.0f));  // never partly written
  }
  TempDir dir;
  const auto record = load(dir);
  ASSERT_NE(record, nullptr);
  Canvas canvas;
  // Only the next prediction fails, so the later predictions in this test run normally.
  platform::testing::fail_next_predictions(1, "injected");
  bool ok = true;
  const std::string log = norva_test::capture_stderr([&] { ok = coreml_det_predict(*record, canvas.io()); });
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("[apple] det CoreML predict failed: injected"), std::string::npos) << log;
  // Canvas memory too small for the canvas it claims.
  DetCanvasIo small = canvas.io();
  // One float short in either buffer is enough for a refusal; the final call with exact sizes
  // shows the record still works afterwards.
  small.output_bytes -= sizeof(float);
  EXPECT_FALSE(coreml_det_predict(*record, small));
  small = canvas.io();
  small.input_bytes -= sizeof(float);
  EXPECT_FALSE(coreml_det_predict(*record, small));
  EXPECT_TRUE(coreml_det_predict(*record, canvas.io()));
}

TEST(AppleCoremlDet, AsynchronousPredictionHandsOverThroughTheSemaphore) {
  TempDir dir;
  const auto record = load(dir);
  ASSERT_NE(record, nullptr);
  Canvas canvas;
  const DetCanvasIo io = canvas.io();
  for (int round = 0; round < 3; ++round) {
    // Refilling with -1 each round means a round can pass only on its own prediction.
    std::fill(canvas.output.begin(), canvas.output.end(), -1.0f);
    // The prediction runs on the record's queue and reports through record->ok; waiting on the
    // semaphore makes ok and the output readable only after the worker has written them.
    record->queue->async([&] {
      record->ok = coreml_det_predict(*record, io);
      record->done->signal();
    });
    record->done->wait();
    EXPECT_TRUE(record->ok);
    EXPECT_LE(canvas.worst_error(), 1e-6);
  }
}

}  // namespace
}  // namespace norva_ocr::apple
