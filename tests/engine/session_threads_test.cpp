// The thread policy every ONNX Runtime session follows: the engine's own sessions and those the
// layout stage, the formula session and the table encoder build for themselves, plus the
// shared pool. Thread counts and the running-thread watch are process-wide, so those checks
// run in a child process pinned to one CPU.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#if defined(__linux__)
#include <sched.h>
#endif

#include "analysis/formula/ppformulanet/ort_session.hpp"
#include "analysis/layout/ort_paddle_layout.hpp"
#include "analysis/table/ort_slanext_encoder.hpp"
#include "engine/ort_engine.hpp"
#include "engine/ort_env.hpp"
#include "engine/thread_room.hpp"
#include "engine/thread_watch.hpp"
#include "engine/usable_cores.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"
#include "support/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/task_limit.hpp"

namespace norva_ocr::engine {
namespace {

using norva_test::capture_stderr;
using norva_test::capture_stdout;
using norva_test::test_model;

enum class Kind { kEngine, kLayout, kFormula, kTable };
constexpr Kind kKinds[] = {Kind::kEngine, Kind::kLayout, Kind::kFormula, Kind::kTable};

const char* name_of(Kind kind) {
  switch (kind) {
    case Kind::kEngine: return "engine";
    case Kind::kLayout: return "layout";
    case Kind::kFormula: return "formula";
    case Kind::kTable: return "table encoder";
  }
  return "?";
}

// One loaded session of a kind, behind one face; empty functions when the load failed.
struct Session {
  std::function<SessionThreads()> threads;
  std::function<void()> run;  // one run on a fixed input
  explicit operator bool() const { return static_cast<bool>(threads); }
};

Session load(Kind kind) {
  Session s;
  std::string out = capture_stdout([&] {
    switch (kind) {
      case Kind::kEngine: {
        backend::EpConfig cpu;
        cpu.provider = "cpu";
        auto engine = std::make_shared<OrtEngine>(test_model("identity_float.onnx"), cpu);
        if (!engine->load()) return;
        s.threads = [engine] { return engine->threads(); };
        s.run = [engine] {
          const float x[2] = {1.0f, 2.0f};
          engine->infer(x, {1, 1, 1, 2});
        };
        return;
      }
      case Kind::kLayout: {
        auto layout = std::make_shared<layout::OrtPaddleLayout>();
        if (!layout->load_model(test_model("layout_echo.onnx"))) return;
        s.threads = [layout] { return layout->threads(); };
        s.run = [layout] { layout->run(cv::Mat(1000, 800, CV_8UC3, cv::Scalar(255, 255, 255)), 0.3f); };
        return;
      }
      case Kind::kFormula: {
        auto formula = std::make_shared<formula::OrtSession>();
        if (!formula->load_cpu(test_model("formula_middle_row.onnx"))) return;
        s.threads = [formula] { return formula->threads(); };
        s.run = [formula] {
          const std::vector<float> plane(384 * 384, 0.0f);
          std::vector<int64_t> ids;
          int64_t seq_len = 0, rows = 0;
          formula->run_tokens("x", "fetch_name_0", plane.data(), 1, ids, seq_len, rows);
        };
        return;
      }
      case Kind::kTable: {
        auto encoder = std::make_shared<table::OrtSlanextEncoder>();
        if (!encoder->load(test_model("table_encoder_fixed.onnx"), test_model("table_decoder_random.bin"), ""))
          return;
        s.threads = [encoder] { return encoder->threads(); };
        s.run = [encoder] {
          const Box region{Point{0, 0}, Point{99, 0}, Point{99, 49}, Point{0, 49}};
          encoder->infer(cv::Mat(50, 100, CV_8UC3, cv::Scalar(255, 255, 255)), region);
        };
        return;
      }
    }
  });
  (void)out;  // load status lines
  return s;
}

// Pins the process to one of its CPUs; must come before anything asks for the usable cores.
std::string pin_to_one_cpu() {
#if defined(__linux__)
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return "sched_getaffinity failed";
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &mask)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) return "sched_setaffinity failed";
  if (usable_cores() != 1) return "one pinned CPU gives " + std::to_string(usable_cores()) + " usable cores";
  return {};
#else
  return "no affinity control on this platform";
#endif
}

