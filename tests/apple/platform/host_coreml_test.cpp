// The host stand-in of the model framework: multi-arrays, package compilation (what a
// malformed package is refused for), predictions on the steps recognizer and the test hooks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <Eigen/Core>

#include "apple/coreml/coreml_test_util.hpp"
#include "apple/platform/coreml.hpp"

namespace norva_ocr::apple::platform {
namespace {

using norva_test::copy_package;
using norva_test::kSteps;
using norva_test::kStepsH;
using norva_test::kStepsW;
using norva_test::TempDir;

// wrap accepts memory only when every element reached by the shape and strides lies inside the
// given bytes and is aligned for the type; on refusal the array stays invalid and an error is set.
TEST(AppleCoremlHost, MultiArrayWrapChecksEveryElementLiesInTheMemory) {
  // 24 floats: 96 bytes, aligned to 8 so the misaligned case can offset it by 2.
  alignas(8) float data[24] = {};
  struct Case {
    const char* what;
    void* data;
    size_t bytes;
    ArrayType type;
    std::vector<int64_t> shape, strides;
    bool ok;
  };
  // The last element of {2, 3, 4} with strides {12, 4, 1} is at 12 + 8 + 3 = 23, inside 24. With
  // strides {12, 4, 2} it is at 12 + 8 + 6 = 26, past the end. Padded rows reach only 12 + 2 = 14.
  // Zero strides put all 35 broadcast elements at offset 0, so 4 bytes are enough.
  const Case cases[] = {
      {"row-major", data, sizeof data, ArrayType::kFloat32, {2, 3, 4}, {12, 4, 1}, true},
      {"padded rows", data, sizeof data, ArrayType::kFloat32, {2, 3}, {12, 1}, true},
      {"broadcast", data, 4, ArrayType::kFloat32, {5, 7}, {0, 0}, true},
      {"one element past", data, sizeof data, ArrayType::kFloat32, {2, 3, 4}, {12, 4, 2}, false},
      {"rank mismatch", data, sizeof data, ArrayType::kFloat32, {2, 3}, {3}, false},
      {"zero dimension", data, sizeof data, ArrayType::kFloat32, {0, 3}, {3, 1}, false},
      {"negative stride", data, sizeof data, ArrayType::kFloat32, {2, 3}, {-3, 1}, false},
      {"no memory", nullptr, sizeof data, ArrayType::kFloat32, {1}, {1}, false},
      {"misaligned", reinterpret_cast<uint8_t*>(data) + 2, 16, ArrayType::kFloat32, {2}, {1}, false},
      {"no shape", data, sizeof data, ArrayType::kFloat32, {}, {}, false},
      {"huge", data, sizeof data, ArrayType::kFloat16, {int64_t{1} << 30, int64_t{1} << 30}, {1, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MultiArray a;
    std::string error;
    // Both the return value and a.valid() must agree with the expected verdict.
    EXPECT_EQ(MultiArray::wrap(c.data, c.bytes, c.type, c.shape, c.strides, a, error), c.ok) << error;
    EXPECT_EQ(a.valid(), c.ok);
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
    }
  }
  // Alignment 8 pads the last dimension from 5 to 8: strides {24, 8, 1} and 2 × 3 × 8 = 48 half
  // values, or 96 bytes, while count stays 2 × 3 × 5 = 30.
  const MultiArray padded = MultiArray::allocate(ArrayType::kFloat16, {2, 3, 5}, 8);
  EXPECT_EQ(padded.strides(), (std::vector<int64_t>{24, 8, 1}));
  EXPECT_EQ(padded.bytes(), 48u * 2);
  EXPECT_EQ(padded.count(), 30);
  // A zero dimension gives an invalid array, matching wrap's refusal of {0, 3}.
  EXPECT_FALSE(MultiArray::allocate(ArrayType::kFloat32, {2, 0}).valid());
}

// Each case patches one field of a fresh copy of the package manifest, and compile_model must fail
// with a message containing the given text.
TEST(AppleCoremlHost, CompileRefusesMalformedPackagesNamingTheFault) {
  using nlohmann::json;
  struct Case {
    const char* what;
    std::function<void(json&)> patch;
    const char* error;
  };
  const Case cases[] = {
      {"not a package", [](json& m) { m.erase("format"); }, "not a host model package"},
      {"newer version", [](json& m) { m["version"] = 2; }, "not a host model package"},
      {"two inputs", [](json& m) { m["inputs"].push_back(m["inputs"][0]); }, "exactly one input"},
      {"half input", [](json& m) { m["inputs"][0]["type"] = "float16"; }, "must be float32"},
      {"rank 3", [](json& m) { m["inputs"][0]["shape"] = {8, 3, 4}; }, "4 positive integers"},
      {"zero batch", [](json& m) { m["inputs"][0]["shape"][0] = 0; }, "4 positive integers"},
      {"enumerated width", [](json& m) { m["inputs"][0]["enumerated_shapes"][1][3] = 32; }, "beyond the batch"},
      {"default not enumerated", [](json& m) { m["inputs"][0]["shape"][0] = 2; }, "not one of the enumerated"},
      {"graph is another width",
       [](json& m) {
         // A width of 32 with no enumerated shapes is consistent within the manifest, so this
         // fails only because compiling compares the manifest with the graph's own input.
         m["inputs"][0]["shape"][3] = 32;
         m["inputs"][0].erase("enumerated_shapes");
       },
       "are not the exported graph's"},
      {"no outputs", [](json& m) { m["outputs"] = json::array(); }, "at least one output"},
      {"unknown compute", [](json& m) { m["outputs"][0]["compute"] = "softmax"; }, "unknown compute"},
      {"unknown type", [](json& m) { m["outputs"][1]["type"] = "int8"; }, "unknown type"},
      {"row alignment 0", [](json& m) { m["outputs"][1]["row_alignment"] = 0; }, "row_alignment"},
      {"name used twice", [](json& m) { m["outputs"][1]["name"] = "idx"; }, "used twice"},
      {"output named like the input", [](json& m) { m["outputs"][1]["name"] = "x"; }, "used twice"},
      {"metadata not an object", [](json& m) { m["metadata"] = "classes: 3"; }, "\"metadata\" must be an object"},
      {"creator-defined not an object", [](json& m) { m["metadata"]["creator_defined"] = json::array(); },
       "\"creator_defined\" must be an object of strings"},
      {"creator-defined number", [](json& m) { m["metadata"]["creator_defined"]["norva.classes"] = 3; },
       "creator-defined metadata 'norva.classes' must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string package = copy_package(dir, "rec_ane_16.mlpackage", c.patch);
    std::string compiled, error;
    EXPECT_FALSE(compile_model(package, compiled, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  TempDir dir;
  const std::string package = copy_package(dir, "rec_ane_16.mlpackage");
  std::string compiled, error;
  ASSERT_TRUE(compile_model(package, compiled, error)) << error;
  // Compiling a valid package gives back the package path itself as the compiled model.
  EXPECT_EQ(compiled, package);
  // A truncated manifest, a missing manifest and a missing directory each get their own message.
  norva_test::write_text(package + "/manifest.json", "{\"format\": ");
  EXPECT_FALSE(compile_model(package, compiled, error));
  EXPECT_NE(error.find("manifest.json"), std::string::npos) << error;
  std::filesystem::remove(package + "/manifest.json");
  EXPECT_FALSE(compile_model(package, compiled, error));
  EXPECT_NE(error.find("no manifest.json"), std::string::npos) << error;
  EXPECT_FALSE(compile_model(dir.path() + "/nowhere.mlpackage", compiled, error));
  EXPECT_NE(error.find("no package directory"), std::string::npos) << error;
  const std::string unweighted = copy_package(dir, "rec_ane_16.mlpackage", {}, "unweighted.mlpackage");
  // The weights file is checked when compiling, not when loading.
  std::filesystem::remove(unweighted + "/weights.bin");
  EXPECT_FALSE(compile_model(unweighted, compiled, error));
  EXPECT_NE(error.find("weights.bin missing"), std::string::npos) << error;
  // A graph the builder refuses is refused when compiling, not at the first prediction.
  const std::string broken = copy_package(dir, "rec_ane_16.mlpackage", {}, "broken.mlpackage");
  json graph = norva_test::read_json(broken + "/graph.json");
  // Gather in place of the first node's op is enough to make the builder refuse the graph.
  graph["nodes"][0]["op"] = "Gather";
  norva_test::write_text(broken + "/graph.json", graph.dump());
  EXPECT_FALSE(compile_model(broken, compiled, error));
  EXPECT_NE(error.find("UNHANDLED op 'Gather'"), std::string::npos) << error;
}

// Compile or load failures are recorded as test failures, but the possibly null model is still
// returned, so callers ASSERT on it.
std::unique_ptr<Model> load(const std::string& package) {
  std::string compiled, error;
  EXPECT_TRUE(compile_model(package, compiled, error)) << error;
  auto model = Model::load(compiled, ComputeUnits::kCpuAndNeuralEngine, error);
  EXPECT_NE(model, nullptr) << error;
  return model;
}

// rows must hold batch × 3 × H × W floats; wrap refuses a vector shorter than the shape's
// contiguous strides reach.
MultiArray steps_input(std::vector<float>& rows, int batch) {
  const int64_t hw = kStepsH * kStepsW;
  MultiArray x;
  std::string error;
  EXPECT_TRUE(MultiArray::wrap(rows.data(), rows.size() * sizeof(float), ArrayType::kFloat32,
                               {batch, 3, kStepsH, kStepsW}, {3 * hw, hw, kStepsW, 1}, x, error))
      << error;
  return x;
}

TEST(AppleCoremlHost, RecognizerPackagePredictsIndexAndScorePerStep) {
  TempDir dir;
  // Scores stored as float16 in rows padded to 16 elements: the description says so and
  // the arrays carry the strides. The creator-defined metadata comes through as written.
  auto model = load(copy_package(dir, "rec_ane_16.mlpackage", [](nlohmann::json& m) {
    m["outputs"][1]["type"] = "float16";
    m["outputs"][1]["row_alignment"] = 16;
    m["metadata"]["creator_defined"]["author"] = "tests";
    m["metadata"]["version"] = "1.0";
  }));
  ASSERT_NE(model, nullptr);
  const ModelDescription& d = model->description();
  ASSERT_EQ(d.inputs.size(), 1u);
  EXPECT_EQ(d.inputs[0].name, "x");
  EXPECT_EQ(d.inputs[0].multi_array->shape, (std::vector<int64_t>{8, 3, 4, 16}));
  EXPECT_EQ(d.inputs[0].multi_array->enumerated_shapes.size(), 4u);
  ASSERT_EQ(d.outputs.size(), 2u);
  EXPECT_EQ(d.outputs[0].multi_array->type, ArrayType::kInt32);
  EXPECT_EQ(d.outputs[1].multi_array->type, ArrayType::kFloat16);
  EXPECT_EQ(model->compute_units(), ComputeUnits::kCpuAndNeuralEngine);
  // The added author entry joins the norva.classes entry already in the package; the top-level
  // version key does not show up among the creator-defined entries.
  EXPECT_EQ(d.creator_defined, (std::map<std::string, std::string>{{"author", "tests"}, {"norva.classes", "3"}}));

  auto rows = norva_test::steps_rows(4, 1, 2.0f);
  FeatureMap out;
  std::string error;
  ASSERT_TRUE(model->predict({{"x", steps_input(rows.input, 4)}}, out, error)) << error;
  const MultiArray& idx = out.at("idx");
  const MultiArray& score = out.at("score");
  EXPECT_EQ(idx.shape(), (std::vector<int64_t>{4, kSteps, 1}));
  // Each step's score starts a 16-element row, so step i sits at element i × 16, which is where
  // the loop reads it.
  EXPECT_EQ(score.strides(), (std::vector<int64_t>{kSteps * 16, 16, 1}));
  for (int i = 0; i < 4 * kSteps; ++i) {
    EXPECT_EQ(static_cast<const int32_t*>(idx.data())[i], rows.indices[i]);
    // Read as half and widened; the 1e-3 tolerance allows for float16 rounding.
    const float s = static_cast<float>(static_cast<const Eigen::half*>(score.data())[i * 16]);
    EXPECT_NEAR(s, rows.scores[i], 1e-3);
  }

  // Only the enumerated batch sizes, only float32.
  auto three = norva_test::steps_rows(3, 0);
  // Batch 3 is not among the enumerated shapes, so prediction is refused.
  EXPECT_FALSE(model->predict({{"x", steps_input(three.input, 3)}}, out, error));
  EXPECT_NE(error.find("not one the model accepts"), std::string::npos) << error;
  // The feature is looked up by name, so an input called "input" leaves 'x' missing.
  EXPECT_FALSE(model->predict({{"input", steps_input(rows.input, 4)}}, out, error));
  EXPECT_NE(error.find("input 'x' missing"), std::string::npos) << error;
  MultiArray half;
  std::vector<Eigen::half> halves(rows.input.size());
  const int64_t hw = kStepsH * kStepsW;
  // halves.size() × 2 bytes: two bytes per float16 element, enough for the shape, so prediction
  // refuses the type and not the memory.
  ASSERT_TRUE(MultiArray::wrap(halves.data(), halves.size() * 2, ArrayType::kFloat16, {4, 3, kStepsH, kStepsW},
                               {3 * hw, hw, kStepsW, 1}, half, error));
  EXPECT_FALSE(model->predict({{"x", half}}, out, error));
  EXPECT_NE(error.find("takes float32"), std::string::npos) << error;
}

// The same values in channels-last layout must give identical results, showing that prediction
// reads through the strides and not a fixed layout; scores are float32 here, so the tolerance is
// tight.
TEST(AppleCoremlHost, InputStridesAreHonoured) {
  TempDir dir;
  auto model = load(copy_package(dir, "rec_ane_16.mlpackage"));
  ASSERT_NE(model, nullptr);
  auto rows = norva_test::steps_rows(4, 2, 1.5f);
  // The same values laid out channels-last: strides [H W 3, 1, W 3, 3].
  std::vector<float> hwc(rows.input.size());
  for (int n = 0; n < 4; ++n)
    for (int c = 0; c < 3; ++c)
      for (int p = 0; p < kStepsH * kStepsW; ++p)
        hwc[(n * kStepsH * kStepsW + p) * 3 + c] = rows.input[(n * 3 + c) * kStepsH * kStepsW + p];
  MultiArray x;
  std::string error;
  ASSERT_TRUE(MultiArray::wrap(hwc.data(), hwc.size() * sizeof(float), ArrayType::kFloat32, {4, 3, kStepsH, kStepsW},
                               {kStepsH * kStepsW * 3, 1, kStepsW * 3, 3}, x, error))
      << error;
  FeatureMap out;
  ASSERT_TRUE(model->predict({{"x", x}}, out, error)) << error;
  for (int i = 0; i < 4 * kSteps; ++i) {
    EXPECT_EQ(static_cast<const int32_t*>(out.at("idx").data())[i], rows.indices[i]);
    EXPECT_NEAR(static_cast<const float*>(out.at("score").data())[i], rows.scores[i], 1e-6);
  }
}

TEST(AppleCoremlHost, HooksFailHoldAndCountPredictions) {
  TempDir dir;
  auto model = load(copy_package(dir, "rec_ane_16.mlpackage"));
  ASSERT_NE(model, nullptr);
  auto rows = norva_test::steps_rows(1, 0);
  const FeatureMap in = {{"x", steps_input(rows.input, 1)}};
  FeatureMap out;
  std::string error;
  const uint64_t before = testing::prediction_count();
  // The next two predictions fail with the given message; each call, failed or not, counts, so
  // three calls add 3.
  testing::fail_next_predictions(2, "injected");
  EXPECT_FALSE(model->predict(in, out, error));
  EXPECT_EQ(error, "injected");
  EXPECT_FALSE(model->predict(in, out, error));
  EXPECT_TRUE(model->predict(in, out, error)) << error;
  EXPECT_EQ(testing::prediction_count(), before + 3);

  // While held, a prediction blocks inside predict and is counted by held_predictions but not yet
  // by prediction_count.
  testing::hold_predictions(true);
  std::thread held([&] {
    FeatureMap mine;
    std::string e;
    EXPECT_TRUE(model->predict(in, mine, e)) << e;
  });
  while (testing::held_predictions() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(testing::prediction_count(), before + 3);  // waiting, not finished
  testing::hold_predictions(false);
  held.join();
  // Releasing the hold lets the waiting prediction finish: the held count drops to 0 and the total
  // rises by one.
  EXPECT_EQ(testing::held_predictions(), 0);
  EXPECT_EQ(testing::prediction_count(), before + 4);

  // Only the next prediction is delayed, and by at least 40 ms.
  testing::delay_next_prediction(40);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(model->predict(in, out, error));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
}

}  // namespace
}  // namespace norva_ocr::apple::platform
