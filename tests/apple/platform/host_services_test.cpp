#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "apple/platform/module_location.hpp"
#include "apple/platform/system_log.hpp"
#include "support/child.hpp"

namespace norva_ocr::apple::platform {
namespace {

TEST(AppleHostServices, ModuleAndExecutableDirectoriesAreTheTestBinarysOwn) {
  const std::string exe_dir = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  EXPECT_EQ(executable_directory(), exe_dir);
  // The engine is linked into the test binary, so its image is the executable.
  EXPECT_EQ(module_directory(), exe_dir);
}

TEST(AppleHostServices, SystemLogWritesWholeLines) {
  const std::string long_text(3000, 'x');
  const std::string out = norva_test::capture_stderr([&] {
    system_log("[apple] value %d", 7);
    system_log("[apple] already ends\n");
    system_log("%s", long_text.c_str());
  });
  EXPECT_EQ(out, "[apple] value 7\n[apple] already ends\n" + long_text + "\n");
}

}  // namespace
}  // namespace norva_ocr::apple::platform
