/*
 * Checks that read_dictionary_text turns ill-formed UTF-8 into U+FFFD, warns once in the text log
 * format naming the file and the first bad line, leaves clean text unchanged and silent, and on a
 * path it cannot read returns false, clears the output and says why.
 */
#include "text/dictionary_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace norva_ocr::text {
namespace {

// Only the warning's tail is compared, so whatever the text format puts before "[WARN]" does not
// matter.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Line 3 holds the first ill-formed byte (a Latin-1 letter); line 4 has two more.
TEST(DictionaryText, RepairsIllFormedBytesWithOneWarningNamingFileAndFirstLine) {
  // Runs in a child because the log settings are read once per process. The lambda returns "" when
  // every check passes, else what went wrong.
  EXPECT_EXIT(norva_test::in_child([] {
                // The test main pins JSON; the expected warning below is the text form.
                setenv("LOG_FORMAT", "text", 1);
                unsetenv("LOG_LEVEL");
                const norva_test::TempDir dir;
                const std::string keys = dir.write("keys.txt", std::string("ok\n\nA\xE9\n\xC0\x80\r\n"));
                std::string got;
                std::string problem;
                bool read = false;
                const std::string err =
                    norva_test::capture_stderr([&] { read = read_dictionary_text(keys, got, problem); });
                if (!read) return "read failed: " + problem;
                // The lone byte becomes one U+FFFD. The overlong pair becomes two, one per byte.
                if (got != "ok\n\nA\xEF\xBF\xBD\n\xEF\xBF\xBD\xEF\xBF\xBD\r\n") return "text: " + got;
                if (std::count(err.begin(), err.end(), '\n') != 1 ||
                    !ends_with(err, "[WARN] dictionary is not valid UTF-8: ill-formed bytes replaced "
                                    "by U+FFFD path=" + keys + " line=3\n"))
                  return "stderr: " + err;

                // Reuses got and problem, so this also checks that a second read replaces the
                // earlier text.
                const std::string clean = dir.write("clean.txt", std::string("a\n\xE4\xB8\xAD\n"));
                const std::string quiet =
                    norva_test::capture_stderr([&] { read = read_dictionary_text(clean, got, problem); });
                if (!read || got != "a\n\xE4\xB8\xAD\n") return std::string("clean text changed");
                return quiet.empty() ? std::string() : "warned on clean text: " + quiet;
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST(DictionaryText, AFileThatCannotBeUsedSaysWhy) {
  const norva_test::TempDir dir;
  std::string text = "stale";
  std::string problem;
  EXPECT_FALSE(read_dictionary_text(dir.path(), text, problem));
  EXPECT_EQ(problem, "not a regular file (a directory)");
  // "stale" is cleared, so a failed read leaves no partial text behind.
  EXPECT_TRUE(text.empty());
}

}  // namespace
}  // namespace norva_ocr::text
