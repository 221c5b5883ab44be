// The host graph's own contract: the argmax head's reductions, shape checks while building,
// binding checks before a run, memory reuse across a graph, and concurrent runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "apple/platform/graph.hpp"
#include "support/child.hpp"

namespace norva_ocr::apple::platform {
namespace {

TensorData bind(std::vector<float>& v, const std::vector<int64_t>& shape, DataType type = DataType::kFloat32) {
  return {v.data(), v.size() * sizeof(float), type, shape};
}

TEST(HostGraph, ArgmaxAndMaximumAlongAnAxisKeepTheAxis) {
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
  std::string error;
  ASSERT_TRUE(exe.run({bind(in, {2, 3, 4})}, {bind(indices, {2, 3, 1}, DataType::kInt32), bind(values, {2, 3, 1})}, error))
      << error;
  std::vector<int32_t> got(6);
  std::memcpy(got.data(), indices.data(), sizeof(float) * 6);
  EXPECT_EQ(got, (std::vector<int32_t>{1, 2, 3, 0, 3, 0}));
  EXPECT_EQ(values[0], 5.0f);
  EXPECT_EQ(values[1], 3.0f);
  EXPECT_TRUE(std::isnan(values[5]));
}

TEST(HostGraph, ShapeErrorsSurfaceWhileBuilding) {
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
TEST(HostGraph, WindowValuesBeyondTheTensorLimitAreRefusedWhileBuilding) {
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  constexpr int64_t k2p62 = int64_t{1} << 62;
  const std::string window = ": kernel, stride and dilation must be positive and pads not negative, each at most 268435456";
  Graph g;
  const Tensor x = g.placeholder({1, 1, 3, 3}, DataType::kFloat32, "x");
  const Tensor w12 = g.placeholder({1, 1, 1, 2}, DataType::kFloat32, "w12");
  const Tensor w31 = g.placeholder({1, 1, 3, 1}, DataType::kFloat32, "w31");
  const Tensor empty = g.placeholder({1, 0, 3, 3}, DataType::kFloat32, "empty");
  const Tensor w_empty = g.placeholder({0, 2, 1, 1}, DataType::kFloat32, "w_empty");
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
      {"groups", [&] { g.conv2d(empty, w_empty, many_groups); },
       "graph: conv2d: 4611686018427387904 groups do not fit input [1,0,3,3] and weights [0,2,1,1]"},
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

TEST(HostGraph, BindingsAreCheckedBeforeAnythingRuns) {
  Graph g;
  const Tensor x = g.placeholder({2, 3}, DataType::kFloat32, "x");
  const Executable exe = g.compile({{x, {2, 3}}}, {g.relu(x)});
  std::vector<float> in(6, 1.0f), out(6, -7.0f), small(5);
  std::string error;
  EXPECT_FALSE(exe.run({bind(in, {3, 2})}, {bind(out, {2, 3})}, error));
  EXPECT_EQ(error, "feed 0 shaped [3,2], compiled for [2,3]");
  EXPECT_FALSE(exe.run({bind(in, {2, 3})}, {bind(small, {2, 3})}, error));
  EXPECT_EQ(error, "result 0 holds 20 bytes, needs 24");
  EXPECT_FALSE(exe.run({bind(in, {2, 3})}, {bind(out, {2, 3}, DataType::kInt32)}, error));
  EXPECT_EQ(error, "result 0 is int32, compiled for float32");
  EXPECT_FALSE(exe.run({bind(in, {2, 3})}, {}, error));
  EXPECT_EQ(error, "graph: 1 feeds and 0 results bound, compiled for 1 and 1");
  EXPECT_FALSE(exe.run({{nullptr, 24, DataType::kFloat32, {2, 3}}}, {bind(out, {2, 3})}, error));
  EXPECT_EQ(error, "feed 0 has no memory");
  EXPECT_EQ(out, std::vector<float>(6, -7.0f));  // nothing was written
  EXPECT_FALSE(Executable().run({}, {}, error));
}

TEST(HostGraph, ReusedBuffersNeverOverwriteLiveValues) {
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
  std::string error;
  ASSERT_TRUE(exe.run({bind(in, {4, 8})}, {bind(out, {32}), bind(t, {8, 4}), bind(echo, {4, 8})}, error)) << error;
  for (int i = 0; i < 32; ++i) {
    float v = in[i];
    std::vector<float> ladder = {v};
    for (int k = 0; k < 6; ++k) ladder.push_back(std::max(ladder.back(), 0.0f) + v);
    EXPECT_EQ(out[i], ladder[6] + ladder[1]) << i;
    EXPECT_EQ(t[(i % 8) * 4 + i / 8], ladder[2]) << i;
  }
  EXPECT_EQ(echo, in);
}

TEST(HostGraph, ConcurrentRunsOfOneExecutableEachGetTheirOwnMemory) {
  Graph g;
  const Tensor x = g.placeholder({1, 4, 16, 16}, DataType::kFloat32, "x");
  std::vector<float> w(4 * 4 * 9, 0.05f);
  const Tensor y = g.relu(g.conv2d(x, g.constant(w.data(), {4, 4, 3, 3}), {1, 1, 1, 1, 1, 1, 1, 1, 1}));
  const Executable exe = g.compile({{x, {1, 4, 16, 16}}}, {y});
  std::vector<float> expected(1024);
  std::vector<float> in(1024, 1.0f);
  std::string error;
  ASSERT_TRUE(exe.run({bind(in, {1, 4, 16, 16})}, {bind(expected, {1, 4, 16, 16})}, error));
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::vector<float> mine(1024), input(1024, 1.0f);
      std::string e;
      for (int i = 0; i < 20; ++i) {
        if (!exe.run({bind(input, {1, 4, 16, 16})}, {bind(mine, {1, 4, 16, 16})}, e) || mine != expected) ++wrong[t];
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  EXPECT_NEAR(expected[17], 0.05f * 36, 1e-5);  // an interior pixel sees 4 channels x 9 taps
}

#if !defined(__SANITIZE_ADDRESS__)  // the address sanitizer reserves more than any such limit
TEST(HostGraph, WorkingMemoryThatCannotBeHadFailsTheRun) {
  EXPECT_EXIT(norva_test::in_child([] {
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
                std::string error;
                if (exe.run({bind(in, {1})}, {bind(out, {1})}, error)) return std::string("the run succeeded");
                return error.find("cannot allocate") == std::string::npos ? "wrong error: " + error : std::string();
              }),
              ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace norva_ocr::apple::platform
