/*
 * Tests how the Apple recognizer's tier, model directory, bucket widths, Neural Engine width limit
 * and Core ML package locations are found from paths and environment settings. Most tests walk a
 * table of cases under SCOPED_TRACE, so a failure names the input that broke. Settings are changed
 * through ScopedEnv objects whose scopes bound each setting, so the order of the blocks in a test
 * decides which setting a call sees. The test about a missing HOME runs in a child process and
 * reports through its exit code.
 */
#include "apple/stages/rec_discovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apple/coreml/coreml_test_util.hpp"
#include "support/child.hpp"

namespace norva_ocr::apple {
namespace {

using norva_test::ScopedEnv;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Only the recognizer's own directory or file name tells its tier: a user or a folder named
// "small" higher up says nothing about the model.
TEST(AppleRecDiscovery, TierComesFromTheLastPathComponentOnly) {
  struct Case {
    const char* path;
    const char* tier;
  };
  // Only the last component counts, and a trailing slash is skipped over ("exports/rec_small/"
  // gives small). A tier word in a parent directory gives nothing. "x/medium_tiny" holds two tier
  // words and gives medium. Empty and root paths have no component and give no tier.
  for (const Case& c : {Case{"models/ppocrv6_small_rec", "small"}, Case{"/home/small/models/ppocrv6_rec", ""},
                        Case{"/srv/medium/tiny_models/dict.txt", ""}, Case{"exports/rec_small/", "small"},
                        Case{"x/medium_tiny", "medium"}, Case{"dict_tiny.txt", "tiny"}, Case{"", ""},
                        Case{"/", ""}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(rec_tier_from_name(c.path), c.tier);
  }
}

// A bucket directory stands for the model directory above it; any other directory is one.
TEST(AppleRecDiscovery, ModelDirectoryOfABucketIsItsParent) {
  struct Case {
    std::string dir, model;
  };
  // A bare relative bucket name like "rec_b32" has no written parent, so its model directory is
  // expected to be the absolute current directory.
  const std::string cwd = std::filesystem::current_path().string();
  // A bucket directory is "rec_b" followed by digits only: "rec_b", "rec_b32x" and "rec_bucket"
  // stand for themselves, while "/rec_b32" climbs to the root.
  for (const Case& c : {Case{"/m/ppocrv6_small/rec_b320", "/m/ppocrv6_small"}, Case{"/m/ppocrv6_small/rec_b320/", "/m/ppocrv6_small"},
                        Case{"/m/ppocrv6_small", "/m/ppocrv6_small"}, Case{"/m/rec_b", "/m/rec_b"},
                        Case{"/m/rec_b32x", "/m/rec_b32x"}, Case{"/m/rec_bucket", "/m/rec_bucket"},
                        Case{"/rec_b32", "/"}, Case{"rec_b32", cwd}}) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(rec_model_dir(c.dir), c.model);
  }
}

TEST(AppleRecDiscovery, BucketListsAreReadUpToTheFirstPlaceWithoutANumber) {
  struct Case {
    const char* text;
    std::vector<int64_t> widths;
  };
  // The result is sorted ascending with the repeated 320 and the non-positive -5 and 0 left out.
  // An empty field ("320,,480") or a number with trailing letters ("320x,480") ends the reading,
  // keeping only what came before it. A leading space is accepted.
  for (const Case& c : {Case{"800, 320,480,-5,320", {320, 480, 800}}, Case{"320,,480", {320}}, Case{"abc", {}},
                        Case{"0,640", {640}}, Case{"320x,480", {320}}, Case{" 96", {96}}, Case{"", {}}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rec_bucket_widths(c.text), c.widths);
  }
  // With the setting unset, the nine built-in widths are used. Once it is set, its parsed list
  // replaces them entirely.
  ScopedEnv unset("NORVA_APPLE_REC_BUCKETS", nullptr);
  EXPECT_EQ(rec_bucket_candidates(), (std::vector<int64_t>{320, 480, 800, 1200, 1600, 2000, 2500, 3200, 4000}));
  ScopedEnv set("NORVA_APPLE_REC_BUCKETS", "480, 64");
  EXPECT_EQ(rec_bucket_candidates(), (std::vector<int64_t>{64, 480}));
}

TEST(AppleRecDiscovery, NeuralEngineWidthLimitIsClamped) {
  struct Case {
    const char* value;
    int32_t width;
  };
  // Unset, or any value that is not wholly a number ("abc", "64px"), gives the default of 800.
  // Numbers are clamped into 0..8192, so -1 gives 0 and 10000 gives 8192.
  for (const Case& c : {Case{nullptr, 800}, Case{"-1", 0}, Case{"10000", 8192}, Case{"640", 640}, Case{"abc", 800},
                        Case{"64px", 800}}) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
    ScopedEnv env("NORVA_APPLE_ANE_MAXW", c.value);
    EXPECT_EQ(ane_max_width(), c.width);
  }
}

TEST(AppleRecDiscovery, TierFromSettingNamesThenLabelCount) {
  ScopedEnv no_tier("NORVA_APPLE_REC_TIER", nullptr);
  ScopedEnv no_model("OCR_MODEL", nullptr);
  // With no settings and no tier word in either name, the dictionary's label count decides: 6906
  // labels means tiny, and an unknown count such as 100 gives no tier.
  EXPECT_EQ(resolve_rec_tier("m/rec", "m/dict.txt", 6906), "tiny");
  EXPECT_EQ(resolve_rec_tier("m/rec", "m/dict.txt", 100), "");
  EXPECT_EQ(resolve_rec_tier("m/rec", "m/small_dict.txt", 6906), "small");  // names before counts
  // A tier word in the recognizer's own name wins over one in the dictionary's name.
  EXPECT_EQ(resolve_rec_tier("m/rec_medium", "m/small_dict.txt", 6906), "medium");
  // The ambiguous size, with "small" and "medium" only above the recognizer's own names.
  EXPECT_EQ(resolve_rec_tier("/small/medium/rec", "/small/dict.txt", 18710), kRecTierSmallOrMedium);
  {
    // OCR_MODEL settles the ambiguous 18710-label case.
    ScopedEnv model("OCR_MODEL", "medium");
    EXPECT_EQ(resolve_rec_tier("m/rec", "m/dict.txt", 18710), "medium");
  }
  {
    ScopedEnv model("OCR_MODEL", "Small");  // exact words only
    EXPECT_EQ(resolve_rec_tier("m/rec", "m/dict.txt", 18710), kRecTierSmallOrMedium);
  }
  // NORVA_APPLE_REC_TIER wins over everything, even the tiny in the recognizer's own name.
  ScopedEnv tier("NORVA_APPLE_REC_TIER", "medium");
  EXPECT_EQ(resolve_rec_tier("m/rec_tiny", "m/dict.txt", 6906), "medium");
}

// The setting becomes part of package paths: anything but a tier name is said and ignored.
TEST(AppleRecDiscovery, TierSettingOtherThanATierNameIsIgnored) {
  ScopedEnv no_model("OCR_MODEL", nullptr);
  // Each rejected value is a path escape, a wrong case, the ambiguous marker's spelling or a name
  // with a trailing space. Every one falls back to the tiny taken from "rec_tiny" and is reported
  // once on stderr.
  for (const char* value : {"../../x", "small/../..", "SMALL", "small_or_medium", "tiny "}) {
    SCOPED_TRACE(value);
    ScopedEnv tier("NORVA_APPLE_REC_TIER", value);
    std::string got;
    const std::string log = norva_test::capture_stderr([&] { got = resolve_rec_tier("m/rec_tiny", "m/d.txt", 5); });
    EXPECT_EQ(got, "tiny");
    EXPECT_TRUE(contains(log, std::string("[apple] NORVA_APPLE_REC_TIER='") + value +
                                  "' is not a tier (tiny, small or medium) — ignoring it"))
        << log;
  }
}

TEST(AppleRecDiscovery, PackagesAreTriedInTheTierDirectoryThenFlat) {
  // The flat name carries the tier only when it is not tiny: for small, 480 gives
  // "rec_small_ane_480.mlpackage", while tiny's flat name has none.
  EXPECT_EQ(ane_package_candidates("/p", "tiny", 320),
            (std::vector<std::string>{"/p/tiny/rec_ane_320.mlpackage", "/p/rec_ane_320.mlpackage"}));
  EXPECT_EQ(ane_package_candidates("/p", "small", 480),
            (std::vector<std::string>{"/p/small/rec_ane_480.mlpackage", "/p/rec_small_ane_480.mlpackage"}));
}

TEST(AppleRecDiscovery, PackageDirectoryIsTheSettingThenBesideTheExportThenHome) {
  norva_test::TempDir dir;
  const std::string exports = dir.path() + "/models/rec";
  std::filesystem::create_directories(exports);
  ScopedEnv no_dir("NORVA_APPLE_COREML_DIR", nullptr);
  ScopedEnv home("HOME", "/home/user");
  // Until a "coreml" directory exists beside the export's parent "models", the HOME default is
  // chosen.
  EXPECT_EQ(ane_package_dir(exports), "/home/user/.norva_mlc/coreml");
  std::filesystem::create_directories(dir.path() + "/models/coreml");
  EXPECT_EQ(ane_package_dir(exports), dir.path() + "/models/coreml");
  // A trailing slash on the export path must not turn "models/rec/" into a different parent.
  EXPECT_EQ(ane_package_dir(exports + "/"), dir.path() + "/models/coreml");
  ScopedEnv configured("NORVA_APPLE_COREML_DIR", "/opt/packages");
  EXPECT_EQ(ane_package_dir(exports), "/opt/packages");
}

// Without HOME there is no default directory (not one at the file-system root), said once.
TEST(AppleRecDiscovery, WithoutHomeThereIsNoDefaultPackageDirectory) {
  // In the child, each failed check returns a description of what went wrong and full success
  // returns an empty string. The test expects exit code 0.
  EXPECT_EXIT(norva_test::in_child([] {
                unsetenv("NORVA_APPLE_COREML_DIR");
                // Both an unset and an empty HOME must give no directory, but only the unset case
                // is expected to print the message.
                for (const char* home : {static_cast<const char*>(nullptr), ""}) {
                  ScopedEnv env("HOME", home);
                  std::string first, second;
                  const std::string log = norva_test::capture_stderr([&] {
                    first = ane_package_dir("/nowhere/rec");
                    second = ane_package_dir("/nowhere/rec");
                  });
                  if (!first.empty() || !second.empty()) return "a directory: " + first;
                  const std::string line = "[apple] HOME is not set: no default ANE package directory";
                  const size_t at = log.find(line);
                  if ((home == nullptr) != (at != std::string::npos)) return "said: " + log;
                  // A second match after the first one means the message was printed on both calls
                  // rather than once.
                  if (at != std::string::npos && log.find(line, at + 1) != std::string::npos) return "twice: " + log;
                }
                return std::string();
              }),
              testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::apple
