// The Neural Engine recognition service through AneRecEngine, on the steps recognizer
// package: the pinned batch, worker counts, pooling, rejection, time-outs and abandoned
// requests (whose buffers no worker touches afterwards), failed predictions and score
// types. Each test copies the package to a fresh path, so each gets a service of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "apple/coreml/ane_rec_engine.hpp"
#include "apple/coreml/ane_service.hpp"
#include "apple/coreml/coreml_test_util.hpp"
#include "apple/platform/coreml.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"

namespace norva_ocr::apple {
namespace {

using norva_test::copy_package;
using norva_test::kSteps;
using norva_test::kStepsH;
using norva_test::kStepsW;
using norva_test::ScopedEnv;
using norva_test::StepsRows;
using norva_test::TempDir;
namespace hooks = platform::testing;

// Caller buffers of one request, pre-filled with a sentinel.
struct Outputs {
  // Gives both buffers rows * kSteps elements, filled with the sentinel, so any write by the
  // service shows up.
  explicit Outputs(int rows, int sentinel = -7)
      : idx(static_cast<size_t>(rows) * kSteps, sentinel), score(idx.size(), static_cast<float>(sentinel)) {}
  std::vector<int> idx;
  std::vector<float> score;
  // True only when every index and every score still holds the sentinel; zero() uses the same
  // check with 0, which is what rejected, timed-out and failed requests are expected to hold.
  bool untouched(int sentinel = -7) const {
    for (size_t i = 0; i < idx.size(); ++i)
      if (idx[i] != sentinel || score[i] != static_cast<float>(sentinel)) return false;
    return true;
  }
  bool zero() const { return untouched(0); }
};

// Sizes must match before the loop starts; indices must match exactly and scores within
// `tolerance`, and each mismatch reports its element.
void expect_rows(const Outputs& out, const StepsRows& want, float tolerance = 1e-6f) {
  ASSERT_EQ(out.idx.size(), want.indices.size());
  for (size_t i = 0; i < out.idx.size(); ++i) {
    EXPECT_EQ(out.idx[i], want.indices[i]) << "element " << i;
    EXPECT_NEAR(out.score[i], want.scores[i], tolerance) << "element " << i;
  }
}

// An engine on a fresh copy of the package, with one worker and the batch pinned at
// `shape_index` (sizes 1, 4, 8).
struct Loaded {
  // The environment variables are set only while the constructor runs, so load() reads them there
  // and later tests are unaffected; `patch` edits the copied package's JSON before it is loaded.
  explicit Loaded(const char* shape_index = "2", const char* workers = "1",
                  const std::function<void(nlohmann::json&)>& patch = {}) {
    ScopedEnv idx("NORVA_APPLE_ANE_SHAPE_IDX", shape_index);
    ScopedEnv count("NORVA_APPLE_ANE_WORKERS", workers);
    package = copy_package(dir, "rec_ane_16.mlpackage", patch);
    ok = engine.load(package, kStepsH, kStepsW);
  }
  // Declared before the engine, so members are destroyed in reverse order: the engine goes before
  // its package's directory is removed.
  TempDir dir;
  std::string package;
  AneRecEngine engine;
  bool ok = false;
};

// Polls the hook every millisecond until `n` predictions are being held; there is no time limit
// here.
void wait_until_held(int n) {
  while (hooks::held_predictions() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The same value goes into all three variables. Unset, empty, non-numeric and trailing-space
// values give the defaults 0, 2 and 30000. A value of 0 or below gives shape index 0, one worker
// and a 1 ms time-out. Large values are capped, at 4096, 64 and 86400000 respectively.
TEST(AppleAneService, SettingsParseAndClamp) {
  struct Case {
    const char* value;
    int32_t shape_index, workers, timeout_ms;
  };
  // For example, "1000" gives shape index 1000 and time-out 1000, but only 64 workers.
  const Case cases[] = {
      {nullptr, 0, 2, 30000}, {"", 0, 2, 30000},          {"abc", 0, 2, 30000}, {"0", 0, 1, 1},
      {"-5", 0, 1, 1},        {"7", 7, 7, 7},             {"1000", 1000, 64, 1000},
      {"12 ", 0, 2, 30000},   {"999999999", 4096, 64, 86400000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    // Each ScopedEnv restores its variable at the end of the iteration, so cases do not leak into
    // each other.
    ScopedEnv a("NORVA_APPLE_ANE_SHAPE_IDX", c.value), b("NORVA_APPLE_ANE_WORKERS", c.value),
        t("NORVA_APPLE_ANE_TIMEOUT_MS", c.value);
    EXPECT_EQ(detail::ane_shape_index(), c.shape_index);
    EXPECT_EQ(detail::ane_worker_count(), c.workers);
    EXPECT_EQ(detail::ane_timeout_ms(), c.timeout_ms);
  }
}

// The index picks from the sorted list 1, 4, 8. An unset or negative index gives the first entry,
// "1" gives 4, and "2" or the out-of-range "7" gives the last entry, 8.
TEST(AppleAneService, ShapeIndexPinsOneOfTheSortedEnumeratedBatches) {
  // The package enumerates 8, 1, 4, 4: sorted and unique 1, 4, 8.
  TempDir dir;
  const std::string package = copy_package(dir, "rec_ane_16.mlpackage");
  ScopedEnv workers("NORVA_APPLE_ANE_WORKERS", "1");
  struct Case {
    const char* index;
    int pinned;
  };
  for (const Case c : {Case{nullptr, 1}, Case{"1", 4}, Case{"7", 8}, Case{"-3", 1}, Case{"2", 8}}) {
    SCOPED_TRACE(c.index ? c.index : "unset");
    ScopedEnv idx("NORVA_APPLE_ANE_SHAPE_IDX", c.index);
    AneRecEngine engine;
    // The same copied package is loaded on every pass; only the shape index differs.
    ASSERT_TRUE(engine.load(package, kStepsH, kStepsW));
    EXPECT_EQ(engine.batch_sizes(), std::vector<int>{c.pinned});
    EXPECT_EQ(engine.time_steps(), kSteps);
    EXPECT_TRUE(engine.ready());
  }
}

// What a package's index output chooses among comes from its creator-defined metadata alone
// (the index does not show it); a package that gives no usable count still loads, and its
// service says so once, since the recognizer's dictionary check then has nothing to go by.
TEST(AppleAneService, ClassCountComesFromThePackagesMetadataAndItsAbsenceIsSaidOnce) {
  using nlohmann::json;
  // Shared prefix of the warning; its absence is checked when a package has a usable count.
  const std::string no_count = "gives no class count (";
  struct Case {
    const char* what;
    std::function<void(json&)> patch;
    int64_t classes;
    std::string said;
  };
  // Only the first case keeps a count of 3. Removing the metadata, giving another entry, a
  // non-numeric text or "0" each leaves the count at 0, with its own reason in the message.
  const Case cases[] = {
      {"as written", {}, 3, ""},
      {"absent", [](json& m) { m.erase("metadata"); }, 0, "no creator-defined \"norva.classes\")"},
      {"another entry only", [](json& m) { m["metadata"]["creator_defined"] = {{"author", "me"}}; }, 0,
       "no creator-defined \"norva.classes\")"},
      {"not a number", [](json& m) { m["metadata"]["creator_defined"]["norva.classes"] = "3 classes"; }, 0,
       "creator-defined \"norva.classes\" is \"3 classes\", not a class count)"},
      {"zero", [](json& m) { m["metadata"]["creator_defined"]["norva.classes"] = "0"; }, 0,
       "creator-defined \"norva.classes\" is \"0\", not a class count)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Held by pointer because it is built inside the capture lambda but must outlive it.
    std::unique_ptr<Loaded> l;
    const std::string log =
        norva_ocr::testing_support::log_messages(norva_test::capture_stderr([&] { l = std::make_unique<Loaded>("0", "1", c.patch); }));
    ASSERT_TRUE(l->ok) << log;
    EXPECT_EQ(l->engine.classes(), c.classes);
    // With a usable count, only the prefix's absence is checked.
    if (c.said.empty()) {
      EXPECT_EQ(log.find(no_count), std::string::npos) << log;
      continue;
    }
    // The full message names the package path, the reason, and that the dictionary cannot be
    // checked.
    EXPECT_NE(log.find("[apple] ANE package " + l->package + " " + no_count + c.said +
                       " — the recognition dictionary cannot be checked against it"),
              std::string::npos)
        << log;
    // A second engine on the package shares its service: nothing more is said.
    AneRecEngine again;
    // The shape index is set inside the capture only, for the second load on the same package.
    const std::string second = norva_test::capture_stderr([&] {
      ScopedEnv idx("NORVA_APPLE_ANE_SHAPE_IDX", "0");
      EXPECT_TRUE(again.load(l->package, kStepsH, kStepsW));
    });
    // The second engine reports the same missing count, 0, yet logs nothing.
    EXPECT_EQ(again.classes(), 0);
    EXPECT_EQ(second.find(no_count), std::string::npos) << second;
  }
}

// Loading issues one warm-up prediction per worker, so the counter rises by the worker count: "3"
// gives 3, "0" clamps to 1, "abc" falls back to 2.
TEST(AppleAneService, EveryWorkerLoadsAndWarmsUpItsOwnModel) {
  for (const auto& [value, workers] : {std::pair<const char*, uint64_t>{"3", 3}, {"0", 1}, {"abc", 2}}) {
    SCOPED_TRACE(value);
    const uint64_t before = hooks::prediction_count();
    Loaded l("0", value);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(hooks::prediction_count() - before, workers);
  }
}

// Five rows fit the pinned batch of 8. They go through both the blocking run() and the
// begin_run/finish_run pair, with two workers.
TEST(AppleAneService, RowsComeBackAtTheirPlaces) {
  Loaded l("2", "2");
  ASSERT_TRUE(l.ok);
  const auto rows = norva_test::steps_rows(5, 1, 2.0f);
  Outputs out(5);
  EXPECT_TRUE(l.engine.run(rows.input.data(), 5, out.idx.data(), out.score.data()));
  expect_rows(out, rows);
  Outputs ticketed(5);
  const auto ticket = l.engine.begin_run(rows.input.data(), 5, ticketed.idx.data(), ticketed.score.data());
  ASSERT_TRUE(ticket && ticket->has_request());
  EXPECT_TRUE(l.engine.finish_run(ticket));
  EXPECT_TRUE(l.engine.finish_run(ticket));  // collected again: the same answer
  expect_rows(ticketed, rows);
}

// Checks how queued requests are pooled into predictions of at most the pinned batch.
TEST(AppleAneService, ThreeRequestsOfThreeRowsPoolTwoThenOne) {
  Loaded l("2", "1");  // pinned batch 8, one worker
  ASSERT_TRUE(l.ok);
  // The worker is held in a first prediction while the three requests queue up.
  hooks::hold_predictions(true);
  const auto first_rows = norva_test::steps_rows(1, 0);
  Outputs first(1);
  // A single-row request occupies the only worker; the hold keeps it inside its prediction.
  const auto first_ticket = l.engine.begin_run(first_rows.input.data(), 1, first.idx.data(), first.score.data());
  // Waiting here means all three later requests are queued before the worker can take any of them.
  wait_until_held(1);
  const StepsRows rows[3] = {norva_test::steps_rows(3, 0, 1.0f), norva_test::steps_rows(3, 1, 2.0f),
                             norva_test::steps_rows(3, 2, 3.0f)};
  std::vector<Outputs> outs(3, Outputs(3));
  std::vector<std::shared_ptr<AneTicket>> tickets;
  for (int i = 0; i < 3; ++i)
    tickets.push_back(l.engine.begin_run(rows[i].input.data(), 3, outs[i].idx.data(), outs[i].score.data()));
  // Counted before the hold is released, so the held prediction is included in the three expected.
  const uint64_t before = hooks::prediction_count();
  hooks::hold_predictions(false);
  EXPECT_TRUE(l.engine.finish_run(first_ticket));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(l.engine.finish_run(tickets[i]));
    expect_rows(outs[i], rows[i]);
  }
  // The held one, then 3 + 3 (3 more would make 9 > 8), then the last 3.
  EXPECT_EQ(hooks::prediction_count() - before, 3u);
}

// A request of 9 rows does not fit the pinned batch of 8: begin_run returns a ticket with no
// request and zeroes the caller's outputs. Neither finish_run nor run succeeds, and no prediction
// starts.
TEST(AppleAneService, MoreRowsThanThePinnedBatchAreRejectedWithZeroedOutputs) {
  Loaded l("2", "1");
  ASSERT_TRUE(l.ok);
  const auto rows = norva_test::steps_rows(9, 0);
  Outputs out(9);
  const uint64_t before = hooks::prediction_count();
  std::shared_ptr<AneTicket> ticket;
  const std::string log = norva_test::capture_stderr(
      [&] { ticket = l.engine.begin_run(rows.input.data(), 9, out.idx.data(), out.score.data()); });
  EXPECT_NE(log.find("[apple] ANE submit of 9 rows exceeds the pinned batch 8 — rejecting (the shared planner must "
                     "chunk at the batch shape)"),
            std::string::npos)
      << log;
  // Rejection still yields a ticket object; only its request is missing.
  ASSERT_NE(ticket, nullptr);
  EXPECT_FALSE(ticket->has_request());
  EXPECT_TRUE(out.zero());
  EXPECT_FALSE(l.engine.finish_run(ticket));
  EXPECT_FALSE(l.engine.run(rows.input.data(), 9, out.idx.data(), out.score.data()));
  EXPECT_EQ(hooks::prediction_count(), before);  // nothing was queued
  // Zero or negative row counts give no ticket at all.
  EXPECT_EQ(l.engine.begin_run(rows.input.data(), 0, out.idx.data(), out.score.data()), nullptr);
  EXPECT_EQ(l.engine.begin_run(rows.input.data(), -2, out.idx.data(), out.score.data()), nullptr);
}

// The prediction is delayed by 300 ms while the wait is allowed about 1 ms, so finish_run gives up
// before the result exists.
TEST(AppleAneService, TimedOutRequestGetsZerosAndTheLatePredictionWritesNothing) {
  Loaded l("2", "1");
  ASSERT_TRUE(l.ok);
  const auto rows = norva_test::steps_rows(3, 0);
  Outputs late(3);
  hooks::delay_next_prediction(300);
  // Kept until the end: the time-out alone must stop the late write.
  const auto ticket = l.engine.begin_run(rows.input.data(), 3, late.idx.data(), late.score.data());
  {
    // Set only around finish_run, after begin_run has queued the request, so it governs that wait.
    ScopedEnv timeout("NORVA_APPLE_ANE_TIMEOUT_MS", "-5");  // 1 ms
    bool ok = true;
    const std::string log = norva_test::capture_stderr([&] { ok = l.engine.finish_run(ticket); });
    EXPECT_FALSE(ok);
    // The message counts the request's rows.
    EXPECT_NE(log.find("[apple] ANE submit timed out after 3 rows — treating as failure"), std::string::npos) << log;
    EXPECT_TRUE(late.zero());
    EXPECT_FALSE(l.engine.finish_run(ticket));  // abandoned stays failed
  }
  // The caller owns its buffers again at once: anything a worker wrote now would race with
  // these writes (ThreadSanitizer) or show in the sentinel check.
  std::fill(late.idx.begin(), late.idx.end(), -7);
  // Rewriting the sentinel here makes any later write by the worker detectable by untouched()
  // below.
  std::fill(late.score.begin(), late.score.end(), -7.0f);
  // One worker serves the FIFO in order: when the next request is back, the late
  // prediction has been delivered.
  Outputs next(3);
  // Blocks until this request is back, by which time the single worker has finished the delayed
  // one ahead of it.
  EXPECT_TRUE(l.engine.run(rows.input.data(), 3, next.idx.data(), next.score.data()));
  expect_rows(next, rows);
  // The late prediction's result was dropped: the refilled sentinels remain.
  EXPECT_TRUE(late.untouched());
}

// Dropping the only ticket to a queued request abandons it, and the worker then skips its buffers.
TEST(AppleAneService, DroppedTicketAbandonsItsRequestWhileQueued) {
  Loaded l("2", "1");
  ASSERT_TRUE(l.ok);
  hooks::hold_predictions(true);
  const auto rows = norva_test::steps_rows(2, 0);
  Outputs first(2);
  const auto first_ticket = l.engine.begin_run(rows.input.data(), 2, first.idx.data(), first.score.data());
  // Ensures the first request is inside the held prediction, so the next one stays queued.
  wait_until_held(1);
  // Queued behind the held prediction, then given up: its buffers are freed before the
  // worker reaches it (AddressSanitizer reports any later read or write).
  auto input = std::make_unique<std::vector<float>>(rows.input);
  auto dropped = std::make_unique<Outputs>(2);
  auto ticket = l.engine.begin_run(input->data(), 2, dropped->idx.data(), dropped->score.data());
  ASSERT_TRUE(ticket && ticket->has_request());
  // The ticket is released before the input and output buffers are freed.
  ticket.reset();
  input.reset();
  dropped.reset();
  const auto more = norva_test::steps_rows(3, 1);
  Outputs after(3);
  // Queued behind the abandoned request while the hold is still on.
  const auto after_ticket = l.engine.begin_run(more.input.data(), 3, after.idx.data(), after.score.data());
  hooks::hold_predictions(false);
  EXPECT_TRUE(l.engine.finish_run(first_ticket));
  EXPECT_TRUE(l.engine.finish_run(after_ticket));
  expect_rows(first, rows);
  expect_rows(after, more);  // pooled behind the abandoned rows' place
}

// The first two predictions fail: the held single row, then one prediction pooling the 2-row and
// 3-row requests (5 rows fit in 8).
TEST(AppleAneService, FailedPredictionBlanksEveryPooledRequest) {
  Loaded l("2", "1");
  ASSERT_TRUE(l.ok);
  hooks::hold_predictions(true);
  const auto one = norva_test::steps_rows(1, 0);
  Outputs first(1);
  const auto first_ticket = l.engine.begin_run(one.input.data(), 1, first.idx.data(), first.score.data());
  wait_until_held(1);
  const auto rows = norva_test::steps_rows(3, 2);
  // `a` takes the first two rows of the same input that `b` takes whole.
  Outputs a(2), b(3);
  const auto ta = l.engine.begin_run(rows.input.data(), 2, a.idx.data(), a.score.data());
  const auto tb = l.engine.begin_run(rows.input.data(), 3, b.idx.data(), b.score.data());
  hooks::fail_next_predictions(2, "injected");  // the held one, then the pooled pair
  // The hold is released inside the capture, so the worker's messages land in `log`.
  std::string log = norva_test::capture_stderr([&] {
    hooks::hold_predictions(false);
    // All three finishes report failure, and their outputs are zeroed rather than left at the
    // sentinel.
    EXPECT_FALSE(l.engine.finish_run(first_ticket));
    EXPECT_FALSE(l.engine.finish_run(ta));
    EXPECT_FALSE(l.engine.finish_run(tb));
  });
  EXPECT_TRUE(first.zero());
  EXPECT_TRUE(a.zero());
  EXPECT_TRUE(b.zero());
  // One message names the failed prediction with the injected reason; the next counts the two
  // pooled requests it blanked.
  EXPECT_NE(log.find("[apple] ANE predict W16 B8 failed: injected"), std::string::npos) << log;
  EXPECT_NE(log.find("[apple] ANE predict FAILED for 2 pooled request(s) at W16 — blanking their tokens (was: "
                     "silently scattering the previous iteration's staging rows)"),
            std::string::npos)
      << log;
  // The service goes on.
  Outputs again(3);
  // A later request after the failures is served normally.
  EXPECT_TRUE(l.engine.run(rows.input.data(), 3, again.idx.data(), again.score.data()));
  expect_rows(again, rows);
}

// The score output's element type and both outputs' row alignment are patched; float16 is only
// checked to 1e-3, the others to 1e-6.
TEST(AppleAneService, ScoresOfEveryFloatTypeAndPaddedRowsComeBackAsFloat32) {
  struct Case {
    const char* type;
    int alignment;
    float tolerance;
  };
  for (const Case c : {Case{"float16", 1, 1e-3f}, Case{"float16", 16, 1e-3f}, Case{"float64", 1, 1e-6f},
                       Case{"float32", 32, 1e-6f}}) {
    SCOPED_TRACE(testing::Message() << c.type << " rows of " << c.alignment);
    // Shape index "1" pins batch 4, so the four rows fill one prediction.
    Loaded l("1", "1", [&](nlohmann::json& m) {
      m["outputs"][1]["type"] = c.type;
      m["outputs"][0]["row_alignment"] = c.alignment;
      m["outputs"][1]["row_alignment"] = c.alignment;
    });
    ASSERT_TRUE(l.ok);
    const auto rows = norva_test::steps_rows(4, 2, 2.5f);
    Outputs out(4);
    EXPECT_TRUE(l.engine.run(rows.input.data(), 4, out.idx.data(), out.score.data()));
    expect_rows(out, rows, c.tolerance);
  }
}

// Each patch breaks the package so that no service starts. Only the one that is no longer a
// package logs anything; the other four must not log any "[apple] ANE" line.
TEST(AppleAneService, PackagesThatCannotServeStayOffAndFailedKeysStayFailed) {
  using nlohmann::json;
  struct Case {
    const char* what;
    std::function<void(json&)> patch;
    const char* log;  // empty: fails silently
  };
  const Case cases[] = {
      {"no index output", [](json& m) { m["outputs"].erase(0); }, ""},
      {"no score output", [](json& m) { m["outputs"].erase(1); }, ""},
      {"two index outputs", [](json& m) { m["outputs"][1]["type"] = "int32"; }, ""},
      {"input not named x", [](json& m) { m["inputs"][0]["name"] = "image"; }, ""},
      {"not a package", [](json& m) { m.erase("format"); }, "[apple] CoreML compile failed for "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool ok = true;
    const std::string log = norva_test::capture_stderr([&] {
      Loaded l("0", "1", c.patch);
      // Counts as serving if either the load or the engine's ready state says so; both must be
      // false.
      ok = l.ok || l.engine.ready();
    });
    EXPECT_FALSE(ok);
    if (*c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("[apple] ANE"), std::string::npos) << log;
    }
  }
  TempDir dir;
  AneRecEngine engine;
  ScopedEnv workers("NORVA_APPLE_ANE_WORKERS", "1");
  // A package path that does not exist cannot load.
  EXPECT_FALSE(engine.load(dir.path() + "/missing.mlpackage", kStepsH, kStepsW));
  // Sizes of nothing are refused before any service is made, so they cannot fail the key.
  const std::string fine = copy_package(dir, "rec_ane_16.mlpackage", {}, "fine.mlpackage");
  // Zero height and negative width are refused, and the same package then still loads at the right
  // size.
  EXPECT_FALSE(engine.load(fine, 0, kStepsW));
  EXPECT_FALSE(engine.load(fine, kStepsH, -16));
  EXPECT_TRUE(engine.load(fine, kStepsH, kStepsW));

  // Rows of another size than the model's: the warm-up fails, and the key stays failed even
  // for the right size.
  const std::string package = copy_package(dir, "rec_ane_16.mlpackage");
  // Width 20 makes the warm-up prediction fail on the input's shape.
  const std::string log = norva_test::capture_stderr([&] { EXPECT_FALSE(engine.load(package, kStepsH, 20)); });
  EXPECT_NE(log.find("[apple] ANE warm predict failed: input 'x' shape [1, 3, 4, 20]"), std::string::npos) << log;
  // The failure is remembered for this package, so even the right width now fails.
  EXPECT_FALSE(engine.load(package, kStepsH, kStepsW));
  EXPECT_FALSE(engine.ready());
  const auto rows = norva_test::steps_rows(1, 0);
  Outputs out(1);
  // A failed engine gives no ticket, cannot finish a null ticket, and cannot run.
  EXPECT_EQ(engine.begin_run(rows.input.data(), 1, out.idx.data(), out.score.data()), nullptr);
  EXPECT_FALSE(engine.finish_run(nullptr));
  EXPECT_FALSE(engine.run(rows.input.data(), 1, out.idx.data(), out.score.data()));
}

// The service already loaded for 4x16 inputs refuses an engine asking for 4x32, while one asking
// for 4x16 shares it.
TEST(AppleAneService, AnEngineOfAnotherInputSizeDoesNotShareTheService) {
  Loaded l("0", "1");
  ASSERT_TRUE(l.ok);
  AneRecEngine other;
  const std::string log = norva_test::capture_stderr([&] {
    ScopedEnv idx("NORVA_APPLE_ANE_SHAPE_IDX", "0");
    EXPECT_FALSE(other.load(l.package, kStepsH, 32));
  });
  EXPECT_NE(log.find("is loaded for 4x16 inputs, not 4x32"), std::string::npos) << log;
  EXPECT_FALSE(other.ready());
  AneRecEngine same;  // the same size shares it
  ScopedEnv idx("NORVA_APPLE_ANE_SHAPE_IDX", "0");
  EXPECT_TRUE(same.load(l.package, kStepsH, kStepsW));
}

// Four threads each send 20 requests to two workers at once; any failed run, wrong index or score
// off by more than 1e-6 adds one to the shared counter.
TEST(AppleAneService, ManySubmittersShareTheWorkers) {
  Loaded l("2", "2");
  ASSERT_TRUE(l.ok);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Cycles the row count from 1 to 4; for example, t = 2 and i = 3 give 1 + 5 % 4 = 2 rows.
        const int n = 1 + (t + i) % 4;
        const auto rows = norva_test::steps_rows(n, t + i, 1.0f + 0.25f * t);
        Outputs out(n);
        const auto ticket = l.engine.begin_run(rows.input.data(), n, out.idx.data(), out.score.data());
        // Indices are compared as whole vectors; scores are compared element by element below.
        if (!l.engine.finish_run(ticket) || out.idx != rows.indices) ++wrong;
        for (size_t k = 0; k < out.score.size(); ++k)
          if (std::abs(out.score[k] - rows.scores[k]) > 1e-6f) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Runs in a child process with contention statistics turned on. The lambda returns an empty string
// when every check passes, and otherwise a description of the first one that failed; the child is
// expected to exit with code 0.
TEST(AppleAneService, StatisticsNameTheServiceAndCountItsWork) {
  EXPECT_EXIT(norva_test::in_child([] {
                setenv("NORVA_APPLE_CONTENTION", "1", 1);
                Loaded* l = nullptr;
                const std::string log = norva_test::capture_stderr([&] { l = new Loaded("2", "1"); });
                if (!l->ok) return std::string("not loaded");
                // The load line lists the enumerated shapes, then the pinned batch and worker
                // count.
                const std::string line = "[apple] ANE " + l->package + " W16: enumerated shapes [1 4 8 ] ";
                if (log.find(line + "pinned batch=8 workers=1") == std::string::npos) return "load line: " + log;
                const auto rows = norva_test::steps_rows(3, 0);
                Outputs out(3);
                if (!l->engine.run(rows.input.data(), 3, out.idx.data(), out.score.data())) return std::string("run");
                // The dump must list each named statistic, indented by two spaces.
                const std::string table = norva_test::capture_stderr([] { contention_dump(); });
                for (const std::string name : {"ane_predict_W16_b8", "ane_qwait_W16", "ane_queue_depth",
                                               "ane_submit_wait", "ane_predict "})
                  if (table.find("  " + name) == std::string::npos) return "no " + name + ": " + table;
                return std::string();
              }),
              testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::apple
