/*
 * Checks, case by case, the helpers that decide how an ONNX Runtime session is set up: precision
 * class per provider name, the fp16 model path, the graph optimization level, CoreML options from
 * a flag text, the shared pool's thread count and intra-op spinning. Each helper takes its inputs
 * as arguments except intra_op_spinning, which reads ORT_SPIN itself, so that test sets the
 * variable through a scoped guard per case.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/ort_env.hpp"
#include "engine/ort_session_policy.hpp"
#include "support/scoped_env.hpp"

namespace norva_ocr::engine {
namespace {

TEST(ProviderPrecisionClass, ExactNamesOnly) {
  for (const char* name : {"cuda", "rocm", "dml", "migraphx"}) EXPECT_EQ(provider_precision_class(name), 3) << name;
  EXPECT_EQ(provider_precision_class("coreml"), 2);
  EXPECT_EQ(provider_precision_class("openvino"), 1);
  // Matching is exact and case-sensitive: "CUDA" and "cuda " with a trailing space both fall to 0,
  // like unknown names.
  for (const char* name : {"", "cpu", "CUDA", "xnnpack", "cuda "}) EXPECT_EQ(provider_precision_class(name), 0) << name;
}

TEST(Fp16SiblingPath, InsertsBeforeLastDotAnywhere) {
  EXPECT_EQ(detail::fp16_sibling_path("m/rec_v5.onnx"), "m/rec_v5.fp16.onnx");
  EXPECT_EQ(detail::fp16_sibling_path("det.onnx"), "det.fp16.onnx");
  // The dot searched is the last in the whole path, so a dotted directory takes the insert; a path
  // with no dot gives an empty string.
  EXPECT_EQ(detail::fp16_sibling_path("dir.v2/model"), "dir.fp16.v2/model");
  EXPECT_EQ(detail::fp16_sibling_path("models/det"), "");
}

TEST(GraphOptimizationLevel, RecognitionCapOpenVinoOff) {
  struct Case {
    const char* path;
    const char* provider;
    bool cap_disabled;
    GraphOptimizationLevel want;
  };
  // Only a file name starting with "rec_" is capped at EXTENDED, and only while the cap is not
  // disabled; "openvino" turns optimization off whatever the cap flag says.
  const Case cases[] = {
      {"m/rec_server.onnx", "", false, ORT_ENABLE_EXTENDED},
      {"rec_server.onnx", "cuda", false, ORT_ENABLE_EXTENDED},
      {"m/rec_server.onnx", "", true, ORT_ENABLE_ALL},
      {"m/det.onnx", "", false, ORT_ENABLE_ALL},
      {"rec/det.onnx", "", false, ORT_ENABLE_ALL},  // the directory name does not count
      {"m/ch_PP-OCRv4_rec_infer.onnx", "", false, ORT_ENABLE_ALL},
      {"m/rec_server.onnx", "openvino", false, ORT_DISABLE_ALL},
      {"m/det.onnx", "openvino", true, ORT_DISABLE_ALL},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::graph_optimization_level(c.path, c.provider, c.cap_disabled), c.want)
        << c.path << " " << c.provider << " " << c.cap_disabled;
}

TEST(CoremlFlags, BasePrefixesAndWholeTextOnly) {
  // Null, empty, partly numeric or negative text all fall back to 32 (0x20); "0x" reads hex and a
  // leading 0 reads octal, so "010" is 8.
  EXPECT_EQ(detail::parse_coreml_flags(nullptr), 32u);
  EXPECT_EQ(detail::parse_coreml_flags(""), 32u);
  EXPECT_EQ(detail::parse_coreml_flags("0x10"), 16u);
  EXPECT_EQ(detail::parse_coreml_flags("16"), 16u);
  EXPECT_EQ(detail::parse_coreml_flags("010"), 8u);
  EXPECT_EQ(detail::parse_coreml_flags("0"), 0u);
  EXPECT_EQ(detail::parse_coreml_flags("12abc"), 32u);
  EXPECT_EQ(detail::parse_coreml_flags("-1"), 32u);
  // 0x100000011 keeps only its low 32 bits, 0x11.
  EXPECT_EQ(detail::parse_coreml_flags("0x100000011"), 0x11u);  // truncated to 32 bits
}

TEST(CoremlFlags, MapToNamedOptions) {
  auto opts = detail::coreml_provider_options(0x20);
  EXPECT_EQ(opts.at("MLComputeUnits"), "CPUAndGPU");
  EXPECT_EQ(opts.at("ModelFormat"), "NeuralNetwork");
  EXPECT_EQ(opts.at("RequireStaticInputShapes"), "0");
  EXPECT_EQ(opts.at("EnableOnSubgraphs"), "0");
  opts = detail::coreml_provider_options(0x001 | 0x002 | 0x008 | 0x010);
  EXPECT_EQ(opts.at("MLComputeUnits"), "CPUOnly");
  EXPECT_EQ(opts.at("ModelFormat"), "MLProgram");
  EXPECT_EQ(opts.at("RequireStaticInputShapes"), "1");
  EXPECT_EQ(opts.at("EnableOnSubgraphs"), "1");
  EXPECT_EQ(detail::coreml_provider_options(0x004).at("MLComputeUnits"), "CPUAndNeuralEngine");
  // With no bits set the compute units are "ALL"; 0x20 alone gives "CPUAndGPU".
  EXPECT_EQ(detail::coreml_provider_options(0).at("MLComputeUnits"), "ALL");
}

TEST(GlobalPoolThreads, ClampsParsedValueElseTheUsableCores) {
  EXPECT_EQ(detail::global_pool_threads(8, nullptr), 8);
  EXPECT_EQ(detail::global_pool_threads(8, "0"), 1);
  EXPECT_EQ(detail::global_pool_threads(8, "-3"), 1);
  EXPECT_EQ(detail::global_pool_threads(8, "32"), 32);  // the bound: 4 per usable core
  EXPECT_EQ(detail::global_pool_threads(8, "33"), 32);
  EXPECT_EQ(detail::global_pool_threads(8, "99999"), 32);
  // One usable core bounds any count at 4, even INT_MAX.
  EXPECT_EQ(detail::global_pool_threads(1, "2147483647"), 4);
  EXPECT_EQ(detail::global_pool_threads(8, "99999999999999999999"), 32);
  // Text with trailing junk is rejected whole, leaving the usable cores, 8.
  EXPECT_EQ(detail::global_pool_threads(8, "8x"), 8);
  EXPECT_EQ(detail::global_pool_threads(8, "3"), 3);
  EXPECT_EQ(detail::global_pool_threads(0, nullptr), 1);  // unknown hardware concurrency
}

TEST(PoolThreadsSpin, UnlessExactlyZero) {
  struct Case {
    const char* value;
    bool spin;
  } cases[] = {{nullptr, true}, {"", true}, {"0", false}, {"1", true}, {"no", true}, {"0 ", true}, {"00", true}};
  for (const Case& c : cases) {
    const norva_test::ScopedEnv spin("ORT_SPIN", c.value);  // read on each call
    EXPECT_EQ(intra_op_spinning(), c.spin) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace norva_ocr::engine