bool pinning_supported() {
#if defined(__linux__)
  return true;
#else
  return false;
#endif
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Ort::ThreadingOptions cannot be read back: this stands in for it.
struct PoolRecorder {
  int intra_op = -1, inter_op = -1, spin = -1;
  bool denormal_as_zero = false;
  PoolRecorder& SetGlobalIntraOpNumThreads(int n) { intra_op = n; return *this; }
  PoolRecorder& SetGlobalInterOpNumThreads(int n) { inter_op = n; return *this; }
  PoolRecorder& SetGlobalDenormalAsZero() { denormal_as_zero = true; return *this; }
  PoolRecorder& SetGlobalSpinControl(int allow) { spin = allow; return *this; }
};

TEST(SessionThreads, EverySessionFollowsOrtSpin) {
  for (const char* value : {static_cast<const char*>(nullptr), "1", "0", "no"}) {
    const norva_test::ScopedEnv spin("ORT_SPIN", value);
    const bool want = value == nullptr || std::string(value) != "0";
    for (Kind kind : kKinds) {
      const Session s = load(kind);
      ASSERT_TRUE(s) << name_of(kind);
      EXPECT_EQ(s.threads().spinning, want) << name_of(kind) << " ORT_SPIN=" << (value ? value : "unset");
      EXPECT_GE(s.threads().intra_op, 1) << name_of(kind);
    }
  }
}

TEST(SessionThreads, SharedPoolFollowsOrtSpinAndGlobalThreads) {
  for (const char* value : {static_cast<const char*>(nullptr), "0"}) {
    const norva_test::ScopedEnv spin("ORT_SPIN", value);
    const norva_test::ScopedEnv global("ORT_GLOBAL_THREADS", nullptr);
    PoolRecorder pool;
    EXPECT_EQ(configure_global_pool(pool), usable_cores());
    EXPECT_EQ(pool.intra_op, usable_cores());
    EXPECT_EQ(pool.inter_op, 1);
    EXPECT_TRUE(pool.denormal_as_zero);
    EXPECT_EQ(pool.spin, value == nullptr ? 1 : 0) << (value ? value : "unset");
  }
  const norva_test::ScopedEnv global("ORT_GLOBAL_THREADS", "3");
  PoolRecorder pool;
  EXPECT_EQ(configure_global_pool(pool), 3);
  EXPECT_EQ(pool.intra_op, 3);
}

TEST(SessionThreadsEnv, DefaultsFitTheUsableCores) {
  if (!pinning_supported()) GTEST_SKIP() << "needs sched_setaffinity";
  EXPECT_EXIT(norva_test::in_child([]() -> std::string {
                unsetenv("ORT_NUM_THREADS");
                unsetenv("ORT_GLOBAL_THREADS");
                if (std::string why = pin_to_one_cpu(); !why.empty()) return why;
                const auto intra_ops = [](int want, const char* when) -> std::string {
                  for (Kind kind : kKinds) {
                    const Session s = load(kind);
                    if (!s) return std::string(name_of(kind)) + " did not load";
                    if (s.threads().intra_op != want)
                      return std::string(name_of(kind)) + " " + when + ": " +
                             std::to_string(s.threads().intra_op) + " intra-op threads on one core";
                  }
                  return {};
                };
                if (std::string why = intra_ops(1, "by default"); !why.empty()) return why;
                set_host_ort_intra_op_threads(4);  // what the Apple backend stores
                if (std::string why = intra_ops(1, "with a stored default of 4"); !why.empty()) return why;
                PoolRecorder pool;
                if (configure_global_pool(pool) != 1 || pool.intra_op != 1)
                  return "shared pool of " + std::to_string(pool.intra_op) + " threads on one core";
                // Explicit counts stand as they are, up to 4 per usable core.
                setenv("ORT_NUM_THREADS", "3", 1);
                if (std::string why = intra_ops(3, "with ORT_NUM_THREADS=3"); !why.empty()) return why;
                setenv("ORT_NUM_THREADS", "5", 1);
                if (std::string why = intra_ops(4, "with ORT_NUM_THREADS=5"); !why.empty()) return why;
                setenv("ORT_GLOBAL_THREADS", "4", 1);
                if (configure_global_pool(pool) != 4) return "shared pool ignored ORT_GLOBAL_THREADS";
                setenv("ORT_GLOBAL_THREADS", "5", 1);
                if (configure_global_pool(pool) != 4) return "shared pool above 4 threads per usable core";
                return {};
              }),
              ::testing::ExitedWithCode(0), "");
}

// The pool that is really built: one thread on one core.
TEST(SessionThreadsEnv, SharedPoolStartsAtTheUsableCores) {
  if (!pinning_supported()) GTEST_SKIP() << "needs sched_setaffinity";
  EXPECT_EXIT(norva_test::in_child([]() -> std::string {
                unsetenv("ORT_GLOBAL_THREADS");
                setenv("ORT_SHARED_POOL", "1", 1);
                if (std::string why = pin_to_one_cpu(); !why.empty()) return why;
                const std::string err = capture_stderr([] { process_env(); });
                const auto pool = norva_ocr::testing_support::find_log_line(err, "shared ONNX Runtime thread pool");
                if (!pool || pool->fields.value("threads", -1) != 1) return "pool line: " + err;
                return {};
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST(ThreadWatch, WarnsOnceWhenAddedThreadsFirstPassTheFreeCores) {
  ThreadWatch watch(4);
  std::string err = capture_stderr([&] {
    const ThreadWatch::Run a(watch, 2);
    const ThreadWatch::Run b(watch, 2);  // two callers and two added threads: exactly the cores
  });
  EXPECT_EQ(err, "");
  EXPECT_EQ(watch.runs(), 0);
  EXPECT_EQ(watch.added(), 0);

  err = capture_stderr([&] {
    const ThreadWatch::Run a(watch, 3);
    const ThreadWatch::Run b(watch, 3);
    EXPECT_EQ(watch.runs(), 2);
    EXPECT_EQ(watch.added(), 4);
  });
  EXPECT_EQ(count_of(err, "\n"), 1u) << err;
  EXPECT_NE(err.find("ORT_SHARED_POOL=1"), std::string::npos) << err;
  EXPECT_NE(err.find("ORT_NUM_THREADS"), std::string::npos) << err;
  EXPECT_NE(err.find("\"added\":4"), std::string::npos) << err;
  EXPECT_NE(err.find("\"runs\":2"), std::string::npos) << err;
  EXPECT_NE(err.find("\"cores\":4"), std::string::npos) << err;
  EXPECT_NE(err.find("\"level\":\"warn\""), std::string::npos) << err;

  err = capture_stderr([&] {
    const ThreadWatch::Run a(watch, 3);
    const ThreadWatch::Run b(watch, 3);
    const ThreadWatch::Run c(watch, 3);
  });
  EXPECT_EQ(err, "") << "warned twice";
  EXPECT_EQ(watch.runs(), 0);
  EXPECT_EQ(watch.added(), 0);
  const ThreadWatch::Run none(watch, 0);
  EXPECT_EQ(watch.runs(), 0);
}

// A session of n intra-op threads runs on its caller's thread and adds n - 1. The callers take
// their cores first; only threads added beyond the cores they leave free warn.
TEST(ThreadWatch, CountsOnlyTheThreadsSessionsAdd) {
  struct Case {
    const char* what;
    int cores;
    std::vector<int> sessions;  // intra-op threads of the session runs in progress at once
    bool warns;
    int runs;  // counted while they all run
  };
  constexpr int kHuge = std::numeric_limits<int>::max();
  const Case cases[] = {
      {"three single-thread pipelines on one core", 1, {1, 1, 1}, false, 3},
      {"ten single-thread runs on eight cores", 8, std::vector<int>(10, 1), false, 10},
      {"one pipeline at the defaults", 4, {4}, false, 1},
      {"callers and added threads fill the cores", 6, {3, 3}, false, 2},
      {"shared-pool runs add nothing", 2, {0, 0, 2}, false, 1},
      {"one added thread on a single core", 1, {2}, true, 1},
      {"two pipelines sized for the whole machine", 4, {4, 4}, true, 2},
      {"callers already fill the cores", 2, {1, 1, 2}, true, 3},
      {"absurd thread counts", 4, {kHuge, kHuge, kHuge}, true, 3},
  };
  for (const Case& c : cases) {
    ThreadWatch watch(c.cores);
    int runs_seen = -1;
    const std::string err = capture_stderr([&] {
      std::vector<std::unique_ptr<ThreadWatch::Run>> runs;
      for (int threads : c.sessions) runs.push_back(std::make_unique<ThreadWatch::Run>(watch, threads));
      runs_seen = watch.runs();
    });
    EXPECT_EQ(count_of(err, "ORT_SHARED_POOL=1"), c.warns ? 1u : 0u) << c.what << ": " << err;
    EXPECT_EQ(runs_seen, c.runs) << c.what;
    EXPECT_EQ(watch.runs(), 0) << c.what;
    EXPECT_EQ(watch.added(), 0) << c.what;
  }
}

TEST(ThreadWatch, ConcurrentRunsWarnExactlyOnce) {
  ThreadWatch watch(2);
  const std::string err = capture_stderr([&] {
    std::vector<std::thread> runners;
    for (int t = 0; t < 8; ++t)
      runners.emplace_back([&watch] {
        for (int i = 0; i < 2000; ++i) const ThreadWatch::Run run(watch, 2);
      });
    for (std::thread& r : runners) r.join();
    const ThreadWatch::Run a(watch, 2);
    const ThreadWatch::Run b(watch, 1);  // passes the cores for certain
  });
  EXPECT_EQ(count_of(err, "ORT_SHARED_POOL=1"), 1u) << err;
  EXPECT_EQ(watch.runs(), 0);
  EXPECT_EQ(watch.added(), 0);
}

// Each kind of session holds its run and the threads it adds in the process-wide watch. On one
// core, single-thread sessions (ORT_NUM_THREADS=1) never warn, not even while two other
// pipelines' sessions run; a session of two threads adds one the core does not have, and warns
// once.
TEST(SessionThreadsEnv, EverySessionRunIsWatched) {
  if (!pinning_supported()) GTEST_SKIP() << "needs sched_setaffinity";
  for (Kind kind : kKinds) {
    EXPECT_EXIT(norva_test::in_child([kind]() -> std::string {
                  unsetenv("ORT_SHARED_POOL");
                  setenv("LOG_LEVEL", "info", 1);
                  if (std::string why = pin_to_one_cpu(); !why.empty()) return why;
                  setenv("ORT_NUM_THREADS", "1", 1);
                  const Session single = load(kind);
                  if (!single) return "did not load";
                  std::string err = capture_stderr([&] {
                    single.run();
                    const ThreadWatch::Run second(thread_watch(), 1);
                    const ThreadWatch::Run third(thread_watch(), 1);
                    single.run();
                  });
                  if (err.find("ORT_SHARED_POOL") != std::string::npos)
                    return "single-thread runs warned: " + err;
                  setenv("ORT_NUM_THREADS", "2", 1);
                  const Session two = load(kind);
                  if (!two) return "did not load with two threads";
                  err = capture_stderr([&] {
                    two.run();
                    two.run();
                  });
                  if (count_of(err, "ORT_SHARED_POOL=1") != 1) return "expected one warning: " + err;
                  if (err.find("\"added\":1,\"runs\":1,\"cores\":1") == std::string::npos)
                    return "warning fields: " + err;
                  if (thread_watch().runs() != 0 || thread_watch().added() != 0) return "threads left in the watch";
                  return {};
                }),
                ::testing::ExitedWithCode(0), "")
        << name_of(kind);
  }
}

// Every kind of session first starts the threads it adds on trial. When another process of the
// same user holds the tasks this process's view of its limit counts on, the trial start fails
// and the load fails with one error line naming the thread setting, not the model; once those
// tasks are free, the same load succeeds.
TEST(SessionThreadsEnv, ASessionWhoseThreadsCannotStartFailsNamingTheSetting) {
  if (!norva_test::can_become_own_user()) GTEST_SKIP() << "needs root to switch to a user of its own";
  for (Kind kind : kKinds) {
    EXPECT_EXIT(norva_test::in_child([kind]() -> std::string {
                  unsetenv("ORT_SHARED_POOL");
                  setenv("ORT_NUM_THREADS", "8", 1);
                  if (std::string why = norva_test::become_own_user(); !why.empty()) return why;
                  // This process sees room for the reserve and 16 more tasks, a pool may add 4; the
                  // other process holds all of them but one.
                  const long long room = detail::reserved_tasks(usable_cores()) + 16;
                  auto other = std::make_unique<norva_test::TaskHolder>(static_cast<int>(room) - 2);
                  if (!other->held()) return "the other process did not start";
                  if (!norva_test::limit_user_tasks(norva_test::own_threads() + room)) return "setrlimit failed";
                  Session s;
                  const std::string err = capture_stderr([&] { s = load(kind); });
                  if (s) return "loaded with its threads out of reach";
                  const auto rows = norva_ocr::testing_support::log_rows(err, {"setting"});
                  const auto failure =
                      norva_ocr::testing_support::find_log_line(err, "a model session's threads cannot");
                  if (!failure || failure->level != "error" ||
                      failure->fields.value("setting", "") != "ORT_NUM_THREADS")
                    return "no error line naming ORT_NUM_THREADS: " + err;
                  for (const std::string& row : rows)
                    if (row.rfind("error: ", 0) == 0 && row.find("ORT_NUM_THREADS") == std::string::npos)
                      return "an error line that does not name the setting: " + row;
                  other.reset();
                  const Session again = load(kind);
                  if (!again) return "did not load once the tasks were free";
                  if (again.threads().intra_op < 2 || again.threads().intra_op > 8)
                    return "loaded with " + std::to_string(again.threads().intra_op) + " threads";
                  return {};
                }),
                ::testing::ExitedWithCode(0), "")
        << name_of(kind);
  }
}

// The shared pool is made once, with the environment, and the process has no use without it:
// it gets the threads a trial start could start, with a warning, and the environment is made.
TEST(SessionThreadsEnv, TheSharedPoolGetsTheThreadsThatCanStart) {
  if (!norva_test::can_become_own_user()) GTEST_SKIP() << "needs root to switch to a user of its own";
  EXPECT_EXIT(norva_test::in_child([]() -> std::string {
                setenv("ORT_SHARED_POOL", "1", 1);
                setenv("ORT_GLOBAL_THREADS", "64", 1);
                if (std::string why = norva_test::become_own_user(); !why.empty()) return why;
                // As above: room for the reserve and 16 more, all but one held by another process.
                const long long room = detail::reserved_tasks(usable_cores()) + 16;
                norva_test::TaskHolder other(static_cast<int>(room) - 2);
                if (!other.held()) return "the other process did not start";
                if (!norva_test::limit_user_tasks(norva_test::own_threads() + room)) return "setrlimit failed";
                const std::string err = capture_stderr([] { process_env(); });
                const auto pool = norva_ocr::testing_support::find_log_line(err, "shared ONNX Runtime thread pool");
                if (!pool || pool->fields.value("threads", -1) != 2) return "pool line: " + err;
                const auto lowered = norva_ocr::testing_support::find_log_line(err, "the shared thread pool gets only");
                if (!lowered || lowered->fields.value("setting", "") != "ORT_GLOBAL_THREADS") return "warning: " + err;
                const Session s = load(Kind::kEngine);
                if (!s) return "no session on the shared pool";
                s.run();
                return {};
              }),
              ::testing::ExitedWithCode(0), "");
}

// A count above its bound, in a process with less room than the bound leaves, is lowered by
// both; one warning says so, naming the setting, the value asked and the value used.
TEST(SessionThreadsEnv, ACountAboveItsBoundAndBeyondTheRoomIsOneWarning) {
  if (!norva_test::can_become_own_user()) GTEST_SKIP() << "needs root to switch to a user of its own";
  for (const char* setting : {"ORT_NUM_THREADS", "ORT_GLOBAL_THREADS"}) {
    EXPECT_EXIT(norva_test::in_child([setting]() -> std::string {
                  const bool pool = std::string(setting) == "ORT_GLOBAL_THREADS";
                  if (pool) setenv("ORT_SHARED_POOL", "1", 1);
                  else unsetenv("ORT_SHARED_POOL");
                  setenv(setting, "100000", 1);
                  if (std::string why = norva_test::become_own_user(); !why.empty()) return why;
                  // Room for the reserve and 16 more: a pool may add 4, far below the bound.
                  const long long room = detail::reserved_tasks(usable_cores()) + 16;
                  if (!norva_test::limit_user_tasks(norva_test::own_threads() + room)) return "setrlimit failed";
                  int used = 0;
                  const std::string err = capture_stderr([&] {
                    if (pool) {
                      process_env();
                    } else if (const Session s = load(Kind::kEngine)) {
                      used = s.threads().intra_op;
                    }
                  });
                  if (pool) {
                    const auto line = norva_ocr::testing_support::find_log_line(err, "shared ONNX Runtime thread pool");
                    used = line ? line->fields.value("threads", 0) : 0;
                  }
                  if (used < 2 || used >= max_explicit_threads(usable_cores()))
                    return "used " + std::to_string(used) + " threads: " + err;
                  std::vector<std::string> said;
                  for (const auto& line : norva_ocr::testing_support::parse_log_lines(err)) {
                    if (line.fields.value("setting", "") != setting) continue;
                    const nlohmann::json& asked = line.fields.value("asked", nlohmann::json());
                    said.push_back(line.level + " asked=" + (asked.is_string() ? asked.get<std::string>() : asked.dump()) +
                                   " used=" + std::to_string(line.fields.value("used", -1)));
                  }
                  const std::vector<std::string> want{"warn asked=100000 used=" + std::to_string(used)};
                  if (said != want) return "warnings: " + err;
                  return {};
                }),
                ::testing::ExitedWithCode(0), "")
        << setting;
  }
}

TEST(SessionThreadsEnv, SessionsOnTheSharedPoolAddNothing) {
  if (!pinning_supported()) GTEST_SKIP() << "needs sched_setaffinity";
  EXPECT_EXIT(norva_test::in_child([]() -> std::string {
                setenv("ORT_SHARED_POOL", "1", 1);
                setenv("ORT_GLOBAL_THREADS", "2", 1);  // a pool that, counted, would add a thread
                if (std::string why = pin_to_one_cpu(); !why.empty()) return why;
                const Session s = load(Kind::kEngine);
                if (!s) return "did not load";
                if (s.threads().intra_op != 0) return "a session on the shared pool counts threads of its own";
                const std::string err = capture_stderr([&] {
                  const ThreadWatch::Run other(thread_watch(), 1);
                  s.run();
                });
                if (!err.empty()) return "warned: " + err;
                return {};
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::engine
