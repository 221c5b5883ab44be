/*
 * Tests the per-stage profiling accumulators. They check that stage names follow id order, that
 * the JSON dump reports each stage's milliseconds and count and then resets them, that records
 * from several threads all count, and that ScopedStageTimer records only when PROFILE_STAGES is
 * "1". The in-process tests call dump_json first so they start from zeroed counters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "norva_ocr/prof.hpp"
#include "support/child.hpp"

namespace norva_ocr::prof {
namespace {

// Reads a stage's interval count straight from its accumulator, bypassing the dump.
uint64_t count_of(StageId id) { return accs()[id].count.load(); }

TEST(StageTiming, NamesInIdOrder) {
  EXPECT_STREQ(kStageNames[kDet], "det");
  EXPECT_STREQ(kStageNames[kDetPost], "det_post");
  EXPECT_STREQ(kStageNames[kRecDecode], "rec_decode");
  EXPECT_STREQ(kStageNames[kTable], "table");
  EXPECT_EQ(accs().size(), 14u);
}

TEST(StageTiming, DumpFormatsAndResets) {
  dump_json();  // start from zero
  record(kDetInfer, 2'500'000);
  record(kDetInfer, 1);
  record(kTable, 7);
  record(kStageCount, 1);  // out of range: ignored
  record(-1, 1);
  const std::string first = dump_json();
  // det_infer totals 2,500,001 ns, which prints as 2.500001 ms, and table's 7 ns prints as
  // 0.000007. The two out-of-range records change no stage.
  EXPECT_EQ(first,
            "{\"det\":{\"ms\":0.000000,\"count\":0},\"det_pre\":{\"ms\":0.000000,\"count\":0},"
            "\"det_infer\":{\"ms\":2.500001,\"count\":2},\"det_post\":{\"ms\":0.000000,\"count\":0},"
            "\"cls\":{\"ms\":0.000000,\"count\":0},\"rec_pre\":{\"ms\":0.000000,\"count\":0},"
            "\"rec_infer\":{\"ms\":0.000000,\"count\":0},\"rec_decode\":{\"ms\":0.000000,\"count\":0},"
            "\"rec\":{\"ms\":0.000000,\"count\":0},\"sort\":{\"ms\":0.000000,\"count\":0},"
            "\"combine\":{\"ms\":0.000000,\"count\":0},\"layout\":{\"ms\":0.000000,\"count\":0},"
            "\"formula\":{\"ms\":0.000000,\"count\":0},\"table\":{\"ms\":0.000007,\"count\":1}}");
  const std::string second = dump_json();
  EXPECT_EQ(second.find("\"count\":1"), std::string::npos);
  EXPECT_EQ(second.find("\"count\":2"), std::string::npos);
  // The dump also cleared the accumulator itself, not only what it reported.
  EXPECT_EQ(count_of(kDetInfer), 0u);
}

TEST(StageTiming, ConcurrentRecordsAllCounted) {
  dump_json();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i) record(kRecInfer, 3);
    });
  for (auto& t : threads) t.join();
  // 4 threads times 10000 records gives 40000 counts, and at 3 ns each the total is 120000 ns, so
  // no concurrent increment was lost.
  EXPECT_EQ(count_of(kRecInfer), 40000u);
  EXPECT_EQ(accs()[kRecInfer].total_ns.load(), 120000u);
  // Resets the counters so later tests start from zero.
  dump_json();
}

// PROFILE_STAGES is read once per process, hence the child processes.
TEST(StageTiming, TimersRecordOnlyWhenExactlyOne) {
  EXPECT_EXIT(norva_test::in_child([]() -> std::string {
                setenv("PROFILE_STAGES", "1", 1);
                {
                  ScopedStageTimer pre(kDetPre);
                  ScopedStageTimer infer(kDetInfer);
                  infer.stop();
                  infer.stop();  // a second stop adds nothing
                }
                setenv("PROFILE_STAGES", "0", 1);  // changes nothing once read
                { ScopedStageTimer post(kDetPost); }
                if (!enabled()) return "not enabled";
                // The stopped timer's destructor adds nothing further, so each stage ends with
                // exactly one interval.
                if (count_of(kDetPre) != 1 || count_of(kDetInfer) != 1 || count_of(kDetPost) != 1)
                  return "expected one interval per stage";
                return {};
              }),
              ::testing::ExitedWithCode(0), "");
  // Each of "true", an unset variable and "on" leaves profiling off.
  for (const char* value : {"true", "", "on"}) {
    EXPECT_EXIT(norva_test::in_child([value]() -> std::string {
                  if (value[0] == '\0') unsetenv("PROFILE_STAGES");
                  else setenv("PROFILE_STAGES", value, 1);
                  for (int i = 0; i < 3; ++i) ScopedStageTimer t(kDetPre);
                  if (enabled() || count_of(kDetPre) != 0) return std::string("recorded with ") + value;
                  return {};
                }),
                ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace norva_ocr::prof
