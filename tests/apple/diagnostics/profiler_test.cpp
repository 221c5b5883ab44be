/*
 * Tests the scope profiler: each ProfileScope adds its elapsed time and one call under its name,
 * and with NORVA_APPLE_PROFILE on the totals are printed as a table when the process exits. Each
 * case runs in a child process so the exit-time table can be matched against its stderr.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "apple/diagnostics/profiler.hpp"

namespace norva_ocr::apple {
namespace {

// The two names each get their own row, one of 2 calls and one of 1; the pattern requires exactly
// two rows between the header and the 54-character closing rule.
TEST(AppleProfiler, ExitTableSumsEachScopeName) {
  EXPECT_EXIT(
      {
        setenv("NORVA_APPLE_PROFILE", "yes", 1);
        for (int i = 0; i < 2; ++i) ProfileScope scope("rec.ctc(host)");
        { ProfileScope scope("det.dbpost(host)"); }
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      ("=== apple profile \\(total ms / calls / ms-per-call\\) ===\n"
                    "(  [a-z.()]+ +[0-9]+\\.[0-9]  +[12]  +[0-9]+\\.[0-9]{3}\n){2}"
                    "={54}\n"));
  // Names containing '(' and '+' are printed verbatim; three scopes with one name fold into a
  // single row of 3 calls.
  EXPECT_EXIT(
      {
        setenv("NORVA_APPLE_PROFILE", "yes", 1);
        for (int i = 0; i < 3; ++i) ProfileScope scope("cls.gpu(warp+fwd+sync)");
        std::exit(0);
      },
      testing::ExitedWithCode(0), ("  cls.gpu\\(warp\\+fwd\\+sync\\) +[0-9.]+  +3  "));
}

// When off, no table is written, and enabled() reports off.
TEST(AppleProfiler, NothingIsWrittenWhenOffOrEmpty) {
  EXPECT_EXIT(
      {
        setenv("NORVA_APPLE_PROFILE", "0", 1);
        { ProfileScope scope("rec.ctc(host)"); }
        std::exit(Profiler::enabled() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "^$");
  // Switched on but with no scope ever run, getting the profiler still writes nothing at exit.
  EXPECT_EXIT(
      {
        setenv("NORVA_APPLE_PROFILE", "1", 1);
        Profiler::get();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace norva_ocr::apple
