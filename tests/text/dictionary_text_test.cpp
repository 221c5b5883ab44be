#include "text/dictionary_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/child.hpp"

namespace norva_ocr::text {
namespace {

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Line 3 holds the first ill-formed byte (a Latin-1 letter); line 4 has two more.
TEST(DictionaryText, RepairsIllFormedBytesWithOneWarningNamingFileAndFirstLine) {
  EXPECT_EXIT(norva_test::in_child([] {
                setenv("LOG_FORMAT", "text", 1);
                unsetenv("LOG_LEVEL");
                std::istringstream in(std::string("ok\n\nA\xE9\n\xC0\x80\r\n"));
                std::optional<std::string> got;
                const std::string err =
                    norva_test::capture_stderr([&] { got = read_dictionary_text(in, "dir/keys.txt"); });
                if (!got) return std::string("read failed");
                if (*got != "ok\n\nA\xEF\xBF\xBD\n\xEF\xBF\xBD\xEF\xBF\xBD\r\n") return "text: " + *got;
                if (std::count(err.begin(), err.end(), '\n') != 1 ||
                    !ends_with(err, "[WARN] dictionary is not valid UTF-8: ill-formed bytes replaced "
                                    "by U+FFFD path=dir/keys.txt line=3\n"))
                  return "stderr: " + err;

                std::istringstream clean(std::string("a\n\xE4\xB8\xAD\n"));
                const std::string quiet =
                    norva_test::capture_stderr([&] { got = read_dictionary_text(clean, "clean.txt"); });
                if (!got || *got != "a\n\xE4\xB8\xAD\n") return std::string("clean text changed");
                return quiet.empty() ? std::string() : "warned on clean text: " + quiet;
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST(DictionaryText, AReadFailureIsAbsent) {
  std::ifstream dir(::testing::TempDir(), std::ios::binary);  // opens, but reading fails
  ASSERT_TRUE(dir.is_open());
  EXPECT_FALSE(read_dictionary_text(dir, ::testing::TempDir()).has_value());
}

}  // namespace
}  // namespace norva_ocr::text
