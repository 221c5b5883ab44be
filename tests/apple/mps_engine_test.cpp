/*
 * Tests MpsEngine, which loads an exported graph (graph.json and weights.bin, written here by test
 * helpers as the map y = 2x + 1) and runs it on the Metal queue. Graphs compile lazily, one per
 * batch size, and are cached; a precision change or any argmax switch drops the cache. run binds
 * only registered Metal buffers at offset 0 with fitting shapes, and otherwise logs why and
 * encodes nothing; an argmax head swaps the output for index and maximum tensors. load_shared
 * makes an engine with the same weights at another input size, and encoded work keeps its weights
 * and buffers alive after the engine and tensors are gone.
 */
#include "apple/mps_engine.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "apple/apple_test_util.hpp"
#include "apple/device/buffer_registry.hpp"
#include "apple/platform/host_command_buffer.hpp"
#include "apple/queue/metal_device_queue.hpp"
#include "apple/tiny_exports.hpp"
#include "support/child.hpp"

namespace norva_ocr::apple {
namespace {

using backend::DeviceTensor;
using test::as;
using test::device_alloc;

// Substring test used for the logged lines.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Empty name; dtype 0 by default, while 3 is used below for the int32 argmax index output; kind
// defaults to shared Metal memory.
DeviceTensor tensor(void* data, std::vector<int64_t> shape, int32_t dtype = 0,
                    backend::DeviceKind kind = backend::kAppleShared) {
  return DeviceTensor{"", data, kind, dtype, 0, std::move(shape)};
}

// Product of the dimensions, so {4, 3, 2, 4} gives 96 and an empty shape gives 1.
int64_t count_of(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

class AppleMpsEngine : public ::testing::Test {
 protected:
  test::ScratchDir dir{"mps_engine"};
  MetalDeviceQueue queue;
  // Passed to every run; their contents are never inspected here.
  std::vector<backend::OutputLease> leases;

  // Runs the engine on `input` (copied into device memory) and returns the float output.
  std::vector<float> run_affine(MpsEngine& engine, const std::vector<float>& input, std::vector<int64_t> shape) {
    backend::DeviceBuffer in = device_alloc(input.size() * sizeof(float));
    backend::DeviceBuffer out = device_alloc(input.size() * sizeof(float));
    std::copy(input.begin(), input.end(), as<float>(in));
    // The mark is taken before the run, so sync_ok looks only at failures that come after it.
    const uint64_t mark = queue.failure_count();
    EXPECT_TRUE(engine.run({tensor(in.data, shape)}, {tensor(out.data, shape)}, leases, queue));
    EXPECT_TRUE(queue.sync_ok(mark));
    return std::vector<float>(as<float>(out), as<float>(out) + input.size());
  }
};

std::vector<float> ramp(size_t n) {
  std::vector<float> v(n);
  // For example 0 gives -3 and 12 gives 0, so the inputs cover negatives, zero and positives.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * 0.25f - 3.0f;
  return v;
}

TEST_F(AppleMpsEngine, RunsTheGraphOnTheQueueWithOneCompiledGraphPerBatchSize) {
  test::write_affine_export(dir.sub("affine"), {1, 3, 2, 4});
  MpsEngine engine;
  ASSERT_TRUE(engine.load(dir.sub("affine")));
  EXPECT_EQ(engine.input_names(), std::vector<std::string>{"x"});
  EXPECT_EQ(engine.output_names(), std::vector<std::string>{"y"});
  // Compiling waits for the first prepare or run.
  EXPECT_EQ(engine.compiled_graph_count(), 0u);  // load builds nothing

  // Batch 4 comes twice, so the second time must reuse the cached graph.
  for (int batch : {4, 8, 4}) {
    SCOPED_TRACE(batch);
    const std::vector<int64_t> shape = {batch, 3, 2, 4};
    const std::vector<float> input = ramp(static_cast<size_t>(count_of(shape)));
    const std::vector<float> out = run_affine(engine, input, shape);
    // Exact equality holds because 2x + 1 on quarter steps is exact in float.
    for (size_t i = 0; i < input.size(); ++i) ASSERT_EQ(out[i], input[i] * 2.0f + 1.0f) << i;
  }
  EXPECT_EQ(engine.compiled_graph_count(), 2u);  // the second batch of 4 compiled nothing
  // Dimensions 1 and 2 of the {batch, 3, 2, 4} output.
  EXPECT_EQ(engine.output_dim1(), 3);
  EXPECT_EQ(engine.output_dim2(), 2);
}

TEST_F(AppleMpsEngine, ArgmaxHeadReturnsIndexAndMaximumAlongItsAxis) {
  test::write_affine_export(dir.sub("scores"), {1, 2, 5});
  MpsEngine engine;
  ASSERT_TRUE(engine.load(dir.sub("scores")));
  // Axis 2 of the {batch, 2, 5} output holds each row's five scores.
  engine.enable_argmax_head(true, 2);
  EXPECT_EQ(engine.output_names(), (std::vector<std::string>{"__argmax_idx", "__argmax_max"}));
  // Row r peaks at column (r + 1) % 5 with the value r + 10 before the affine map.
  const std::vector<int64_t> shape = {3, 2, 5};
  backend::DeviceBuffer in = device_alloc(30 * sizeof(float));
  // Six rows of five; for example row 0 peaks at column 1 with 10 and row 4 at column 0 with 14.
  for (int r = 0; r < 6; ++r) as<float>(in)[r * 5 + (r + 1) % 5] = static_cast<float>(r + 10);
  backend::DeviceBuffer idx = device_alloc(6 * sizeof(int32_t));
  backend::DeviceBuffer max = device_alloc(6 * sizeof(float));
  // The index output has dtype 3, and both outputs keep the reduced axis at size 1.
  ASSERT_TRUE(engine.run({tensor(in.data, shape)}, {tensor(idx.data, {3, 2, 1}, 3), tensor(max.data, {3, 2, 1})},
                         leases, queue));
  ASSERT_TRUE(queue.sync_ok(0));
  for (int r = 0; r < 6; ++r) {
    EXPECT_EQ(as<int32_t>(idx)[r], (r + 1) % 5) << r;
    // The maximum is reported after the map, so row 0 gives 10 * 2 + 1 = 21.
    EXPECT_EQ(as<float>(max)[r], static_cast<float>(r + 10) * 2.0f + 1.0f) << r;
  }

  const std::string log = norva_test::capture_stderr([&] {
    // Only one output is given where the head needs two.
    EXPECT_FALSE(engine.run({tensor(in.data, shape)}, {tensor(idx.data, {3, 2, 1}, 3)}, leases, queue));
  });
  EXPECT_TRUE(contains(log, "[apple] argmax head needs 2 output buffers")) << log;
}

// Every refusal returns false with its line and encodes nothing: the output keeps its bytes.
TEST_F(AppleMpsEngine, RefusedRunsSayWhyAndEncodeNothing) {
  test::write_affine_export(dir.sub("affine"), {1, 4});
  MpsEngine engine;
  ASSERT_TRUE(engine.load(dir.sub("affine")));
  backend::DeviceBuffer in = device_alloc(512 + 16);
  backend::DeviceBuffer out = device_alloc(16);
  backend::DeviceBuffer small = device_alloc(8);
  std::vector<float> host(4, 1.0f);
  // 256 bytes into the 528-byte input buffer.
  auto* at256 = as<uint8_t>(in) + 256;
  // Four bytes into out, with shape {1, 3} so the 12 bytes would still fit in the 16.
  auto* out_at4 = as<uint8_t>(out) + 4;
  struct Case {
    const char* name;
    DeviceTensor input;
    DeviceTensor output;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"host memory", tensor(host.data(), {1, 4}, 0, backend::kHost), tensor(out.data, {1, 4}),
       "[apple] MpsEngine::run input must be Metal-resident"},
      {"unregistered", tensor(host.data(), {1, 4}), tensor(out.data, {1, 4}),
       "[apple] input not a registered Metal buffer"},
      {"offset 256", tensor(at256, {1, 4}), tensor(out.data, {1, 4}),
       "input at offset 256 inside its MTLBuffer; MPSGraphTensorData cannot bind a sub-range"},
      {"input shape", tensor(in.data, {1, 5}), tensor(out.data, {1, 4}), "input shape [1,5] does not fit the graph's [1,4]"},
      {"output offset", tensor(in.data, {1, 4}), tensor(out_at4, {1, 3}), "output 0 at offset 4"},
      {"output unregistered", tensor(in.data, {1, 4}), tensor(host.data(), {1, 4}),
       "output 0 is not a registered Metal buffer"},
      {"output shape", tensor(in.data, {1, 4}), tensor(out.data, {1, 2}), "output 0 shape [1,2] does not match"},
      {"output too small", tensor(in.data, {1, 4}), tensor(small.data, {1, 4}), "output 0 buffer is smaller"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A -7 sentinel shows that a refused run wrote nothing.
    std::fill_n(as<float>(out), 4, -7.0f);
    const std::string log = norva_test::capture_stderr(
        [&] { EXPECT_FALSE(engine.run({c.input}, {c.output}, leases, queue)); });
    EXPECT_TRUE(contains(log, c.message)) << log;
    // Waits so any work that was encoded would have run before the sentinel is checked.
    queue.synchronize();
    EXPECT_EQ(as<float>(out)[0], -7.0f);
  }
  const std::string log = norva_test::capture_stderr([&] { EXPECT_FALSE(engine.run({tensor(in.data, {1, 4})}, {}, leases, queue)); });
  EXPECT_TRUE(contains(log, "[apple] run needs 1 output buffer")) << log;
  // No inputs at all, then an input with an empty shape: both refused.
  EXPECT_FALSE(engine.run({}, {tensor(out.data, {1, 4})}, leases, queue));
  EXPECT_FALSE(engine.run({tensor(in.data, {})}, {tensor(out.data, {1, 4})}, leases, queue));
}

TEST_F(AppleMpsEngine, PrecisionChangesAndEveryArgmaxSwitchDropTheCompiledGraphs) {
  test::write_affine_export(dir.sub("affine"), {1, 3, 2, 4});
  MpsEngine engine;
  // prepare fails while nothing is loaded.
  EXPECT_FALSE(engine.prepare(1));  // nothing loaded
  ASSERT_TRUE(engine.load(dir.sub("affine")));
  ASSERT_TRUE(engine.prepare(1));
  // fp16 is already off, so the one compiled graph stays.
  engine.set_fp16(false);  // no change
  EXPECT_EQ(engine.compiled_graph_count(), 1u);
  engine.set_fp16(true);
  EXPECT_EQ(engine.compiled_graph_count(), 0u);
  ASSERT_TRUE(engine.prepare(1));
  engine.set_fp16(true);
  EXPECT_EQ(engine.compiled_graph_count(), 1u);
  // Run twice: enabling the head while it is already on still drops the graphs.
  for (int i = 0; i < 2; ++i) {
    engine.enable_argmax_head(true, 2);
    EXPECT_EQ(engine.compiled_graph_count(), 0u);
    ASSERT_TRUE(engine.prepare(1));
  }
  engine.enable_argmax_head(false, 2);
  // Disabling the head restores the graph's own output name.
  EXPECT_EQ(engine.output_names(), std::vector<std::string>{"y"});
}

TEST_F(AppleMpsEngine, HalfPrecisionRoundsLikeTheDevice) {
  test::write_affine_export(dir.sub("affine"), {1, 4});
  MpsEngine engine;
  ASSERT_TRUE(engine.load(dir.sub("affine")));
  engine.set_fp16(true);
  // 1000.1 is not a half: it rounds to 1000 before the affine map.
  const std::vector<float> out = run_affine(engine, {1000.1f, 0.5f, -2.0f, 3.0f}, {1, 4});
  EXPECT_EQ(out, (std::vector<float>{2001.0f, 2.0f, -3.0f, 7.0f}));
}

TEST_F(AppleMpsEngine, SharedEngineRunsTheSameWeightsAtAnotherSize) {
  test::write_affine_export(dir.sub("affine"), {1, 3, 2, 4});
  MpsEngine base;
  ASSERT_TRUE(base.load(dir.sub("affine")));
  base.enable_argmax_head(true, 1);
  base.set_fp16(true);
  ASSERT_TRUE(base.prepare(1));

  MpsEngine shared;
  // A temporary engine with nothing loaded cannot be shared.
  EXPECT_FALSE(shared.load_shared(MpsEngine(), 8, 8));  // nothing loaded
  // A zero height and then a negative width are refused.
  EXPECT_FALSE(shared.load_shared(base, 0, 8));
  EXPECT_FALSE(shared.load_shared(base, 8, -1));
  ASSERT_TRUE(shared.load_shared(base, 6, 10));
  // Channels come from base, height and width from the call; base keeps its own size.
  EXPECT_EQ(shared.input_chw(), (std::vector<int>{3, 6, 10}));
  EXPECT_EQ(base.input_chw(), (std::vector<int>{3, 2, 4}));
  // Base has the argmax head on, and the shared engine lists the same outputs.
  EXPECT_EQ(shared.output_names(), base.output_names());
  EXPECT_EQ(shared.compiled_graph_count(), 0u);
  // Switched off on the shared engine so the plain affine output is compared.
  shared.enable_argmax_head(false, 2);
  shared.set_fp16(false);
  const std::vector<int64_t> shape = {1, 3, 6, 10};
  const std::vector<float> input = ramp(180);
  const std::vector<float> out = run_affine(shared, input, shape);
  for (size_t i = 0; i < input.size(); ++i) ASSERT_EQ(out[i], input[i] * 2.0f + 1.0f) << i;

  // A view of itself at yet another size.
  ASSERT_TRUE(shared.load_shared(shared, 2, 2));
  EXPECT_EQ(shared.input_chw(), (std::vector<int>{3, 2, 2}));

  test::write_affine_export(dir.sub("rank3"), {1, 3, 4});
  MpsEngine rank3;
  ASSERT_TRUE(rank3.load(dir.sub("rank3")));
  // A rank-3 input has no C, H, W, so the list is empty and load_shared refuses it.
  EXPECT_TRUE(rank3.input_chw().empty());
  EXPECT_FALSE(shared.load_shared(rank3, 4, 4));
}

TEST_F(AppleMpsEngine, InputChwAndCapabilities) {
  test::write_affine_export(dir.sub("rec"), {1, 3, 48, 320});
  MpsEngine engine;
  EXPECT_TRUE(engine.input_chw().empty());
  ASSERT_TRUE(engine.load(dir.sub("rec")));
  EXPECT_EQ(engine.input_chw(), (std::vector<int>{3, 48, 320}));
  // A height an int cannot hold is no size at all, never its low 32 bits; the shape itself
  // is kept whole.
  const std::vector<int64_t> tall = {1, 3, (int64_t{1} << 32) + 48, 320};
  test::write_affine_export(dir.sub("tall"), tall);
  MpsEngine tall_engine;
  ASSERT_TRUE(tall_engine.load(dir.sub("tall")));
  EXPECT_TRUE(tall_engine.input_chw().empty());
  EXPECT_EQ(tall_engine.input_shape(), tall);
  const backend::EngineCaps caps = engine.caps();
  EXPECT_EQ(caps.kind, backend::kAppleShared);
  // Only the first two capability flags are set.
  EXPECT_TRUE(caps.flags[0] && caps.flags[1] && !caps.flags[2]);
  // The two dtypes used in this file: 0 for float tensors and 3 for the index output.
  EXPECT_EQ(caps.dtypes, (std::set<int32_t>{0, 3}));
}

TEST_F(AppleMpsEngine, LoadFailuresAreLoggedAndKeepTheGraphHeldBefore) {
  test::write_affine_export(dir.sub("good"), {1, 4});
  MpsEngine engine;
  ASSERT_TRUE(engine.load(dir.sub("good")));
  std::string log = norva_test::capture_stderr([&] { EXPECT_FALSE(engine.load(dir.sub("absent"))); });
  EXPECT_TRUE(contains(log, "[apple] MpsEngine::load missing graph.json/weights.bin in " + dir.sub("absent"))) << log;

  test::fs::create_directories(dir.sub("bad"));
  // A JSON array at the top level, where an object is required.
  std::ofstream(dir.sub("bad") + "/graph.json") << "[1, 2]";
  std::ofstream(dir.sub("bad") + "/weights.bin") << "";
  log = norva_test::capture_stderr([&] { EXPECT_FALSE(engine.load(dir.sub("bad"))); });
  EXPECT_TRUE(contains(log, "[apple] graph.json parse failed: graph.json: the top level must be an object")) << log;

  // Both failed loads left the first graph in place: 1, 2, 3, 4 map to 3, 5, 7, 9.
  const std::vector<float> out = run_affine(engine, {1, 2, 3, 4}, {1, 4});
  EXPECT_EQ(out, (std::vector<float>{3, 5, 7, 9}));
}

TEST_F(AppleMpsEngine, BuildFailureIsLoggedCachesNothingAndIsTriedAgain) {
  // The build fails because tensor 'nowhere' cannot be found, as the log line below shows.
  test::ExportBuilder({1, 4}, "nowhere").node("Relu", {"x"}, "y").write(dir.sub("broken"));
  MpsEngine engine;
  ASSERT_TRUE(engine.load(dir.sub("broken")));
  // Twice, to show a failed build is not cached: each prepare tries again and logs again.
  for (int i = 0; i < 2; ++i) {
    const std::string log = norva_test::capture_stderr([&] { EXPECT_FALSE(engine.prepare(3)); });
    EXPECT_TRUE(contains(log, "[apple] MpsEngine: rec graph build failed at batch 3: MISSING tensor 'nowhere'")) << log;
    EXPECT_EQ(engine.compiled_graph_count(), 0u);
  }
  // An argmax axis the output does not have fails the same way.
  test::write_affine_export(dir.sub("affine"), {1, 4});
  ASSERT_TRUE(engine.load(dir.sub("affine")));
  // Axis 5 does not exist in the rank-2 output.
  engine.enable_argmax_head(true, 5);
  const std::string log = norva_test::capture_stderr([&] { EXPECT_FALSE(engine.prepare(1)); });
  EXPECT_TRUE(contains(log, "rec graph build failed at batch 1")) << log;
}

// The encoded run holds the weights and the buffers it binds, as the device keeps a command
// buffer's resources: the engine and the tensors may go before the work runs.
TEST_F(AppleMpsEngine, EncodedRunOutlivesTheEngineAndTheCallersTensors) {
  test::write_affine_export(dir.sub("affine"), {1, 4});
  std::vector<float> seen;
  {
    // The wait comes only after this scope closes, so the engine and the buffers are gone before
    // the work is awaited.
    BatchScope batch(queue);
    auto engine = std::make_unique<MpsEngine>();
    ASSERT_TRUE(engine->load(dir.sub("affine")));
    backend::DeviceBuffer in = device_alloc(16);
    backend::DeviceBuffer out = device_alloc(16);
    std::fill_n(as<float>(in), 4, 5.0f);
    ASSERT_TRUE(engine->run({tensor(in.data, {1, 4})}, {tensor(out.data, {1, 4})}, leases, queue));
    // Takes its own reference to the output buffer so the host work can still read it after out is
    // reset.
    platform::BufferRef kept = resolve_buffer(out.data, nullptr);
    engine.reset();
    in.reset();
    out.reset();
    // Encoded after the run on the same queue, so it reads the graph's result: 5 * 2 + 1 = 11.
    platform::encode_host_work(*queue.acquire_cb(), [kept, &seen](std::string&) {
      const auto* p = static_cast<const float*>(kept->contents());
      seen.assign(p, p + 4);
      return true;
    });
  }
  ASSERT_TRUE(queue.sync_ok(0));
  EXPECT_EQ(seen, (std::vector<float>(4, 11.0f)));
}

TEST_F(AppleMpsEngine, FailedGraphRunFailsItsCommandBuffer) {
  test::write_affine_export(dir.sub("affine"), {1, 4});
  MpsEngine engine;
  ASSERT_TRUE(engine.load(dir.sub("affine")));
  backend::DeviceBuffer in = device_alloc(16), out = device_alloc(16);
  const uint64_t mark = queue.failure_count();
  // The run's command buffer is the one that fails; run still returns true because encoding
  // succeeded, and the failure shows up at the wait.
  queue.command_queue().fail_next_command_buffer("device fault");
  // The queue's worker may report the failure before the wait starts, so the run is captured too.
  const std::string log = norva_test::capture_stderr([&] {
    EXPECT_TRUE(engine.run({tensor(in.data, {1, 4})}, {tensor(out.data, {1, 4})}, leases, queue));
    EXPECT_FALSE(queue.sync_ok(mark));
  });
  EXPECT_TRUE(contains(log, "COMMAND BUFFER FAILED")) << log;
}

}  // namespace
}  // namespace norva_ocr::apple
