#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/ort_threads.hpp"
#include "norva_ocr/log.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"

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

// Defaults fit the cores the process may use; a count set explicitly stands up to its bound of
// 4 threads per usable core.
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
      {"6", 0, 4, 2, 6},     {"6", 4, 4, 2, 6},     {"abc", 0, 4, 2, 2},   {"0", 4, 4, 1, 1},
      {"4", 0, 4, 1, 4},     {"5", 0, 4, 1, 4},     {"6", 0, 4, 1, 4},     {"64", 0, 4, 8, 32},
      {"100000", 0, 4, 8, 32},                      {"2147483647", 0, 4, 8, 32},
      {"2147483648", 0, 4, 8, 32},                  {"99999999999999999999", 0, 4, 3, 12},
      {"18446744073709551617", 0, 4, 2, 8},         {"64x", 0, 4, 8, 32},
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

// One warning per value, naming the setting, the value asked and the value used. Reading the
// count says nothing of the bound: the warning comes when the count is settled (fit_threads),
// where the room may lower it further, so that one line names the count finally used.
TEST_F(OrtThreadsTest, ALoweredCountWarnsOncePerValue) {
  const auto lowered = [](const char* value) {
    setenv("ORT_NUM_THREADS", value, 1);
    return norva_test::capture_stderr([] {
      for (int i = 0; i < 2; ++i) {
        const engine::ThreadChoice choice = host_ort_intra_op_choice(4, 2);
        engine::warn_threads_lowered(choice.ask, choice.threads, choice.threads, -1, 2);
      }
    });
  };
  const std::string first = lowered("777");
  EXPECT_EQ(norva_ocr::testing_support::log_rows(first, {"setting", "asked", "used", "cores"}),
            std::vector<std::string>{"warn: thread count lowered to its bound, 4 threads per usable core "
                                     "setting=ORT_NUM_THREADS asked=777 used=8 cores=2"});
  EXPECT_EQ(lowered("777"), "");
  EXPECT_EQ(norva_ocr::testing_support::log_rows(lowered("778")).size(), 1u);
  EXPECT_EQ(lowered("8"), "");  // at the bound: nothing lowered
  setenv("ORT_NUM_THREADS", "779", 1);
  EXPECT_EQ(norva_test::capture_stderr([] { host_ort_intra_op_threads(4, 2); }), "");
}

// A long value (a count behind a run of zeros) is named by its first bytes and its length, on
// the one line, and still warned of once.
TEST_F(OrtThreadsTest, ALoweredCountGivenALongValueNamesItShortened) {
  const std::string value = std::string(5000, '0') + "777";
  setenv("ORT_NUM_THREADS", value.c_str(), 1);
  const auto lowered = [] {
    return norva_test::capture_stderr([] {
      const engine::ThreadChoice choice = host_ort_intra_op_choice(4, 2);
      engine::warn_threads_lowered(choice.ask, choice.threads, choice.threads, -1, 2);
    });
  };
  const std::string said = lowered();
  EXPECT_EQ(norva_ocr::testing_support::log_rows(said, {"setting", "asked", "used", "cores"}),
            std::vector<std::string>{"warn: thread count lowered to its bound, 4 threads per usable core "
                                     "setting=ORT_NUM_THREADS asked=" +
                                     std::string(log::kShownValueBytes, '0') + "... (5003 bytes) used=8 cores=2"});
  EXPECT_LT(said.size(), 2 * log::kShownValueBytes) << said;
  EXPECT_EQ(lowered(), "");
}

// A value ORT_NUM_THREADS cannot use leaves each session at its own default, so its warning
// names what each uses: a backend's stored default for all, else the text stages' (or the
// shared pool they run on), layout's and the table encoder's, each capped by the cores. A
// usable count under the shared pool is not the text stages' either.
TEST_F(OrtThreadsTest, TheWarningNamesWhatEachSessionUses) {
  struct Case {
    const char* env;
    int stored, cores, pool;
    const char* used;
  };
  const Case cases[] = {
      {"abc", 0, 8, 0, "each session's default: 4 (text stages, formulas), 2 (layout), 8 (table encoder, one per usable core)"},
      {"0", 0, 1, 0, "each session's default: 1 (text stages, formulas), 1 (layout), 1 (table encoder, one per usable core)"},
      {"abc", 0, 8, 6,
       "each session's default: the shared pool of 6 (text stages), 4 (formulas), 2 (layout), 8 (table encoder, one per "
       "usable core)"},
      {"abc", 4, 8, 0, "4"},
      {"8x", 0, 8, 6, "8 (layout, table encoder, formulas; the text stages run on the shared pool of 6)"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(norva_test::in_child([&] {
                  setenv("ORT_NUM_THREADS", c.env, 1);
                  set_host_ort_intra_op_threads(c.stored);
                  engine::note_shared_pool_threads(c.pool);
                  const std::string err = norva_test::capture_stderr([&] { host_ort_intra_op_choice(4, c.cores); });
                  const auto line = testing_support::find_log_line(err, "a setting has a value the engine cannot use");
                  const std::string used = line ? line->fields.value("used", "") : "(no line)";
                  return used == c.used ? std::string() : "used [" + used + "]";
                }),
                ::testing::ExitedWithCode(0), "")
        << c.env << " stored=" << c.stored << " cores=" << c.cores << " pool=" << c.pool;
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
