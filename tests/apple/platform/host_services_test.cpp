#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apple/platform/module_location.hpp"
#include "apple/platform/system_log.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"

namespace norva_ocr::apple::platform {
namespace {

TEST(AppleHostServices, ModuleAndExecutableDirectoriesAreTheTestBinarysOwn) {
  const std::string exe_dir = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  EXPECT_EQ(executable_directory(), exe_dir);
  // The engine is linked into the test binary, so its image is the executable.
  EXPECT_EQ(module_directory(), exe_dir);
}

// The host's system log is the engine's logger: one log line per call, at the weight the
// call names, so LOG_LEVEL filters the Apple backend's lines like any other.
TEST(AppleHostServices, SystemLogWritesWholeLogLines) {
  const std::string long_text(3000, 'x');
  const std::string out = norva_test::capture_stderr([&] {
    system_log("[apple] value %d", 7);
    system_log_warning("[apple] already ends\n");
    system_log_info("%s", long_text.c_str());
    system_log_debug("[apple] hidden at the default level");
    system_log("[apple] path %s", "a\nb");  // a control byte never starts a line of its own
  });
  EXPECT_EQ(norva_ocr::testing_support::log_rows(out),
            (std::vector<std::string>{"error: [apple] value 7", "warn: [apple] already ends", "info: " + long_text,
                                      "error: [apple] path a b"}));
}

TEST(AppleHostServices, SystemLogFollowsTheLogLevel) {
  EXPECT_EXIT(norva_test::in_child([] {
                setenv("LOG_LEVEL", "error", 1);
                const std::string out = norva_test::capture_stderr([] {
                  system_log_warning("[apple] fallback");
                  system_log_info("[apple] status");
                  system_log("[apple] failure");
                });
                const auto rows = norva_ocr::testing_support::log_rows(out);
                return rows == std::vector<std::string>{"error: [apple] failure"} ? std::string() : "got: " + out;
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::apple::platform
