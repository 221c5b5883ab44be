#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/ort_env.hpp"
#include "engine/ort_session_ptr.hpp"
#include "support/forked_child.hpp"
#include "support/paths.hpp"

namespace norva_ocr::engine {
namespace {

// The text detector on a 1 x 3 x 320 x 320 ramp: big enough for the session's pool to share
// the work out.
std::vector<float> detect(Ort::Session& session) {
  std::vector<float> input(3 * 320 * 320);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 255) / 255.0f;
  const std::vector<int64_t> shape = {1, 3, 320, 320};
  Ort::Value tensor = Ort::Value::CreateTensor<float>(copy_run_memory(), input.data(), input.size(), shape.data(),
                                                      shape.size());
  Ort::AllocatorWithDefaultOptions allocator;
  const std::string in = session.GetInputNameAllocated(0, allocator).get();
  const std::string out = session.GetOutputNameAllocated(0, allocator).get();
  const char* in_name = in.c_str();
  const char* out_name = out.c_str();
  std::vector<Ort::Value> outputs = session.Run(Ort::RunOptions{nullptr}, &in_name, &tensor, 1, &out_name, 1);
  const float* data = outputs.front().GetTensorData<float>();
  return std::vector<float>(data, data + outputs.front().GetTensorTypeAndShapeInfo().GetElementCount());
}

// A session made before a fork runs in the child, on the calling thread alone, and reads the
// same; releasing it there would join pool threads that stayed in the parent, so the child
// never does (and the parent's session serves on).
TEST(SessionPtrFork, AForkedChildRunsTheInheritedSessionAndNeverReleasesIt) {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(4);
  SessionThreads threads{4};
  SessionPtr session =
      make_session(threads, process_env().env, norva_test::real_model("ppocrv6_tiny_det.onnx").c_str(), options);
  const std::vector<float> parent = detect(*session);
  ASSERT_FALSE(parent.empty());
  EXPECT_EQ(norva_test::in_forked_child([&]() -> std::string {
              if (detect(*session) != parent) return "the child's run differs";
              session.reset();
              SessionPtr fresh = make_session(threads, process_env().env,
                                              norva_test::real_model("ppocrv6_tiny_det.onnx").c_str(), options);
              return detect(*fresh) == parent ? "" : "a session made in the child reads differently";
            }),
            "");
  EXPECT_EQ(detect(*session), parent);
}

// A child forked while a model ran on the shared pool cannot use that pool: its threads stayed
// in the parent mid-run. One forked between runs can, the caller's thread doing the work.
TEST(SharedPoolFork, AChildForkedMidRunRefusesTheSharedPool) {
  process_env();  // the runtime has started: forks are now watched
  // What the child's check throws, "" when the pool is intact there.
  const auto child_check = [] {
    return norva_test::in_forked_child([]() -> std::string {
      try {
        require_shared_pool_intact();
        return "";
      } catch (const std::runtime_error& e) {
        return e.what();
      }
    });
  };
  EXPECT_EQ(child_check(), "");
  {
    SharedPoolRun run;
    EXPECT_EQ(child_check(), kSharedPoolLostMessage);
  }
  EXPECT_EQ(child_check(), "");
  EXPECT_NO_THROW(require_shared_pool_intact());  // the parent's pool is whole
}

// An exit handler of another library: it appends the pid of the process that ends to a file
// that every forked child shares with the parent.
int exit_record_fd = -1;

void write_exit_record() {
  const std::string line = std::to_string(getpid()) + "\n";
  (void)!write(exit_record_fd, line.data(), line.size());
}

std::string exit_records() {
  std::string out(256, '\0');
  const ssize_t n = pread(exit_record_fd, out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// A child that used the inherited session and ends through exit() runs the exit handlers
// armed in the parent once the runtime had started, keeps its status, and does not hang in
// the teardown of what the parent's threads hold.
TEST(RuntimeFork, AForkedChildExitsThroughTheHandlersArmedInTheParent) {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(4);
  SessionThreads threads{4};
  SessionPtr session =
      make_session(threads, process_env().env, norva_test::real_model("ppocrv6_tiny_det.onnx").c_str(), options);
  const std::vector<float> parent = detect(*session);
  static const bool armed = [] {
    exit_record_fd = fileno(std::tmpfile());  // kept open until exit
    return exit_record_fd >= 0 && std::atexit(write_exit_record) == 0;
  }();
  ASSERT_TRUE(armed);
  const std::string before = exit_records();
  EXPECT_EQ(norva_test::in_forked_child([&]() -> std::string {
              if (detect(*session) != parent) return "the child's run differs";
              std::exit(3);
            }, 30),
            "the child exited with 3");
  const std::string written = exit_records().substr(before.size());
  EXPECT_FALSE(written.empty()) << "the child skipped the handler";
  EXPECT_NE(written, std::to_string(getpid()) + "\n");
  EXPECT_EQ(detect(*session), parent);
}

}  // namespace
}  // namespace norva_ocr::engine
