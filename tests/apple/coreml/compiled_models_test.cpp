// Compiled packages are kept per path; failures are not, so a fixed package compiles.
#include <gtest/gtest.h>

#include <filesystem>

#include "apple/coreml/compiled_models.hpp"
#include "apple/coreml/coreml_test_util.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"

namespace norva_ocr::apple {
namespace {

using norva_test::copy_package;
using norva_test::TempDir;

// The steps depend on their order: compile a copied package, delete its manifest to show that the
// kept URL comes back without a new compile, then compile a broken copy and repair it.
TEST(AppleCoremlCompiled, SuccessIsKeptPerPathFailureIsNot) {
  TempDir dir;
  const std::string good = copy_package(dir, "rec_ane_16.mlpackage");
  // A successful compile here yields the package's own path as its URL, and the later checks rely
  // on that.
  const std::string location = coreml_compiled_url(good);
  EXPECT_EQ(location, good);
  // Kept: the package is not looked at again.
  std::filesystem::remove(good + "/manifest.json");
  EXPECT_EQ(coreml_compiled_url(good), location);

  const std::string bad = copy_package(dir, "rec_ane_16.mlpackage", [](nlohmann::json& m) { m.erase("outputs"); },
                                       "bad.mlpackage");
  // Seeded with a non-empty value so that the check below proves the failed call wrote the empty
  // string.
  std::string url = "unset";
  const std::string log = norva_ocr::testing_support::log_messages(norva_test::capture_stderr([&] { url = coreml_compiled_url(bad); }));
  EXPECT_EQ(url, "");
  EXPECT_NE(log.find("[apple] CoreML compile failed for " + bad + ": manifest.json: \"outputs\" must hold"),
            std::string::npos)
      << log;
  // Restoring the unpatched manifest lets the same path compile, which can happen only because the
  // earlier failure was not kept.
  std::filesystem::copy_file(norva_test::test_model("coreml/rec_ane_16.mlpackage/manifest.json"),
                             bad + "/manifest.json", std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(coreml_compiled_url(bad), bad);
}

}  // namespace
}  // namespace norva_ocr::apple
