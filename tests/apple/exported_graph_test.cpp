// Reading graph.json: every key's JSON type is checked and a malformed file is a load
// failure with a message, never an exception.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "apple/exported_graph.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace norva_ocr::apple {
namespace {

namespace fs = std::filesystem;

// Unknown keys at every level ("extra" at the top, "note" in an initializer, "x" in a node) are
// skipped without an error, and an attr may mix numbers, arrays and strings.
TEST(ExportedGraph, ReadsEveryKeyAndIgnoresUnknownOnes) {
  const std::string text = R"({"input":"x","output":"y","input_shape":[1,3,48,320],"extra":{"a":[1]},
    "initializers":[{"name":"w","offset":8,"nbytes":4,"shape":[],"note":"ignored"}],
    "nodes":[{"op":"Relu","in":["x"],"out":["y","z"],"attr":{"alpha":0.5,"perm":[0,1],"auto_pad":"SAME_UPPER"},"x":1},
             {"op":"Sigmoid","in":["y"],"out":["s"]}]})";
  ExportedGraph g;
  std::string error;
  ASSERT_TRUE(parse_exported_graph(text, g, error)) << error;
  EXPECT_EQ(g.input, "x");
  EXPECT_EQ(g.output, "y");
  EXPECT_EQ(g.input_shape, (std::vector<int64_t>{1, 3, 48, 320}));
  ASSERT_EQ(g.initializers.size(), 1u);
  EXPECT_EQ(g.initializers[0].offset, 8u);
  // An empty shape array is kept empty; it is not turned into a one-element shape.
  EXPECT_TRUE(g.initializers[0].shape.empty());
  ASSERT_EQ(g.nodes.size(), 2u);
  EXPECT_EQ(g.nodes[0].outputs, (std::vector<std::string>{"y", "z"}));
  // A string attribute is compared here directly with its text.
  EXPECT_EQ(g.nodes[0].attributes.at("auto_pad"), "SAME_UPPER");
  // A node with no "attr" key ends up with an empty attribute set rather than a failed parse.
  EXPECT_TRUE(g.nodes[1].attributes.empty());
}

TEST(ExportedGraph, MalformedTextIsALoadFailureWithAMessage) {
  // base holds the three required keys; each nested case below builds on it so that only the part
  // under test is malformed.
  const std::string base = R"("input":"x","output":"y","input_shape":[1,3])";
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"", "graph.json: [json.exception.parse_error"},
      {"{\"input\":", "graph.json: [json.exception.parse_error"},
      {"[1,2,3]", "graph.json: the top level must be an object"},
      {"\"text\"", "graph.json: the top level must be an object"},
      {R"({"output":"y","input_shape":[1]})", "graph.json: missing \"input\""},
      {R"({"input":7,"output":"y","input_shape":[1]})", "graph.json: \"input\" must be a string"},
      {R"({"input":"x","output":"y","input_shape":"1,3"})", "graph.json: \"input_shape\" must be an array of integers"},
      {R"({"input":"x","output":"y","input_shape":[1,3.5]})", "graph.json: \"input_shape\" must be an array of integers"},
      {R"({"input":"x","output":"y","input_shape":[18446744073709551615]})", "must be an array of 64-bit integers"},
      {"{" + base + R"(,"initializers":{}})", "graph.json: \"initializers\" must be an array of objects"},
      {"{" + base + R"(,"initializers":[1]})", "graph.json initializer 0: must be an object"},
      {"{" + base + R"(,"initializers":[{"name":"w","offset":-4,"nbytes":4,"shape":[1]}]})",
       "graph.json initializer 0: \"offset\" must be an unsigned integer"},
      {"{" + base + R"(,"initializers":[{"name":"w","offset":0,"nbytes":4.0,"shape":[1]}]})",
       "graph.json initializer 0: \"nbytes\" must be an unsigned integer"},
      {"{" + base + R"(,"initializers":[{"name":"w","offset":0,"nbytes":4}]})", "graph.json initializer 0: missing \"shape\""},
      {"{" + base + R"(,"nodes":[{"in":["x"]}]})", "graph.json node 0: missing \"op\""},
      {"{" + base + R"(,"nodes":[{"op":"Relu","in":"x"}]})", "graph.json node 0: \"in\" must be an array of strings"},
      {"{" + base + R"(,"nodes":[{"op":"Relu","out":[3]}]})", "graph.json node 0: \"out\" must be an array of strings"},
      {"{" + base + R"(,"nodes":[{"op":"Relu","attr":[1]}]})", "graph.json node 0: \"attr\" must be an object"},
      {"{" + base + R"(,"nodes":[{"op":"Relu","attr":{"pads":{"a":1}}}]})",
       "graph.json node 0: \"attr.pads\" must be a number, a string or an array of numbers"},
      {"{" + base + R"(,"nodes":[{"op":"Relu","attr":{"pads":[1,"2"]}}]})",
       "graph.json node 0: \"attr.pads\" must be a number, a string or an array of numbers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ExportedGraph g;
    std::string error;
    EXPECT_FALSE(parse_exported_graph(c.text, g, error));
    // Passes when the expected text appears anywhere in the error, which lets the 64-bit case give
    // just the tail of its message.
    EXPECT_EQ(error.rfind(c.message, 0) == 0 || error.find(c.message) != std::string::npos, true) << error;
  }
}

