#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/ort_threads.hpp"

namespace norva_ocr {
namespace {

class OrtThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("ORT_NUM_THREADS"); }
  void TearDown() override {
    unsetenv("ORT_NUM_THREADS");
    set_host_ort_intra_op_threads(0);
  }
};

TEST_F(OrtThreadsTest, VariableThenStoredDefaultThenFallback) {
  struct Case {
    const char* env;  // nullptr = unset
    int stored;
    int expected;
  };
  const Case cases[] = {
      {nullptr, 0, 4}, {nullptr, 6, 6}, {"2", 6, 2},  {"8x", 0, 8}, {"0", 6, 6},
      {"0", 0, 4},     {"abc", 6, 6},   {"abc", 0, 4}, {"-3", 0, 4}, {"", 0, 4},
  };
  for (const auto& c : cases) {
    if (c.env == nullptr) unsetenv("ORT_NUM_THREADS");
    else setenv("ORT_NUM_THREADS", c.env, 1);
    set_host_ort_intra_op_threads(c.stored);
    EXPECT_EQ(host_ort_intra_op_threads(4, 8), c.expected)
        << "ORT_NUM_THREADS=" << (c.env ? c.env : "(unset)") << " stored=" << c.stored;
  }
}

// Defaults fit the cores the process may use; a count set explicitly stands as it is.
TEST_F(OrtThreadsTest, DefaultsAreCappedByTheUsableCores) {
  struct Case {
    const char* env;  // nullptr = unset
    int stored;       // the Apple backend stores 4
    int fallback;
    int usable;
    int expected;
  };
  const Case cases[] = {
      {nullptr, 0, 4, 1, 1}, {nullptr, 0, 4, 2, 2}, {nullptr, 0, 4, 8, 4}, {nullptr, 0, 2, 1, 1},
      {nullptr, 4, 4, 1, 1}, {nullptr, 4, 2, 3, 3}, {nullptr, 4, 4, 16, 4}, {nullptr, 0, 0, 8, 1},
      {"6", 0, 4, 1, 6},     {"6", 4, 4, 2, 6},     {"abc", 0, 4, 2, 2},   {"0", 4, 4, 1, 1},
  };
  for (const auto& c : cases) {
    if (c.env == nullptr) unsetenv("ORT_NUM_THREADS");
    else setenv("ORT_NUM_THREADS", c.env, 1);
    set_host_ort_intra_op_threads(c.stored);
    EXPECT_EQ(host_ort_intra_op_threads(c.fallback, c.usable), c.expected)
        << "ORT_NUM_THREADS=" << (c.env ? c.env : "(unset)") << " stored=" << c.stored
        << " fallback=" << c.fallback << " usable=" << c.usable;
  }
}

TEST_F(OrtThreadsTest, VariableIsReadOnEveryCall) {
  setenv("ORT_NUM_THREADS", "3", 1);
  EXPECT_EQ(host_ort_intra_op_threads(2), 3);
  setenv("ORT_NUM_THREADS", "5", 1);
  EXPECT_EQ(host_ort_intra_op_threads(2), 5);
}

}  // namespace
}  // namespace norva_ocr
