#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "support/temp_dir.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Child-process tests re-execute the binary, so settings read once per process start fresh
  // and no other thread's state is forked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Every temporary file of the run goes in one folder of this process's own, removed at the
  // end. A child re-executed for EXPECT_EXIT inherits it: the child ends with _exit, so what
  // its fixture made there (it runs the test's set-up again) is removed with the parent's folder.
  std::optional<norva_test::TempDir> temp;
  if (GTEST_FLAG_GET(internal_run_death_test).empty()) {
    temp.emplace("tests");
    setenv("TEST_TMPDIR", temp->path().c_str(), 1);
    setenv("TMPDIR", temp->path().c_str(), 1);
  }
  // The Apple backend's "GPU" is the CPU here: a real model's graph under the sanitizers on a
  // busy machine takes minutes, which the 30-second default would report as a GPU fault.
  // Tests of the time-out itself set or unset the variable in a child of their own.
  setenv("NORVA_APPLE_GPU_TIMEOUT_MS", "600000", 0);
  // Tests read log lines back (support/log_lines.hpp): the default level and the JSON format,
  // whatever the shell running them has set. Tests of other settings set them in a child.
  unsetenv("LOG_LEVEL");
  setenv("LOG_FORMAT", "json", 1);
  return RUN_ALL_TESTS();
}
