/*
 * Tests the check that a path names a readable regular file and the reader built on it.
 * regular_file_problem returns an empty string for a good path or a short reason, and
 * read_regular_file returns false with that same reason and leaves the contents empty. A
 * parameterized suite makes each refused kind of path in a scratch TempDir and checks both
 * functions against one expected text. Further tests cover links, NUL bytes inside a file, an
 * inclusive size limit, files whose stat size understates them, and permission bits, the last in a
 * child that has dropped root's overrides.
 */
#include "io/regular_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "norva_ocr/file_limits.hpp"
#include "support/child.hpp"
#include "support/forked_child.hpp"
#include "support/temp_dir.hpp"

namespace norva_ocr::io {
namespace {

using norva_test::TempDir;

// Every path that is not a readable regular file, each made in a scratch directory; the check
// must answer at once (a named pipe is never opened) and say why.
struct Refused {
  // Becomes the test-name suffix through the INSTANTIATE name generator, so it may hold only
  // letters, digits and underscores.
  const char* name;
  // Builds the path inside the given directory; the path it returns need not exist.
  std::function<std::string(const TempDir&)> make;
  // The exact text both functions must report for this path.
  const char* problem;
};

// A failed mkfifo is recorded but the path is still returned, so the row then also fails on its
// reason.
std::string fifo(const TempDir& dir) {
  const std::string path = dir.file("pipe");
  EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
  return path;
}

// Every call uses the name "link", so a directory can hold only one; the lambdas make any target
// first and then call this.
std::string link_to(const TempDir& dir, const std::string& target) {
  const std::string path = dir.file("link");
  std::filesystem::create_symlink(target, path);
  return path;
}

// A link is judged by its target, so a dangling link is told apart from a missing file. A file
// used as a folder yields ENOTDIR, reported as unreadable with the system's text.
// std::string("\0/x", 3) keeps the NUL because the length is given; the part before it names a
// real file, so only the NUL itself can cause that refusal.
const Refused kRefused[] = {
    {"missing", [](const TempDir& d) { return d.file("nothing.txt"); }, "no such file"},
    {"missing_parent", [](const TempDir& d) { return d.file("typo/model.onnx"); }, "no such file"},
    {"dangling_link", [](const TempDir& d) { return link_to(d, d.file("gone")); }, "a link to a missing file"},
    {"fifo", fifo, "not a regular file (a named pipe)"},
    {"link_to_fifo", [](const TempDir& d) { return link_to(d, fifo(d)); }, "not a regular file (a named pipe)"},
    {"directory", [](const TempDir& d) { return d.path(); }, "not a regular file (a directory)"},
    {"link_to_directory", [](const TempDir& d) { return link_to(d, d.path()); }, "not a regular file (a directory)"},
    {"dev_zero", [](const TempDir&) { return std::string("/dev/zero"); }, "not a regular file (a character device)"},
    {"dev_null", [](const TempDir&) { return std::string("/dev/null"); }, "not a regular file (a character device)"},
    {"link_to_dev_zero", [](const TempDir& d) { return link_to(d, "/dev/zero"); },
     "not a regular file (a character device)"},
    {"file_as_directory", [](const TempDir& d) { return d.write("f", "x") + "/inner"; },
     "unreadable (Not a directory)"},
    {"null_byte", [](const TempDir& d) { return d.write("real", "x") + std::string("\0/x", 3); },
     "the path holds a null byte"},
    {"empty", [](const TempDir&) { return std::string(); }, "no path given"},
};

class RegularFileRefusal : public ::testing::TestWithParam<Refused> {};

// contents starts as "stale" so a refusal must clear it rather than leave earlier data behind.
TEST_P(RegularFileRefusal, IsRefusedWithItsReasonBeforeAnythingIsRead) {
  const TempDir dir;
  const std::string path = GetParam().make(dir);
  EXPECT_EQ(regular_file_problem(path), GetParam().problem);
  std::string contents = "stale";
  std::string problem;
  EXPECT_FALSE(read_regular_file(path, kMaxDictionaryBytes, contents, problem));
  EXPECT_EQ(problem, GetParam().problem);
  EXPECT_TRUE(contents.empty());
}

// Names each instance after its row, for example
// Paths/RegularFileRefusal.IsRefusedWithItsReasonBeforeAnythingIsRead/fifo.
INSTANTIATE_TEST_SUITE_P(Paths, RegularFileRefusal, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RegularFileRefusal, AMissingRelativePathNamesTheFolderItWasTakenFrom) {
  // EXPECT_EXIT runs this in gtest's death-test child, so the chdir does not move the test
  // process. The lambda returns an empty string on success, or the path and the text it got.
  EXPECT_EXIT(norva_test::in_child([] {
                const TempDir dir;
                if (chdir(dir.path().c_str()) != 0) return std::string("chdir");
                const std::string folder = std::filesystem::current_path().string();
                const std::string want = "no such file (a relative path, taken from the current folder " + folder + ")";
                for (const std::string path : {"models/det.onnx", "./det.onnx"}) {
                  const std::string got = regular_file_problem(path);
                  // is_missing must still classify the longer text, with its folder note, as a
                  // missing file.
                  if (got != want || !is_missing(got)) return path + ": " + got;
                }
                return std::string();
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST(RegularFile, ReadsARegularFileAndOneBehindALink) {
  const TempDir dir;
  // The contents hold a NUL; the length 6 keeps it, so the read must not stop there.
  const std::string file = dir.write("dict.txt", std::string("a\nb\0c\n", 6));
  const std::string link = dir.file("dict_link.txt");
  std::filesystem::create_symlink(file, link);
  for (const std::string& path : {file, link}) {
    EXPECT_EQ(regular_file_problem(path), "") << path;
    std::string contents;
    std::string problem;
    ASSERT_TRUE(read_regular_file(path, kMaxDictionaryBytes, contents, problem)) << problem;
    EXPECT_EQ(contents, std::string("a\nb\0c\n", 6));
  }
  std::string contents = "stale";
  std::string problem;
  // A limit of 0 still accepts an empty file, because the limit is the largest size allowed.
  EXPECT_TRUE(read_regular_file(dir.write("empty.txt", ""), 0, contents, problem)) << problem;
  EXPECT_EQ(contents, "");
}

TEST(RegularFile, TheLimitIsTheLargestSizeAccepted) {
  const TempDir dir;
  const std::string at_limit = dir.write("at", std::string(100, 'x'));
  const std::string over = dir.write("over", std::string(101, 'x'));
  EXPECT_EQ(regular_file_problem(at_limit, 100), "");
  EXPECT_EQ(regular_file_problem(over, 100), "too large (101 bytes; the limit is 100)");
  // With no limit argument, size is not checked at all.
  EXPECT_EQ(regular_file_problem(over), "") << "no limit unless one is asked for";
  std::string contents;
  std::string problem;
  EXPECT_TRUE(read_regular_file(at_limit, 100, contents, problem));
  EXPECT_EQ(contents.size(), 100u);
  EXPECT_FALSE(read_regular_file(over, 100, contents, problem));
  EXPECT_EQ(problem, "too large (101 bytes; the limit is 100)");
}

TEST(RegularFile, AFileLargerThanItsSizeSaysIsCutAtTheLimitWhileRead) {
  // /proc files are regular and show size 0 whatever they hold: the read itself stops one
  // chunk past the limit rather than trusting the size.
  std::string contents;
  std::string problem;
  // A limit of 4 is far below what maps holds, so the read must fail as too large and discard what
  // it had.
  EXPECT_FALSE(read_regular_file("/proc/self/maps", 4, contents, problem));
  EXPECT_EQ(problem.rfind("too large (", 0), 0u) << problem;
  EXPECT_TRUE(contents.empty());
}

// Takes from this process the two capabilities that let root read past permission bits
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), so that the bits bind it as they bind anyone else.
// Nothing changes for a process that does not hold them. Empty, or why it failed.
std::string drop_permission_overrides() {
  // Version 3 with pid 0 addresses the calling thread; the data array holds two 32-bit words, one
  // per block of 32 capabilities.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return std::string("capget: ") + std::strerror(errno);
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    // cap / 32 picks the word and cap % 32 the bit; both capabilities are below 32, so they fall
    // in word 0. Clearing permitted as well as effective keeps them from being raised again.
    const uint32_t bit = 1u << (cap % 32);
    data[cap / 32].effective &= ~bit;
    data[cap / 32].permitted &= ~bit;
  }
  if (syscall(SYS_capset, &header, data) != 0) return std::string("capset: ") + std::strerror(errno);
  return {};
}

// Also as root, which is how CI runs: in a child that has given up the overrides.
TEST(RegularFile, AFileThisProcessCannotReadIsUnreadable) {
  const TempDir dir;
  const std::string path = dir.write("secret.txt", "x");
  // Mode 0 takes every permission bit away, the owner's included, so only the overrides could
  // still read it.
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  // The lambda returns an empty string on success, or the first step that went wrong.
  EXPECT_EQ(norva_test::in_forked_child([&] {
              const std::string dropped = drop_permission_overrides();
              if (!dropped.empty()) return dropped;
              const std::string problem = regular_file_problem(path);
              if (problem != "unreadable (Permission denied)") return "problem: " + problem;
              std::string contents = "stale";
              std::string why;
              // Returning true, or leaving anything in contents, both count as having read the
              // file.
              if (read_regular_file(path, kMaxDictionaryBytes, contents, why) || !contents.empty())
                return std::string("read it");
              return why == problem ? std::string() : "read_regular_file said: " + why;
            }),
            "");
}

}  // namespace
}  // namespace norva_ocr::io
