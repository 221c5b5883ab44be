#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "norva_ocr/log.hpp"
#include "support/child.hpp"

namespace norva_ocr::log {
namespace {

using norva_test::capture_stderr;
using norva_test::in_child;
using ::testing::ExitedWithCode;

std::string expect_eq(const std::string& got, const std::string& want) {
  return got == want ? "" : "got [" + got + "] want [" + want + "]";
}

// Everything after the timestamp, which varies.
std::string after_ts(const std::string& line, bool json) {
  size_t pos = json ? line.find("Z\",") : line.find("] ");
  return pos == std::string::npos ? line : line.substr(pos + (json ? 3 : 2));
}

TEST(Log, LevelFilterFromFirstLetter) {
  struct Case {
    const char* value;
    Level level;
    bool written;
  };
  const Case cases[] = {
      {"warning", kInfo, false}, {"warning", kWarn, true},  {"Error", kWarn, false},
      {"Error", kError, true},   {"", kInfo, true},         {"verbose", kInfo, true},
      {"verbose", kDebug, false}, {nullptr, kDebug, false}, {"debug", kDebug, true},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(in_child([&] {
                  if (c.value != nullptr) setenv("LOG_LEVEL", c.value, 1);
                  else unsetenv("LOG_LEVEL");
                  std::string out = capture_stderr([&] { log_msg(c.level, "x"); });
                  return out.empty() == c.written ? std::string("wrong filter") : std::string();
                }),
                ExitedWithCode(0), "")
        << (c.value ? c.value : "(unset)") << " level " << c.level;
  }
}

TEST(Log, FormatSelection) {
  const std::pair<const char*, bool> cases[] = {{nullptr, true}, {"json", true}, {"", true},
                                                {"Text", false}, {"t", false}};
  for (const auto& [value, json] : cases) {
    EXPECT_EXIT(in_child([&] {
                  if (value != nullptr) setenv("LOG_FORMAT", value, 1);
                  else unsetenv("LOG_FORMAT");
                  std::string out = capture_stderr([] { log_msg(kInfo, "m"); });
                  return (out.rfind("{\"ts\":\"", 0) == 0) == json ? std::string() : "got " + out;
                }),
                ExitedWithCode(0), "")
        << (value ? value : "(unset)");
  }
}

TEST(Log, JsonLineShapeAndEscapes) {
  EXPECT_EXIT(in_child([] {
                unsetenv("LOG_FORMAT");
                std::string out = capture_stderr([] {
                  log_msg(kWarn, "a\tb\nc\"d\\e\x01", "rows", int32_t{3}, "big", int64_t{1} << 40,
                          "name", std::string_view("x\"y"), "path", "/tmp/a");
                });
                if (out.size() < 30 || out.compare(0, 7, "{\"ts\":\"") != 0 || out[30] != 'Z')
                  return "bad timestamp: " + out;
                return expect_eq(after_ts(out, true),
                                 "\"level\":\"warn\",\"msg\":\"a\\tb\\nc\\\"d\\\\e\\u0001\",\"rows\":3,"
                                 "\"big\":1099511627776,\"name\":\"x\\\"y\",\"path\":\"/tmp/a\"}\n");
              }),
              ExitedWithCode(0), "");
}

TEST(Log, TextLineKeepsMessageAndEscapesValues) {
  EXPECT_EXIT(in_child([] {
                setenv("LOG_FORMAT", "text", 1);
                std::string out = capture_stderr([] {
                  log_msg(kError, "tab\there", "rows", int32_t{-2}, "value", std::string("evil\nERROR forged"));
                });
                return expect_eq(after_ts(out, false),
                                 "[ERROR] tab\there rows=-2 value=evil\\nERROR forged\n");
              }),
              ExitedWithCode(0), "");
}

TEST(Log, EmptyMessage) {
  EXPECT_EXIT(in_child([] {
                setenv("LOG_FORMAT", "text", 1);
                std::string out = capture_stderr([] { log_msg(kInfo, "", "k", int32_t{1}); });
                return expect_eq(after_ts(out, false), "[INFO]  k=1\n");
              }),
              ExitedWithCode(0), "");
  EXPECT_EXIT(in_child([] {
                std::string out = capture_stderr([] { log_msg(kInfo, ""); });
                return expect_eq(after_ts(out, true), "\"level\":\"info\",\"msg\":\"\"}\n");
              }),
              ExitedWithCode(0), "");
}

TEST(Log, LongMessagesAreCutWithinTheBuffer) {
  EXPECT_EXIT(in_child([] {
                std::string out = capture_stderr([] { log_msg(kInfo, std::string(5000, 'a')); });
                if (out.size() > 4094) return "json line too long: " + std::to_string(out.size());
                if (out.substr(out.size() - 4) != "a\"}\n") return "json line not closed: " + out.substr(out.size() - 8);
                return std::string();
              }),
              ExitedWithCode(0), "");
  EXPECT_EXIT(in_child([] {
                setenv("LOG_FORMAT", "text", 1);
                std::string out = capture_stderr([] { log_msg(kInfo, std::string(5000, 'a')); });
                if (out.size() > 4093 || out.back() != '\n') return "text line size " + std::to_string(out.size());
                return std::string();
              }),
              ExitedWithCode(0), "");
}

TEST(Log, JsonCutNeverSplitsEscapesOrUtf8) {
  // Multi-byte characters and escapes at every alignment around the cut point.
  EXPECT_EXIT(in_child([] {
                for (size_t pad = 0; pad < 8; ++pad) {
                  std::string msg(pad, 'a');
                  for (int i = 0; i < 1400; ++i) msg += (i % 2) ? "\xE2\x82\xAC" : "\n";
                  std::string out = capture_stderr([&] { log_msg(kInfo, msg); });
                  if (out.size() > 4094) return std::string("too long");
                  std::string tail = out.substr(out.size() - 3);
                  if (tail != "\"}\n") return "not closed: " + tail;
                  // The last character before the closing quote is a whole escape or a whole euro sign.
                  std::string body = out.substr(0, out.size() - 3);
                  bool whole = body.size() >= 3 && (body.compare(body.size() - 2, 2, "\\n") == 0 ||
                                                    body.compare(body.size() - 3, 3, "\xE2\x82\xAC") == 0);
                  if (!whole) return "split at pad " + std::to_string(pad);
                }
                return std::string();
              }),
              ExitedWithCode(0), "");
}

TEST(Log, ConcurrentLinesNeverInterleave) {
  EXPECT_EXIT(in_child([] {
                setenv("LOG_FORMAT", "text", 1);
                std::string out = capture_stderr([] {
                  auto spam = [](char c) {
                    for (int i = 0; i < 200; ++i) log_msg(kInfo, std::string(1000, c));
                  };
                  std::thread a(spam, 'a'), b(spam, 'b');
                  a.join();
                  b.join();
                });
                size_t lines = 0, start = 0;
                while (start < out.size()) {
                  size_t end = out.find('\n', start);
                  std::string body = after_ts(out.substr(start, end - start), false).substr(7);
                  if (body != std::string(1000, 'a') && body != std::string(1000, 'b')) return std::string("mixed line");
                  ++lines;
                  start = end + 1;
                }
                return lines == 400 ? std::string() : "lines " + std::to_string(lines);
              }),
              ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::log