TEST(ExportedGraph, LoadNeedsBothFiles) {
  const norva_test::TempDir temp("export");
  const fs::path dir = temp.path();
  ExportedGraph g;
  std::shared_ptr<const std::vector<uint8_t>> weights;
  std::string error;
  // An empty directory, then one holding only graph.json, both give kMissingFiles: the load needs
  // both files.
  EXPECT_EQ(load_export(dir.string(), g, weights, error), ExportLoadStatus::kMissingFiles);
  // The temporary stream is flushed and closed at the end of this statement, before load_export
  // reads the file.
  std::ofstream(dir / "graph.json") << R"({"input":"x","output":"y","input_shape":[1]})";
  EXPECT_EQ(load_export(dir.string(), g, weights, error), ExportLoadStatus::kMissingFiles);
  std::ofstream(dir / "weights.bin", std::ios::binary) << "abcd";
  // With no initializers, nothing is reached, so the 4 bytes of weights.bin stay within the
  // allowed slack and the load succeeds.
  ASSERT_EQ(load_export(dir.string(), g, weights, error), ExportLoadStatus::kOk) << error;
  EXPECT_EQ(weights->size(), 4u);
  // Overwriting a graph.json that has already loaded with bad JSON gives kParseFailed, and the
  // error carries the parser's text.
  std::ofstream(dir / "graph.json") << "{not json";
  EXPECT_EQ(load_export(dir.string(), g, weights, error), ExportLoadStatus::kParseFailed);
  EXPECT_NE(error.find("parse_error"), std::string::npos);
}

// An export whose graph.json or weights.bin is there but is no regular file is refused before
// either is opened (a named pipe would block the load for good), naming the file and why.
TEST(ExportedGraph, FilesThatAreNotRegularFilesAreRefusedUnopened) {
  const norva_test::TempDir scratch;
  const std::string pipe = scratch.file("pipe");
  // Opening a named pipe for reading blocks until a writer appears, so this case shows the file
  // kind is checked before any open.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string graph = R"({"input":"x","output":"y","input_shape":[1]})";
  const struct {
    const char* file;
    std::string target;
    std::string why;
  } cases[] = {
      {"graph.json", pipe, "not a regular file (a named pipe)"},
      {"weights.bin", pipe, "not a regular file (a named pipe)"},
      {"weights.bin", "/dev/zero", "not a regular file (a character device)"},
      {"graph.json", scratch.path(), "not a regular file (a directory)"},
      {"weights.bin", scratch.file("gone"), "a link to a missing file"},
  };
  for (const auto& c : cases) {
    // Each case gets its own export directory, named after the file and the target, so no case
    // sees another's link.
    const fs::path dir = scratch.file(std::string("export_") + c.file + "_" + fs::path(c.target).filename().string());
    fs::create_directories(dir);
    std::ofstream(dir / "graph.json") << graph;
    std::ofstream(dir / "weights.bin", std::ios::binary) << "abcd";
    fs::remove(dir / c.file);
    // The real file is swapped for a symlink to the target; the loader follows the link and
    // reports the kind of what it points to, or a dangling link.
    fs::create_symlink(c.target, dir / c.file);
    ExportedGraph g;
    std::shared_ptr<const std::vector<uint8_t>> weights;
    std::string error;
    EXPECT_EQ(load_export(dir.string(), g, weights, error), ExportLoadStatus::kUnusableFile) << c.file;
    // The message is exactly the path of the file as named in the export, then ": ", then the
    // reason.
    EXPECT_EQ(error, (dir / c.file).string() + ": " + c.why);
    // A refused load leaves the weights pointer null.
    EXPECT_EQ(weights, nullptr);
  }
}

