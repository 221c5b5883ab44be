// The host graph's own contract: the argmax head's reductions, shape checks while building,
// runs encoded on command buffers over device buffers (binding checks before anything is
// encoded, offsets, order on the queue, lifetime), memory reuse across a graph, and
// concurrent runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "apple/platform/graph.hpp"
#include "apple/platform/graph_on_queue.hpp"
#include "support/child.hpp"

namespace norva_ocr::apple::platform {
namespace {

using norva_test::Bound;

Bound bind(std::vector<float>& v, const std::vector<int64_t>& shape, DataType type = DataType::kFloat32) {
  return {&v, shape, type};
}

class HostGraph : public testing::Test {
 protected:
  std::string run(const Executable& exe, const std::vector<Bound>& feeds, const std::vector<Bound>& results) {
    return norva_test::run_on_queue(*queue, exe, feeds, results);
  }

  Device& device = *system_default_device();
  CommandQueueRef queue = CommandQueue::create(device);
};

TEST_F(HostGraph, ArgmaxAndMaximumAlongAnAxisKeepTheAxis) {
  Graph g;
  const Tensor x = g.placeholder({2, 3, 4}, DataType::kFloat32, "x");
  const Tensor idx = g.argmax(x, 2);
  const Tensor max = g.reduce_max(x, -1);
  EXPECT_EQ(idx.dtype(), DataType::kInt32);
  EXPECT_EQ(idx.shape(), (std::vector<int64_t>{2, 3, 1}));
  const Executable exe = g.compile({{x, {2, 3, 4}}}, {idx, max});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> in = {0, 5, 5, 1,    // a tie: the first maximum wins
                           nan, 2, 3, 1,  // NaN never wins over a number
                           -4, -3, -2, -1, 9, 0, 0, 0, 1, 2, 3, 4, nan, nan, nan, nan};
  std::vector<float> indices(6), values(6);
  ASSERT_EQ(run(exe, {bind(in, {2, 3, 4})}, {bind(indices, {2, 3, 1}, DataType::kInt32), bind(values, {2, 3, 1})}), "");
  std::vector<int32_t> got(6);
  std::memcpy(got.data(), indices.data(), sizeof(float) * 6);
  EXPECT_EQ(got, (std::vector<int32_t>{1, 2, 3, 0, 3, 0}));
  EXPECT_EQ(values[0], 5.0f);
  EXPECT_EQ(values[1], 3.0f);
  EXPECT_TRUE(std::isnan(values[5]));
}

TEST_F(HostGraph, ShapeErrorsSurfaceWhileBuilding) {
  Graph g;
  const Tensor x = g.placeholder({1, 4, 5, 5}, DataType::kFloat32, "x");
  const Tensor w = g.placeholder({3, 3, 3, 3}, DataType::kFloat32, "w");
  const Tensor h = g.cast(x, DataType::kFloat16);
  const auto message = [](auto fn) {
    try {
      fn();
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { g.conv2d(x, w, {}); }), "graph: conv2d: 1 groups do not fit input [1,4,5,5] and weights [3,3,3,3]");
  EXPECT_EQ(message([&] { g.add(x, g.placeholder({3, 1, 1}, DataType::kFloat32, "c")); }),
            "graph: add: shapes [1,4,5,5] and [3,1,1] do not broadcast");
  EXPECT_EQ(message([&] { g.add(x, h); }), "graph: add: operand types differ (float32 and float16)");
  EXPECT_EQ(message([&] { g.reshape(x, {7, -1}); }), "graph: reshape: negative dimension in [7,-1]");
  EXPECT_EQ(message([&] { g.slice(x, 2, 3, 4); }), "graph: slice: [3, +4) outside axis 2 of [1,4,5,5]");
  EXPECT_EQ(message([&] { g.softmax(x, 4); }), "graph: softmax: axis 4 out of range for rank 4");
  EXPECT_EQ(message([&] { g.max_pool2d(x, {3, 3, 0, 1, 0, 0, 0, 0}); }),
            "graph: max_pool2d: kernel, stride and dilation must be positive and pads not negative, each at most "
            "268435456");
  Graph other;
  const Tensor foreign = other.placeholder({1}, DataType::kFloat32, "f");
  EXPECT_EQ(message([&] { g.relu(foreign); }), "graph: relu: operand is not a tensor of this graph");
  EXPECT_EQ(message([&] { g.compile({{x, {2, 4, 5, 5}}}, {g.relu(x)}); }),
            "graph: feed 'x' shaped [2,4,5,5] for a placeholder of [1,4,5,5]");
  EXPECT_EQ(message([&] { g.compile({}, {g.relu(x)}); }), "graph: placeholder 'x' is needed but not fed");
}

// Window values are held to the tensor limit before any shape arithmetic, so that neither
// the shapes nor the kernels' index products can overflow (UBSan runs these in CI).
TEST_F(HostGraph, WindowValuesBeyondTheTensorLimitAreRefusedWhileBuilding) {
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  constexpr int64_t k2p62 = int64_t{1} << 62;
  const std::string window = ": kernel, stride and dilation must be positive and pads not negative, each at most 268435456";
  Graph g;
  const Tensor x = g.placeholder({1, 1, 3, 3}, DataType::kFloat32, "x");
  const Tensor w12 = g.placeholder({1, 1, 1, 2}, DataType::kFloat32, "w12");
  const Tensor w31 = g.placeholder({1, 1, 3, 1}, DataType::kFloat32, "w31");
  const Tensor w11 = g.placeholder({1, 1, 1, 1}, DataType::kFloat32, "w11");
  const Tensor x4 = g.placeholder({1, 4, 3, 3}, DataType::kFloat32, "x4");
  const Tensor wt = g.placeholder({4, 1, 2, 2}, DataType::kFloat32, "wt");
  Conv2dDesc far_stride;  // one output column, whose padded taps reach past int64
  far_stride.stride_x = kHuge;
  far_stride.pad_left = far_stride.pad_right = 2;
  Conv2dDesc far_dilation;
  far_dilation.dilation_y = k2p62;
  Conv2dDesc many_groups;
  many_groups.groups = k2p62;
  Conv2dDesc transposed;
  transposed.stride_y = kHuge;
  const Pool2dDesc far_pads{k2p62, 1, 1, 1, k2p62 - 1, 0, k2p62 - 1, 0};
  const struct {
    const char* what;
    std::function<void()> add;
    std::string message;
  } cases[] = {
      {"stride", [&] { g.conv2d(x, w12, far_stride); }, "graph: conv2d" + window},
      {"dilation", [&] { g.conv2d(x, w31, far_dilation); }, "graph: conv2d" + window},
      {"groups", [&] { g.conv2d(x, w11, many_groups); },
       "graph: conv2d: 4611686018427387904 groups do not fit input [1,1,3,3] and weights [1,1,1,1]"},
      {"transposed stride", [&] { g.conv_transpose2d(x4, wt, {1, 4, 4, 4}, transposed); },
       "graph: conv_transpose2d" + window},
      {"pads", [&] { g.max_pool2d(x, far_pads); }, "graph: max_pool2d" + window},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.add();
      ADD_FAILURE() << "built";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(HostGraph, BindingsAreCheckedWhenEncodedAndNothingIsEncodedWhenOneDoesNotFit) {
  Graph g;
  const Tensor x = g.placeholder({2, 3}, DataType::kFloat32, "x");
  const Executable exe = g.compile({{x, {2, 3}}}, {g.relu(x)});
  const BufferRef in = Buffer::create(device, 24), out = Buffer::create(device, 24);
  const BufferRef small = Buffer::create(device, 20), wide = Buffer::create(device, 64);
  const struct {
    std::vector<TensorData> feeds, results;
    std::string error;
  } cases[] = {
      {{{in, 0, {3, 2}}}, {{out, 0, {2, 3}}}, "feed 0 shaped [3,2], compiled for [2,3]"},
      {{{in, 0, {2, 3}}}, {{small, 0, {2, 3}}}, "result 0 holds 20 bytes, needs 24"},
      // Tensor data binds whole buffers, as the device's does: any offset is refused, also
      // one that leaves room for the tensor.
      {{{wide, 4, {2, 3}}}, {{out, 0, {2, 3}}}, "feed 0 at offset 4: tensor data binds a whole buffer, offset 0"},
      {{{in, 0, {2, 3}}}, {{out, 25, {2, 3}}}, "result 0 at offset 25: tensor data binds a whole buffer, offset 0"},
      {{{in, 0, {2, 3}}}, {{out, 0, {2, 3}, DataType::kInt32}}, "result 0 is int32, compiled for float32"},
      {{{in, 0, {2, 3}, DataType::kFloat16}}, {{out, 0, {2, 3}}},
       "feed 0 is float16: the host graph binds float32 and int32 tensors only"},
      {{{in, 0, {2, 3}}}, {}, "graph: 1 feeds and 0 results bound, compiled for 1 and 1"},
      {{{nullptr, 0, {2, 3}}}, {{out, 0, {2, 3}}}, "feed 0 has no memory"},
  };
  std::fill_n(static_cast<float*>(out->contents()), 6, -7.0f);
  for (const auto& c : cases) {
    CommandBufferRef cb = queue->command_buffer();
    try {
      exe.encode(*cb, c.feeds, c.results);
      ADD_FAILURE() << "encoded: " << c.error;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    cb->commit();
    ASSERT_TRUE(cb->wait_until_completed(60000));
    EXPECT_EQ(cb->status(), CommandBufferStatus::kCompleted) << cb->error();
  }
  EXPECT_EQ(std::vector<float>(static_cast<float*>(out->contents()), static_cast<float*>(out->contents()) + 6),
            std::vector<float>(6, -7.0f));  // nothing was written
  CommandBufferRef cb = queue->command_buffer();
  EXPECT_THROW(Executable().encode(*cb, {}, {}), std::invalid_argument);
  cb->commit();
  EXPECT_THROW(exe.encode(*cb, {{in, 0, {2, 3}}}, {{out, 0, {2, 3}}}), std::logic_error);
}

// As the device does: the run reads and writes the buffers when the command buffer runs
// (after a wait encoded before it), and holds the executable, the storage of its constants
// and the buffers until then, whatever the caller dropped.
TEST_F(HostGraph, EncodedRunHappensOnTheQueueAndHoldsWhatItUses) {
  auto weights = std::make_shared<std::vector<float>>(std::vector<float>{2.0f, 3.0f});
  const std::weak_ptr<std::vector<float>> weights_alive = weights;
  BufferRef in = Buffer::create(device, 8), out = Buffer::create(device, 12);
  const std::weak_ptr<Buffer> in_alive = in;
  auto* in_floats = static_cast<float*>(in->contents());
  auto* out_floats = static_cast<float*>(out->contents());
  std::fill_n(in_floats, 2, 1.0f);
  std::fill_n(out_floats, 3, -1.0f);
  const SharedEventRef gate = SharedEvent::create(device);
  CommandBufferRef cb = queue->command_buffer();
  cb->encode_wait(gate, 1);
  {
    auto g = std::make_unique<Graph>();
    const Tensor x = g->placeholder({2}, DataType::kFloat32, "x");
    g->keep_alive(weights);
    const Executable exe = g->compile({{x, {2}}}, {g->multiply(x, g->constant(weights->data(), {2}))});
    exe.encode(*cb, {{in, 0, {2}}}, {{out, 0, {2}}});
  }
  weights.reset();
  in.reset();
  EXPECT_FALSE(weights_alive.expired());
  EXPECT_FALSE(in_alive.expired());
  cb->commit();
  EXPECT_FALSE(cb->wait_until_completed(50));  // held at the wait: nothing ran yet
  EXPECT_EQ(out_floats[0], -1.0f);
  in_floats[0] = 5.0f;
  in_floats[1] = 7.0f;
  gate->signal(1);
  ASSERT_TRUE(cb->wait_until_completed(60000));
  ASSERT_EQ(cb->status(), CommandBufferStatus::kCompleted) << cb->error();
  EXPECT_EQ(std::vector<float>(out_floats, out_floats + 3), (std::vector<float>{10, 21, -1}));
  EXPECT_TRUE(weights_alive.expired());
  EXPECT_TRUE(in_alive.expired());
}

// The device's executable is fixed once compiled; the host one must not read the graph's
// node list while runs are in flight on the queue's worker and the graph grows meanwhile.
TEST_F(HostGraph, AGraphGrowingAfterCompileLeavesRunsInFlightAlone) {
  Graph g;
  const Tensor x = g.placeholder({4}, DataType::kFloat32, "x");
  const Executable exe = g.compile({{x, {4}}}, {g.relu(x)});
  const BufferRef in = Buffer::create(device, 16);
  std::vector<BufferRef> outs;
  for (size_t i = 0; i < 64; ++i) outs.push_back(Buffer::create(device, 16));
  std::fill_n(static_cast<float*>(in->contents()), 4, -2.0f);
  static_cast<float*>(in->contents())[1] = 3.0f;
  const SharedEventRef gate = SharedEvent::create(device);
  CommandBufferRef cb = queue->command_buffer();
  cb->encode_wait(gate, 1);
  for (size_t i = 0; i < 64; ++i) exe.encode(*cb, {{in, 0, {4}}}, {{outs[i], 0, {4}}});
  cb->commit();
  gate->signal(1);
  Tensor y = x;
  for (int i = 0; i < 4096; ++i) y = g.add(y, x);  // the node list moves several times
  ASSERT_TRUE(cb->wait_until_completed(60000));
  ASSERT_EQ(cb->status(), CommandBufferStatus::kCompleted) << cb->error();
  for (size_t i = 0; i < 64; ++i) {
    const auto* result = static_cast<const float*>(outs[i]->contents());
    EXPECT_EQ(std::vector<float>(result, result + 4), (std::vector<float>{0, 3, 0, 0})) << i;
  }
}

TEST_F(HostGraph, ReusedBuffersNeverOverwriteLiveValues) {
  // A ladder whose early values are read again at the end: a planner that frees them too
  // early gives wrong sums. Views (reshapes) of live values must keep them alive too.
  Graph g;
  const Tensor x = g.placeholder({4, 8}, DataType::kFloat32, "x");
  std::vector<Tensor> steps = {x};
  for (int i = 0; i < 6; ++i) steps.push_back(g.add(g.relu(steps.back()), x));
  const Tensor view = g.reshape(steps[1], {32});
  Tensor sum = g.reshape(steps.back(), {32});
  sum = g.add(sum, view);
  const Tensor also = g.transpose(steps[2], {1, 0});
  const Executable exe = g.compile({{x, {4, 8}}}, {sum, also, x});
  std::vector<float> in(32), out(32), t(32), echo(32);
  for (int i = 0; i < 32; ++i) in[i] = static_cast<float>(i % 5) - 1.0f;
  ASSERT_EQ(run(exe, {bind(in, {4, 8})}, {bind(out, {32}), bind(t, {8, 4}), bind(echo, {4, 8})}), "");
  for (int i = 0; i < 32; ++i) {
    float v = in[i];
    std::vector<float> ladder = {v};
    for (int k = 0; k < 6; ++k) ladder.push_back(std::max(ladder.back(), 0.0f) + v);
    EXPECT_EQ(out[i], ladder[6] + ladder[1]) << i;
    EXPECT_EQ(t[(i % 8) * 4 + i / 8], ladder[2]) << i;
  }
  EXPECT_EQ(echo, in);
}

TEST_F(HostGraph, ConcurrentRunsOfOneExecutableEachGetTheirOwnMemory) {
  Graph g;
  const Tensor x = g.placeholder({1, 4, 16, 16}, DataType::kFloat32, "x");
  std::vector<float> w(4 * 4 * 9, 0.05f);
  const Tensor y = g.relu(g.conv2d(x, g.constant(w.data(), {4, 4, 3, 3}), {1, 1, 1, 1, 1, 1, 1, 1, 1}));
  const Executable exe = g.compile({{x, {1, 4, 16, 16}}}, {y});
  std::vector<float> expected(1024);
  std::vector<float> in(1024, 1.0f);
  ASSERT_EQ(run(exe, {bind(in, {1, 4, 16, 16})}, {bind(expected, {1, 4, 16, 16})}), "");
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // A queue per thread: each has its own worker, so the runs overlap.
      const CommandQueueRef mine_queue = CommandQueue::create(device);
      std::vector<float> mine(1024), input(1024, 1.0f);
      for (int i = 0; i < 20; ++i) {
        const std::string e =
            norva_test::run_on_queue(*mine_queue, exe, {bind(input, {1, 4, 16, 16})}, {bind(mine, {1, 4, 16, 16})});
        if (!e.empty() || mine != expected) ++wrong[t];
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  EXPECT_NEAR(expected[17], 0.05f * 36, 1e-5);  // an interior pixel sees 4 channels x 9 taps
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their allocators reserve more than any such limit, or abort
TEST_F(HostGraph, WorkingMemoryThatCannotBeHadFailsTheRun) {
  EXPECT_EXIT(norva_test::in_child([&] {
                Graph g;
                const Tensor x = g.placeholder({1}, DataType::kFloat32, "x");
                // 512 MiB of broadcast values and twice that of reduction scratch.
                const Tensor wide = g.broadcast(x, {int64_t{1} << 27});
                const Executable exe = g.compile({{x, {1}}}, {g.mean(wide, {0})});
                rlimit limit{size_t{768} << 20, size_t{768} << 20};
                rlimit current{};
                getrlimit(RLIMIT_AS, &current);
                limit.rlim_max = current.rlim_max;
                std::FILE* status = std::fopen("/proc/self/statm", "r");
                unsigned long pages = 0;
                if (status != nullptr && std::fscanf(status, "%lu", &pages) == 1) limit.rlim_cur += pages * 4096;
                if (status != nullptr) std::fclose(status);
                setrlimit(RLIMIT_AS, &limit);
                std::vector<float> in = {1.0f}, out(1);
                // The failure ends the command buffer in error with the reason.
                const std::string error = run(exe, {bind(in, {1})}, {bind(out, {1})});
                if (error.empty()) return std::string("the run succeeded");
                return error.find("cannot allocate") == std::string::npos ? "wrong error: " + error : std::string();
              }),
              ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace norva_ocr::apple::platform
