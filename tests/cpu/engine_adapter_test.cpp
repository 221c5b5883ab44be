/*
 * Covers the CPU engine adapter: the runs it refuses, and how a successful run hands back its
 * output as a lease held in the adapter's own memory.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cpu/cpu_backend.hpp"
#include "cpu/engine_adapter.hpp"
#include "cpu/host_device.hpp"
#include "support/paths.hpp"

namespace norva_ocr::cpu {
namespace {

// Builds a tensor named "input" whose data points at the caller's float buffer.
backend::DeviceTensor float_input(float* data, std::vector<int64_t> shape) {
  backend::DeviceTensor t;
  t.name = "input";
  t.data = data;
  t.shape = std::move(shape);
  return t;
}

TEST(CpuEngineAdapter, RefusesToRunWithoutEngineOrInputData) {
  CpuEngineAdapter a;
  HostDeviceQueue q;
  std::vector<backend::OutputLease> leases(1);
  leases[0].name = "kept";
  float x[4] = {1, 2, 3, 4};
  // Runs are refused when no model is loaded, when there are no inputs, and when an input has a
  // null data pointer. None of these refusals may touch the caller's leases.
  EXPECT_FALSE(a.run({float_input(x, {1, 1, 2, 2})}, {}, leases, q));  // nothing loaded

  ASSERT_TRUE(a.load(norva_test::test_model("identity_float.onnx")));
  EXPECT_FALSE(a.run({}, {}, leases, q));
  EXPECT_FALSE(a.run({float_input(nullptr, {1, 1, 2, 2})}, {}, leases, q));
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0].name, "kept");  // untouched by the refused runs
}

TEST(CpuEngineAdapter, LendsTheFirstOutputUntilTheNextRun) {
  auto engine = CpuBackend().make_engine();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->input_names(), std::vector<std::string>{"input"});
  EXPECT_EQ(engine->output_names(), std::vector<std::string>{"output"});
  backend::EngineCaps caps = engine->caps();
  EXPECT_EQ(caps.kind, backend::kHost);
  // Of the first eight flags only index 3 is set, and the only dtype listed is 0.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(caps.flags[i], i == 3) << i;
  EXPECT_EQ(caps.dtypes, std::set<int32_t>{0});

  ASSERT_TRUE(engine->load(norva_test::test_model("identity_float.onnx")));
  HostDeviceQueue q;
  float x[6] = {1, 2, 3, 4, 5, 6};
  float ignored[1] = {9};
  std::vector<backend::OutputLease> leases;
  // The second input is extra and is ignored. The leases vector, empty on entry, gets exactly one
  // entry for the model's single output, and the input's shape passes through to it.
  ASSERT_TRUE(engine->run({float_input(x, {1, 2, 1, 3}), float_input(ignored, {1})}, {}, leases, q));
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0].name, "output");
  EXPECT_EQ(leases[0].reserved, 0u);
  EXPECT_EQ(leases[0].shape, (std::vector<int64_t>{1, 2, 1, 3}));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(leases[0].data[i], x[i]);
  EXPECT_NE(leases[0].data, x);  // held by the adapter, not the caller's memory
}

TEST(CpuEngineAdapter, LoadFailsOnAFileThatIsNotAModel) {
  CpuEngineAdapter a;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(a.load(norva_test::test_model("garbage.onnx")));
  testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace norva_ocr::cpu
