// The platform seam holds: only the host layer's own files include its host-only headers, so
// the Apple stages, kernels, queue and engine reach the platform through the seam headers
// alone, and another platform layer can replace the host_* files without touching them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/paths.hpp"

namespace {

TEST(AppleSeam, OnlyHostLayerFilesIncludeHostOnlyHeaders) {
  namespace fs = std::filesystem;
  const fs::path root = norva_test::source_dir();
  const std::string host_layer = (root / "src/apple/platform/host_").string();
  std::string offenders;
  for (const char* area : {"src", "include", "bindings", "validation", "bench"}) {
    if (!fs::is_directory(root / area)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / area)) {
      const std::string path = entry.path().string();
      if (!entry.is_regular_file() || path.rfind(host_layer, 0) == 0) continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find("#include \"apple/platform/host_") != std::string::npos) offenders += path + "\n";
    }
  }
  EXPECT_EQ(offenders, "");
}

}  // namespace