// weights.bin must hold what its initializers reach, and at most kMaxWeightsSlack more; its
// size is settled before it is read, and a refusal names both sizes. Regions may be shared
// and leave gaps.
TEST(ExportedGraph, WeightsOfTheWrongSizeAreRefusedBeforeTheyAreRead) {
  const norva_test::TempDir temp("weights");
  const fs::path dir = temp.path();
  // Two regions sharing bytes [8, 16), a gap [16, 24), the last ending at 40.
  std::ofstream(dir / "graph.json") << R"({"input":"x","output":"y","input_shape":[1],"initializers":[
      {"name":"a","offset":0,"nbytes":16,"shape":[4]},{"name":"b","offset":8,"nbytes":8,"shape":[2]},
      {"name":"c","offset":24,"nbytes":16,"shape":[4]}]})";
  // The refusal message below gives this slack as 65536 bytes.
  const uint64_t slack = kMaxWeightsSlack;
  const struct {
    uint64_t size;
    std::string error;  // empty: loads
  } cases[] = {
      {40, ""},
      {40 + slack, ""},
      {39, "weights.bin holds 39 bytes but its initializers reach 40"},
      {0, "weights.bin holds 0 bytes but its initializers reach 40"},
      {41 + slack, "weights.bin holds " + std::to_string(41 + slack) +
                       " bytes but its initializers reach 40 (at most 65536 bytes may follow the last one)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Truncating rewrites weights.bin to exactly c.size bytes of 0x01 for each case.
    std::ofstream(dir / "weights.bin", std::ios::binary | std::ios::trunc) << std::string(c.size, '\x01');
    ExportedGraph g;
    std::shared_ptr<const std::vector<uint8_t>> weights;
    std::string error;
    const ExportLoadStatus status = load_export(dir.string(), g, weights, error);
    if (c.error.empty()) {
      ASSERT_EQ(status, ExportLoadStatus::kOk) << error;
      // A load that passes keeps the whole file, slack included, not just the bytes reaching 40.
      EXPECT_EQ(weights->size(), c.size);
      EXPECT_EQ(g.initializers.size(), 3u);
      continue;
    }
    EXPECT_EQ(status, ExportLoadStatus::kWeightsMismatch);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(weights, nullptr);
  }
  // An initializer whose end overflows reaches no size at all.
  std::ofstream(dir / "graph.json") << R"({"input":"x","output":"y","input_shape":[1],"initializers":[
      {"name":"far","offset":18446744073709551615,"nbytes":2,"shape":[]}]})";
  ExportedGraph g;
  std::shared_ptr<const std::vector<uint8_t>> weights;
  std::string error;
  // offset 2^64 - 1 plus nbytes 2 would wrap to 1; it is refused as an overflow instead of being
  // taken as a small end.
  EXPECT_EQ(load_export(dir.string(), g, weights, error), ExportLoadStatus::kWeightsMismatch);
  EXPECT_EQ(error, "graph.json initializer 'far': offset 18446744073709551615 + nbytes 2 overflows");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their allocators abort instead
// Weights the process has no memory for (a tight address-space limit) fail the load with a
// message naming the file, as an unreadable file does; the loader throws nothing.
TEST(ExportedGraph, WeightsThereIsNoMemoryForAreALoadFailureWithAMessage) {
  const norva_test::TempDir temp("weights");
  const fs::path dir = temp.path();
  // One initializer of 268435456 float32 values, 268435456 * 4 = 1073741824 bytes, spans the whole
  // file.
  std::ofstream(dir / "graph.json") << R"({"input":"x","output":"y","input_shape":[1],"initializers":[
      {"name":"big","offset":0,"nbytes":1073741824,"shape":[268435456]}]})";
  std::ofstream(dir / "weights.bin", std::ios::binary).close();
  // The file really is 1 GiB long, so the size check passes and the failure can only come from
  // reading it into memory.
  fs::resize_file(dir / "weights.bin", uint64_t{1} << 30);  // sparse: no disk is used
  EXPECT_EXIT(norva_test::in_child([&] {
                // The child may map only 256 MiB (1 << 28) beyond what it already uses, too little
                // for a 1 GiB buffer.
                norva_test::limit_address_space_to_current_plus(size_t{1} << 28);
                ExportedGraph g;
                std::shared_ptr<const std::vector<uint8_t>> weights;
                std::string error;
                ExportLoadStatus status = ExportLoadStatus::kOk;
                // Any std::exception escaping the loader is reported as a failure, since a lack of
                // memory must come back as a status.
                try {
                  status = load_export(dir.string(), g, weights, error);
                } catch (const std::exception& e) {
                  return std::string("threw: ") + e.what();
                }
                // Lack of memory is reported as kUnusableFile, the same status as a file that
                // cannot be read.
                if (status != ExportLoadStatus::kUnusableFile) return "status " + std::to_string(int(status));
                if (weights != nullptr) return std::string("weights kept");
                const std::string said = (dir / "weights.bin").string() + ": no memory for its 1073741824 bytes";
                return error == said ? std::string() : "error: " + error;
              }),
              ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace norva_ocr::apple
