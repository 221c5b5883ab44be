/*
 * Checks resolve_export_dir and has_export against directory layouts built in a scratch directory.
 * Each table case lists the files to create, the model path handed in, the path it should resolve
 * to and whether an export should be reported. The parameterized test creates the files and
 * compares both functions' answers. Separate tests cover the empty path and an export directory
 * reached through a symbolic link.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apple/backend/export_dir.hpp"
#include "apple/tiny_exports.hpp"

namespace norva_ocr::apple {
namespace {

namespace fs = std::filesystem;

// Creates the parent directories first, because the stream opens nothing in a directory that does
// not exist yet; the file gets two characters so it is not empty.
void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "{}";
}

// One layout: files are created, `path` is handed to both functions, and `resolved` is joined to
// the scratch directory to give the expected result.
struct ExportDirCase {
  const char* name;
  std::vector<const char*> files;  // relative to the scratch directory
  const char* path;                // the model path given
  const char* resolved;            // relative; "" for the empty result
  bool has_export;
};

// Makes gtest print the case's name instead of the struct's raw bytes when a case fails.
void PrintTo(const ExportDirCase& c, std::ostream* os) { *os << c.name; }

class ExportDir : public ::testing::TestWithParam<ExportDirCase> {};

// The last argument names each generated test after its case, so every case name must be unique
// and usable as an identifier.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ExportDir,
    ::testing::Values(
        ExportDirCase{"GraphBesideTheFile", {"det/graph.json"}, "det.onnx", "det", true},
        ExportDirCase{"OneGraphOneLevelDown", {"det/sub/graph.json", "det/notes/readme"}, "det.onnx", "det/sub",
                      true},
        // Several canvases: the stage gets the directory holding all of them, whatever
        // order the file system lists them in.
        ExportDirCase{"SeveralCanvases",
                      {"det/det_c960x960/graph.json", "det/det_c640x1280/graph.json", "det/det_c1280x640/graph.json"},
                      "det.onnx", "det", true},
        ExportDirCase{"SeveralBuckets", {"rec/rec_b320/graph.json", "rec/rec_b480/graph.json"}, "rec.onnx", "rec",
                      true},
        ExportDirCase{"NoExport", {"det.onnx"}, "det.onnx", "det.onnx", false},
        ExportDirCase{"StemDirectoryWithoutGraph", {"det/sub/weights.bin"}, "det.onnx", "det.onnx", false},
        ExportDirCase{"DirectoryGivenWithGraphTwoLevelsDown", {"exp/a/b/graph.json"}, "exp", "exp", false},
        ExportDirCase{"DirectoryGivenHoldingCanvases", {"exp/det_c960x960/graph.json"}, "exp", "exp", true},
        ExportDirCase{"DirectoryGivenHoldingGraph", {"cls/graph.json"}, "cls", "cls", true}),
    [](const ::testing::TestParamInfo<ExportDirCase>& info) { return std::string(info.param.name); });

TEST_P(ExportDir, ResolvesAndReports) {
  const ExportDirCase& c = GetParam();
  test::ScratchDir dir("export_dir");
  // Files are placed relative to the scratch directory, so every case starts from an empty tree of
  // its own.
  for (const char* f : c.files) touch(dir.path() / f);
  const std::string path = dir.sub(c.path);
  // An empty `resolved` stays the empty string instead of being joined to the scratch directory.
  const std::string want = std::string(c.resolved).empty() ? "" : dir.sub(c.resolved);
  EXPECT_EQ(resolve_export_dir(path), want);
  EXPECT_EQ(has_export(path), c.has_export);
}

// With no path at all, nothing is resolved and no export is reported.
TEST(ExportDirPaths, EmptyPath) {
  EXPECT_EQ(resolve_export_dir(""), "");
  EXPECT_FALSE(has_export(""));
}

// The graph lives under `store`, and `rec` holds only a link to it; the expected answer is the
// link's path under `rec`, not the link's target.
TEST(ExportDirPaths, FollowsSymbolicLinksToExportDirectories) {
  test::ScratchDir dir("export_dir_link");
  touch(dir.path() / "store" / "rec_b320" / "graph.json");
  fs::create_directories(dir.path() / "rec");
  fs::create_directory_symlink(dir.path() / "store" / "rec_b320", dir.path() / "rec" / "rec_b320");
  EXPECT_EQ(resolve_export_dir(dir.sub("rec.onnx")), dir.sub("rec/rec_b320"));
  EXPECT_TRUE(has_export(dir.sub("rec.onnx")));
}

}  // namespace
}  // namespace norva_ocr::apple
