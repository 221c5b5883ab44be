/*
 * Tests how the Metal device, the shader library and its compute pipelines are found, loaded and
 * cached. The library is looked up by detail::find_metallib over the directories from
 * detail::metallib_search_dirs, and NORVA_APPLE_METALLIB overrides that path. mtl_library and
 * mtl_pipeline throw runtime_errors whose messages name the path or function at fault. Tests that
 * set the environment or load the library run inside in_child, so nothing those loads cache
 * reaches other tests. Each child lambda returns an empty string when all its checks hold and a
 * description of the first mismatch otherwise.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "apple/device/metal_device.hpp"
#include "apple/kernels/shader_contract.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace norva_ocr::apple {
namespace {

namespace fs = std::filesystem;

// The message of the runtime_error `fn` throws, or "" when it throws none.
template <typename F>
std::string thrown(F fn) {
  // Only runtime_error is caught; any other exception type propagates out of thrown.
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Each test gets a fresh temporary root holding the exe, module and cwd directories that the
// search tests place library files in.
class AppleMetalDevice : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "exe");
    fs::create_directories(root_ / "module");
    fs::create_directories(root_ / "cwd");
  }
  // The default text is the library header line followed by the single function argmax.
  static void touch(const fs::path& p, const std::string& text = "norva-metallib 1\nargmax\n") {
    std::ofstream(p) << text;
  }
  norva_test::TempDir temp_{"apple_device"};
  fs::path root_ = temp_.path();
};

TEST_F(AppleMetalDevice, GraphDeviceWrapsTheDeviceOnce) {
  const platform::GraphDevice* device = mps_graph_device();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(&device->device(), mtl_device());
  // A second call returning the same pointer shows the graph device is created only once.
  EXPECT_EQ(mps_graph_device(), device);
}

TEST_F(AppleMetalDevice, LibraryIsLookedForBesideExecutableThenModuleButNeverInTheCurrentDir) {
  const std::string exe = (root_ / "exe").string(), module = (root_ / "module").string();
  touch(root_ / "cwd" / kMetallibName);
  const fs::path saved = fs::current_path();
  // Moving into a directory that holds the library shows the search never falls back to the
  // current directory; the old directory is restored before the next checks.
  fs::current_path(root_ / "cwd");
  EXPECT_EQ(detail::find_metallib({exe, module}), "");
  fs::current_path(saved);

  touch(root_ / "module" / kMetallibName);
  EXPECT_EQ(detail::find_metallib({exe, module}), (root_ / "module" / kMetallibName).string());
  // With a file in both directories, the executable's directory wins because it comes first in the
  // list.
  touch(root_ / "exe" / kMetallibName);
  EXPECT_EQ(detail::find_metallib({exe, module}), (root_ / "exe" / kMetallibName).string());
  // A directory bearing the library's name is not accepted; only a file counts.
  fs::create_directories(root_ / "dir_named_like_it" / kMetallibName);
  EXPECT_EQ(detail::find_metallib({(root_ / "dir_named_like_it").string()}), "");
}

TEST_F(AppleMetalDevice, TheBuildPutsTheLibraryBesideTheTestBinary) {
  const std::string beside =
      (fs::canonical("/proc/self/exe").parent_path() / kMetallibName).string();
  const std::string here = fs::canonical("/proc/self/exe").parent_path().string();
  // Executable and module coincide; the installed package keeps its companions in a folder.
  EXPECT_EQ(detail::metallib_search_dirs(),
            (std::vector<std::string>{here, here + "/" + kModuleCompanionDir}));
  EXPECT_EXIT(norva_test::in_child([&] {
                // Without the override, the default search alone decides the path.
                unsetenv("NORVA_APPLE_METALLIB");
                if (metallib_path() != beside) return std::string("path ") + metallib_path();
                const auto& names = mtl_library()->function_names();
                const std::vector<std::string> expected = {kFnResizeNormalize, kFnWarpCrops,
                                                           kFnThresholdU8, kFnArgmax,
                                                           kFnPackBgr8ToRgba};
                if (names != expected) return std::string("library lists other functions");
                // Asking for the same name twice must return the same pipeline object, so a
                // successful pipeline is cached.
                for (const std::string& n : expected)
                  if (mtl_pipeline(n.c_str()) != mtl_pipeline(n.c_str()))
                    return "pipeline for " + n + " made twice";
                return std::string();
              }),
              testing::ExitedWithCode(0), "");
}

TEST_F(AppleMetalDevice, OverridePointingNowhereFailsEveryTimeNamingThePath) {
  const std::string nowhere = (root_ / "absent" / kMetallibName).string();
  EXPECT_EXIT(norva_test::in_child([&] {
                setenv("NORVA_APPLE_METALLIB", nowhere.c_str(), 1);
                if (metallib_path() != nowhere) return std::string("override not used");
                const std::string expected = "[apple] failed to load Metal shader library at '" +
                                             nowhere +
                                             "' — set NORVA_APPLE_METALLIB or place "
                                             "norva_apple.metallib next to the "
                                             "executable/module (no such file)";
                // Two attempts giving the same message show that a failed load is tried again on
                // each call rather than stored.
                for (int attempt = 0; attempt < 2; ++attempt) {
                  const std::string got = thrown([] { mtl_library(); });
                  if (got != expected) return "attempt " + std::to_string(attempt) + ": " + got;
                }
                // Placed afterwards, the library loads: the failure was not remembered.
                fs::create_directories(fs::path(nowhere).parent_path());
                touch(nowhere);
                return mtl_library() ? std::string() : std::string("not loaded once placed");
              }),
              testing::ExitedWithCode(0), "");
}

TEST_F(AppleMetalDevice, PipelineFailuresAreReportedAndNotCached) {
  const std::string lib = (root_ / "exe" / kMetallibName).string();
  // The file lists pack_bgr8_to_rgba and fancy_blur but not argmax, which gives one missing
  // function and one listed function that cannot be built.
  touch(lib, "norva-metallib 1\npack_bgr8_to_rgba\nfancy_blur\n");
  EXPECT_EXIT(norva_test::in_child([&] {
                setenv("NORVA_APPLE_METALLIB", lib.c_str(), 1);
                for (int attempt = 0; attempt < 2; ++attempt) {
                  if (thrown([] { mtl_pipeline(kFnArgmax); }) !=
                      "[apple] shader function 'argmax' missing from " + lib)
                    return std::string("missing function, attempt ") + std::to_string(attempt);
                  if (thrown([] { mtl_pipeline("fancy_blur"); }) !=
                      "[apple] compute pipeline for 'fancy_blur' failed: the host layer has no "
                      "implementation of 'fancy_blur'")
                    return std::string("failed pipeline, attempt ") + std::to_string(attempt);
                }
                // The library gains the function: the earlier failure does not stick.
                touch(lib, "norva-metallib 1\nargmax\n");
                return mtl_pipeline(kFnPackBgr8ToRgba) ? std::string()
                                                       : std::string("pack pipeline missing");
              }),
              testing::ExitedWithCode(0), "");
}

TEST_F(AppleMetalDevice, MalformedLibraryFileIsRefusedWithItsReason) {
  const std::string lib = (root_ / "exe" / kMetallibName).string();
  touch(lib, "#!/bin/sh\nrm -rf /\n");  // the first line reads as a comment
  EXPECT_EXIT(norva_test::in_child([&] {
                setenv("NORVA_APPLE_METALLIB", lib.c_str(), 1);
                const std::string got = thrown([] { mtl_library(); });
                // Only the parenthesised reason is matched, so the wording around it can change
                // without failing this check.
                return got.find("(line 2: expected 'norva-metallib 1')") != std::string::npos
                           ? std::string()
                           : got;
              }),
              testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::apple
