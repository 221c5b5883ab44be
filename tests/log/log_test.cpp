/*
 * Checks the logger's output on stderr: level filtering and format choice from LOG_LEVEL and
 * LOG_FORMAT, the exact JSON and text line shapes with their escaping, cutting of long lines to a
 * fixed byte budget without breaking JSON, escapes or UTF-8, and whole lines under concurrent
 * writers. Each check runs inside in_child under EXPECT_EXIT, so every case gets a separate
 * process and environment, and returns an empty string on success or a description of the failure.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "norva_ocr/log.hpp"
#include "support/child.hpp"

namespace norva_ocr::log {
namespace {

using norva_test::capture_stderr;
using norva_test::in_child;
using ::testing::ExitedWithCode;

// Returns an empty string on a match so it can serve directly as the child's result.
std::string expect_eq(const std::string& got, const std::string& want) {
  return got == want ? "" : "got [" + got + "] want [" + want + "]";
}

// Everything after the timestamp, which varies.
std::string after_ts(const std::string& line, bool json) {
  // JSON timestamps end with Z, the closing quote and a comma, text ones with "] "; a line with
  // neither comes back whole, so a check on it fails rather than throwing.
  size_t pos = json ? line.find("Z\",") : line.find("] ");
  return pos == std::string::npos ? line : line.substr(pos + (json ? 3 : 2));
}

TEST(Log, LevelFilterFromFirstLetter) {
  struct Case {
    const char* value;
    Level level;
    bool written;
  };
  // Case does not matter: warning and Error set warn and error, and an unknown name such as
  // verbose acts like the default, writing info but not debug.
  const Case cases[] = {
      {"warning", kInfo, false}, {"warning", kWarn, true},  {"Error", kWarn, false},
      {"Error", kError, true},   {"", kInfo, true},         {"verbose", kInfo, true},
      {"verbose", kDebug, false}, {nullptr, kDebug, false}, {"debug", kDebug, true},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(in_child([&] {
                  // Each row sets or clears LOG_LEVEL before the first log call in its own
                  // process.
                  if (c.value != nullptr) setenv("LOG_LEVEL", c.value, 1);
                  else unsetenv("LOG_LEVEL");
                  std::string out = capture_stderr([&] { log_msg(c.level, "x"); });
                  // A value that names no level (verbose) is said as well: look for the line itself.
                  const bool wrote = out.find("\"msg\":\"x\"") != std::string::npos;
                  return wrote != c.written ? std::string("wrong filter") : std::string();
                }),
                ExitedWithCode(0), "")
        << (c.value ? c.value : "(unset)") << " level " << c.level;
  }
}

TEST(Log, FormatSelection) {
  // An unset, json or empty LOG_FORMAT gives JSON lines, while both Text and the single letter t
  // select text.
  const std::pair<const char*, bool> cases[] = {{nullptr, true}, {"json", true}, {"", true},
                                                {"Text", false}, {"t", false}};
  for (const auto& [value, json] : cases) {
    EXPECT_EXIT(in_child([&] {
                  if (value != nullptr) setenv("LOG_FORMAT", value, 1);
                  else unsetenv("LOG_FORMAT");
                  std::string out = capture_stderr([] { log_msg(kInfo, "m"); });
                  // rfind at position 0 tests whether the line starts with {"ts":".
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
                // The opening {"ts":" is 7 bytes, so a Z at index 30 means a 23-byte timestamp
                // comes before it.
                if (out.size() < 30 || out.compare(0, 7, "{\"ts\":\"") != 0 || out[30] != 'Z')
                  return "bad timestamp: " + out;
                // Fields follow level and msg in call order; tab, newline, quote, backslash and
                // the 0x01 control byte are escaped, and the 64-bit value prints all 13 digits of
                // 2^40.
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
                // The message keeps its raw tab while field values are escaped, so the newline in
                // value cannot start a forged ERROR line.
                return expect_eq(after_ts(out, false),
                                 "[ERROR] tab\there rows=-2 value=evil\\nERROR forged\n");
              }),
              ExitedWithCode(0), "");
}

TEST(Log, EmptyMessage) {
  EXPECT_EXIT(in_child([] {
                setenv("LOG_FORMAT", "text", 1);
                std::string out = capture_stderr([] { log_msg(kInfo, "", "k", int32_t{1}); });
                // Two spaces: the empty message still takes its place between the level and the
                // fields.
                return expect_eq(after_ts(out, false), "[INFO]  k=1\n");
              }),
              ExitedWithCode(0), "");
  EXPECT_EXIT(in_child([] {
                std::string out = capture_stderr([] { log_msg(kInfo, ""); });
                // In JSON an empty message still appears as "msg":"".
                return expect_eq(after_ts(out, true), "\"level\":\"info\",\"msg\":\"\"}\n");
              }),
              ExitedWithCode(0), "");
}

TEST(Log, LongMessagesAreCutWithinTheBuffer) {
  EXPECT_EXIT(in_child([] {
                std::string out = capture_stderr([] { log_msg(kInfo, std::string(5000, 'a')); });
                // A JSON line is at most 4094 bytes and, once cut, still closes the string and
                // adds "truncated":true.
                if (out.size() > 4094) return "json line too long: " + std::to_string(out.size());
                const std::string tail = "a\",\"truncated\":true}\n";
                if (out.size() < tail.size() || out.compare(out.size() - tail.size(), tail.size(), tail) != 0)
                  return "json line not closed: " + out.substr(out.size() - 24);
                return std::string();
              }),
              ExitedWithCode(0), "");
  EXPECT_EXIT(in_child([] {
                setenv("LOG_FORMAT", "text", 1);
                std::string out = capture_stderr([] { log_msg(kInfo, std::string(5000, 'a')); });
                // A text line is capped at 4093 bytes and still ends in a newline.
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
                  // Even i adds a newline, escaped to two bytes, and odd i a three-byte euro sign,
                  // so about 5000 escaped bytes overflow the budget while pad shifts where the cut
                  // falls.
                  for (int i = 0; i < 2000; ++i) msg += (i % 2) ? "\xE2\x82\xAC" : "\n";
                  std::string out = capture_stderr([&] { log_msg(kInfo, msg); });
                  if (out.size() > 4094) return std::string("too long");
                  const std::string marker = "\",\"truncated\":true}\n";
                  std::string tail = out.substr(out.size() - marker.size());
                  if (tail != marker) return "not closed: " + tail;
                  // The last character before the closing quote is a whole escape or a whole euro sign.
                  std::string body = out.substr(0, out.size() - marker.size());
                  // A cut mid-sequence would leave a stray backslash or a partial UTF-8 character
                  // just before the closing quote.
                  bool whole = body.size() >= 3 && (body.compare(body.size() - 2, 2, "\\n") == 0 ||
                                                    body.compare(body.size() - 3, 3, "\xE2\x82\xAC") == 0);
                  if (!whole) return "split at pad " + std::to_string(pad);
                }
                return std::string();
              }),
              ExitedWithCode(0), "");
}

// One logged line and what it carried; for a line that must be cut the fields may come back
// shortened (strings) or absent (from the first one that did not fit).
struct JsonCase {
  const char* name;
  std::function<void()> log;
  // The full message; on a cut line the logged one need only be a prefix of it.
  std::string msg;
  // Expected fields in logging order; a cut line may drop a trailing run of them or shorten a
  // string value.
  std::vector<std::pair<std::string, nlohmann::json>> fields;
  // Whether the line must carry the truncated marker.
  bool cut;
};

// True when got is a prefix of whole; an empty got always qualifies.
bool is_prefix(const std::string& got, const std::string& whole) { return whole.compare(0, got.size(), got) == 0; }

// A JSON line parses, fits the budget and keeps each field whole or leaves it out; a string
// may be shortened inside its quotes. A cut line carries the marker, a whole one does not.
std::string check_json_line(const std::string& line, const JsonCase& c) {
  // Exactly one newline, at the very end after the closing brace, within 4094 bytes.
  if (line.size() > 4094 || line.size() < 2 || line.compare(line.size() - 2, 2, "}\n") != 0 ||
      line.find('\n') != line.size() - 1)
    return "bad line end or size " + std::to_string(line.size());
  nlohmann::json obj;
  try {
    obj = nlohmann::json::parse(line);
  } catch (const std::exception& e) {
    return std::string("does not parse: ") + e.what() + " tail " + line.substr(line.size() > 40 ? line.size() - 40 : 0);
  }
  if (c.cut != obj.contains("truncated")) return c.cut ? "no marker" : "marker on a whole line";
  if (c.cut && obj["truncated"] != true) return "marker is not true";
  // A missing msg defaults to a one-byte control string that none of the expected messages start
  // with, so it is reported as a mismatch.
  const std::string msg = obj.value("msg", std::string("\x01"));
  if (c.cut ? !is_prefix(msg, c.msg) : msg != c.msg) return "msg " + msg.substr(0, 40);
  // Three base keys (ts, level, msg) plus the marker on a cut line; each field found adds one, and
  // the final size check rejects any extra key.
  size_t expected_keys = 3 + (c.cut ? 1 : 0);
  bool gone = false;
  for (const auto& [key, want] : c.fields) {
    if (!obj.contains(key)) {
      if (!c.cut) return "field " + key + " missing from a whole line";
      gone = true;
      continue;
    }
    // Fields are cut from the first that does not fit, so none may reappear after a missing one.
    if (gone) return "field " + key + " follows one that was left out";
    ++expected_keys;
    const nlohmann::json& got = obj[key];
    // A cut line may shorten a string value inside its quotes, but never to empty; numbers and
    // other non-strings must match exactly.
    const bool shortened = c.cut && want.is_string() && got.is_string() &&
                           is_prefix(got.get<std::string>(), want.get<std::string>()) &&
                           !got.get<std::string>().empty();
    if (got != want && !shortened) return "field " + key + " is " + got.dump().substr(0, 40);
  }
  return obj.size() == expected_keys ? std::string() : "unexpected keys in " + obj.dump().substr(0, 80);
}

TEST(Log, JsonLinesCutAtTheBudgetStayValidJson) {
  // The prefix {"ts":"...","level":"info","msg":" is 55 bytes and a line holds 4,092 before
  // "}\n", so a bare message of 4,036 bytes fits exactly.
  static char long_key[4101];
  // The last byte stays zero from static initialisation, so long_key is a 4100-character C string,
  // longer than a whole line.
  std::fill(long_key, long_key + 4100, 'k');
  // over is one byte past the exact fit, the smallest message that must be cut.
  const std::string fits(4036, 'a'), over(4037, 'a'), near(4019, 'm'), x(1500, 'x');
  const std::string newlines(1200, '\n'), euros = [] {
    std::string e;
    for (int i = 0; i < 1400; ++i) e += "\xE2\x82\xAC";
    return e;
  }();
  const JsonCase cases[] = {
      {"exact fit", [&] { log_msg(kInfo, fits); }, fits, {}, false},
      {"one byte over", [&] { log_msg(kInfo, over); }, over, {}, true},
      // The field would only fit without the marker's room: it goes whole, not as "rows":12.
      {"number field", [&] { log_msg(kInfo, near, "non_finite_rows", int32_t{123}); }, near,
       {{"non_finite_rows", 123}}, true},
      {"long value", [&] { log_msg(kError, "load failed", "model", std::string(6000, 'p'), "rows", int32_t{7}); },
       "load failed", {{"model", std::string(6000, 'p')}, {"rows", 7}}, true},
      {"many fields", [&] { log_msg(kWarn, "m", "a", x, "b", x, "c", x, "d", x); }, "m",
       {{"a", x}, {"b", x}, {"c", x}, {"d", x}}, true},
      {"long key", [&] { log_msg(kInfo, "k", long_key, int32_t{1}, "after", int64_t{2}); }, "k",
       {{std::string(long_key), 1}, {"after", 2}}, true},
      {"escapes", [&] { log_msg(kInfo, std::string(2500, 'e'), "text", newlines, "n", int32_t{1}); },
       std::string(2500, 'e'), {{"text", newlines}, {"n", 1}}, true},
      {"utf-8", [&] { log_msg(kInfo, "u", "text", euros); }, "u", {{"text", euros}}, true},
      // Each ill-formed part of the UTF-8 (a stray byte, an overlong form, a surrogate, a code
      // point past U+10FFFF, a cut sequence) becomes U+FFFD; valid characters stay.
      {"not utf-8",
       [&] { log_msg(kInfo, "bad \xFF", "path", "ok\xC0\x80\xED\xA0\x80\xF4\x90\x80\x80\xF0\x9F\x98\x80\xE2\x82"); },
       "bad \xEF\xBF\xBD",
       {{"path", "ok" + [] {
           std::string r;
           for (int i = 0; i < 9; ++i) r += "\xEF\xBF\xBD";
           return r;
         }() + "\xF0\x9F\x98\x80\xEF\xBF\xBD"}},
       false},
  };
  // Each case runs in its own process with LOG_FORMAT unset, which selects JSON.
  for (const JsonCase& c : cases) {
    EXPECT_EXIT(in_child([&c] {
                  unsetenv("LOG_FORMAT");
                  return check_json_line(capture_stderr(c.log), c);
                }),
                ExitedWithCode(0), "")
        << c.name;
  }
}

TEST(Log, ConcurrentLinesNeverInterleave) {
  EXPECT_EXIT(in_child([] {
                setenv("LOG_FORMAT", "text", 1);
                std::string out = capture_stderr([] {
                  auto spam = [](char c) {
                    // Two threads each write 200 text lines of 1000 identical letters, so any
                    // interleaving shows up as a mixed body.
                    for (int i = 0; i < 200; ++i) log_msg(kInfo, std::string(1000, c));
                  };
                  std::thread a(spam, 'a'), b(spam, 'b');
                  a.join();
                  b.join();
                });
                size_t lines = 0, start = 0;
                while (start < out.size()) {
                  size_t end = out.find('\n', start);
                  // substr(7) drops the "[INFO] " level tag, leaving only the message.
                  std::string body = after_ts(out.substr(start, end - start), false).substr(7);
                  if (body != std::string(1000, 'a') && body != std::string(1000, 'b')) return std::string("mixed line");
                  ++lines;
                  start = end + 1;
                }
                // All 400 lines must arrive, none lost or merged.
                return lines == 400 ? std::string() : "lines " + std::to_string(lines);
              }),
              ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::log
