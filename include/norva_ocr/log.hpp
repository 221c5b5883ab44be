#pragma once
// Structured line logger: one levelled line per call, as text or JSON, on standard error.
// Settings (read once): LOG_LEVEL (first letter D/W/E, else info), LOG_FORMAT (first letter
// T = text, else JSON). Also the one place that says a setting cannot be used as given.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include "norva_ocr/fork.hpp"
#include "norva_ocr/utf8_sequence.hpp"

namespace norva_ocr::log {

enum Level : int32_t { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

struct Config {
  int32_t min_level = kInfo;
  bool text = false;
  // Values that name no level or format, said once the logger can write (config()).
  std::string unusable_level;
  std::string unusable_format;
};

namespace detail {

inline Config read_config() {
  Config c;
  // The first letter decides: "warning", "Error" and "debug" all work; "info" is the default.
  if (const char* lvl = std::getenv("LOG_LEVEL"); lvl != nullptr && lvl[0] != '\0') {
    switch (lvl[0]) {
      case 'D': case 'd': c.min_level = kDebug; break;
      case 'W': case 'w': c.min_level = kWarn; break;
      case 'E': case 'e': c.min_level = kError; break;
      case 'I': case 'i': break;
      default: c.unusable_level = lvl; break;
    }
  }
  if (const char* fmt = std::getenv("LOG_FORMAT"); fmt != nullptr && fmt[0] != '\0') {
    c.text = fmt[0] == 'T' || fmt[0] == 't';
    if (!c.text && fmt[0] != 'J' && fmt[0] != 'j') c.unusable_format = fmt;
  }
  return c;
}

// Says what read_config could not use; defined below log_msg, which it calls.
void say_unusable_config(const Config& cfg);

}  // namespace detail

inline const Config& config() {
  static const Config cfg = detail::read_config();
  // The logger's own settings are said through the logger, so only once it is set up: the
  // warning's own config() call finds the flag already cleared and cannot come back here.
  static std::atomic<bool> unsaid{!cfg.unusable_level.empty() || !cfg.unusable_format.empty()};
  if (unsaid.load(std::memory_order_relaxed) && unsaid.exchange(false)) detail::say_unusable_config(cfg);
  return cfg;
}

inline std::mutex& log_mutex() {
  static std::mutex mu;
  static const bool held_across_fork = (hold_across_fork<&log_mutex>(), true);
  (void)held_across_fork;
  return mu;
}

namespace detail {

inline constexpr size_t kLineBuffer = 4096;
// Three bytes stay reserved for the closing brace, the newline and the terminating NUL, and
// bounded formatting keeps one more for its own terminator: a line's content is at most
// 4,092 bytes, so a JSON line is at most 4,094 bytes and a text line 4,093, newline included.
inline constexpr size_t kLineBudget = kLineBuffer - 4;
// Ends a JSON line that did not fit, so a reader knows fields or text are missing.
inline constexpr std::string_view kTruncatedField = ",\"truncated\":true";

// Bounded writer into a fixed buffer. Whatever does not fit within the limit is left out and
// remembered as a cut.
class LineWriter {
 public:
  LineWriter(char* buf, size_t limit) : buf_(buf), limit_(limit) {}

  size_t size() const { return len_; }
  size_t room() const { return limit_ - len_; }
  bool cut() const { return cut_; }
  void rewind(size_t len) { len_ = len; }
  void set_limit(size_t limit) { limit_ = limit; }

  void raw(const char* s, size_t n) {
    size_t take = n < room() ? n : room();
    if (take < n) cut_ = true;
    std::memcpy(buf_ + len_, s, take);
    len_ += take;
  }
  void raw(std::string_view s) { raw(s.data(), s.size()); }

  template <typename... A>
  void fmt(const char* format, A... args) {
    int n = std::snprintf(buf_ + len_, room() + 1, format, args...);
    if (n < 0) return;
    if (static_cast<size_t>(n) > room()) cut_ = true;
    len_ += static_cast<size_t>(n) < room() ? static_cast<size_t>(n) : room();
  }

  // Text value: control bytes are escaped so a value can never start a forged line.
  void text_value(std::string_view s) {
    for (unsigned char c : s) {
      char esc[8];
      size_t n = 1;
      if (c >= 0x20 && c != 0x7f) esc[0] = static_cast<char>(c);
      else n = escape_(c, esc);
      if (room() < n) {
        cut_ = true;
        return;
      }
      std::memcpy(buf_ + len_, esc, n);
      len_ += n;
    }
  }

  // JSON string: shortened inside its quotes when the room ends, never splitting an escape or
  // a UTF-8 sequence; each ill-formed part of the UTF-8 becomes U+FFFD, so any JSON reader
  // accepts the line. Writes nothing when not even both quotes fit. Returns how many bytes of
  // `s` were written.
  size_t json_string(std::string_view s) {
    if (room() < 2) {
      cut_ = true;
      return 0;
    }
    buf_[len_++] = '"';
    size_t i = 0;
    while (i < s.size()) {
      char esc[8];
      const char* piece = esc;
      size_t used = 1;
      size_t n = 0;
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        n = json_escape_(c, esc);
      } else {
        const text::Utf8Sequence seq = text::utf8_sequence_at(s.substr(i));
        used = seq.length;
        piece = seq.well_formed ? s.data() + i : text::kReplacementCharacter.data();
        n = seq.well_formed ? seq.length : text::kReplacementCharacter.size();
      }
      if (room() < n + 1) {
        cut_ = true;
        break;
      }
      std::memcpy(buf_ + len_, piece, n);
      len_ += n;
      i += used;
    }
    buf_[len_++] = '"';
    return i;
  }

  // Reserved tail: closing brace (JSON) and newline always fit.
  void finish(bool json) {
    if (json) buf_[len_++] = '}';
    buf_[len_++] = '\n';
    buf_[len_] = '\0';
  }

 private:
  static size_t json_escape_(unsigned char c, char* out) {
    switch (c) {
      case '\t': out[0] = '\\'; out[1] = 't'; return 2;
      case '\n': out[0] = '\\'; out[1] = 'n'; return 2;
      case '\r': out[0] = '\\'; out[1] = 'r'; return 2;
      case '"': out[0] = '\\'; out[1] = '"'; return 2;
      case '\\': out[0] = '\\'; out[1] = '\\'; return 2;
      default: break;
    }
    if (c < 0x20) {
      std::snprintf(out, 8, "\\u%04x", static_cast<unsigned>(c));
      return 6;
    }
    out[0] = static_cast<char>(c);
    return 1;
  }
  static size_t escape_(unsigned char c, char* out) {
    if (c == 0x7f) {
      std::snprintf(out, 8, "\\u%04x", 0x7fu);
      return 6;
    }
    return json_escape_(c, out);
  }
  char* buf_;
  size_t limit_;
  size_t len_ = 0;
  bool cut_ = false;
};

inline void write_value(LineWriter& w, int32_t v) { w.fmt("%d", v); }
inline void write_value(LineWriter& w, int64_t v) { w.fmt("%lld", static_cast<long long>(v)); }

inline void write_fields(LineWriter&, bool) {}

// A JSON field is written whole or not at all, except that a string value may be shortened
// inside its quotes; after the first field that did not fit, no further field is written.
template <size_t N, typename V, typename... Rest>
void write_fields(LineWriter& w, bool json, const char (&key)[N], const V& value,
                  const Rest&... rest) {
  if (json && w.cut()) return;
  std::string_view k(key, N > 0 && key[N - 1] == '\0' ? N - 1 : N);
  const size_t start = w.size();
  if (json) {
    w.raw(",", 1);
    w.json_string(k);
    w.raw(":", 1);
  } else {
    w.fmt(" %.*s=", static_cast<int>(k.size()), k.data());
  }
  if (json && w.cut()) {
    w.rewind(start);
    return;
  }
  if constexpr (std::is_same_v<V, int32_t> || std::is_same_v<V, int64_t>) {
    write_value(w, value);
    if (json && w.cut()) w.rewind(start);
  } else {
    std::string_view v;
    if constexpr (std::is_same_v<V, std::string_view> || std::is_same_v<V, std::string>) {
      v = value;
    } else {
      const char* p = value;
      v = p != nullptr ? p : "";
    }
    if (!json) {
      w.text_value(v);
    } else if (w.json_string(v) == 0 && w.cut()) {
      w.rewind(start);  // nothing of the value fitted: leave the field out
      return;
    }
  }
  write_fields(w, json, rest...);
}

inline const char* level_name(int32_t level, bool upper) {
  switch (level) {
    case kDebug: return upper ? "DEBUG" : "debug";
    case kWarn: return upper ? "WARN" : "warn";
    case kError: return upper ? "ERROR" : "error";
    default: return upper ? "INFO" : "info";
  }
}

}  // namespace detail

// Writes one line: the message, then zero to four key/value pairs. Keys are string
// literals; values are int32, int64, string_view, std::string or NUL-terminated strings.
template <typename... KV>
void log_msg(Level level, std::string_view msg, const KV&... kv) {
  static_assert(sizeof...(KV) % 2 == 0 && sizeof...(KV) <= 8, "zero to four key/value pairs");
  const Config& cfg = config();
  if (static_cast<int32_t>(level) < cfg.min_level) return;

  using namespace std::chrono;
  const auto now = system_clock::now();
  const int64_t ms_total = duration_cast<milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms_total / 1000);
  const int ms = static_cast<int>(ms_total % 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);

  thread_local char buf[detail::kLineBuffer];
  const bool json = !cfg.text;
  const auto format = [&](detail::LineWriter& w) {
    if (json) {
      w.fmt("{\"ts\":\"%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
      w.fmt("\",\"level\":\"%s\",\"msg\":", detail::level_name(level, false));
      w.json_string(msg);
    } else {
      w.fmt("[%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
            tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
      w.fmt("] [%s] ", detail::level_name(level, true));
      w.raw(msg);  // messages are the engine's own texts; values are escaped
    }
    detail::write_fields(w, json, kv...);
  };
  detail::LineWriter w(buf, detail::kLineBudget);
  format(w);
  if (json && w.cut()) {
    // Written again with room kept for the marker, so the cut line still parses and fits.
    w = detail::LineWriter(buf, detail::kLineBudget - detail::kTruncatedField.size());
    format(w);
    w.set_limit(detail::kLineBudget);
    w.raw(detail::kTruncatedField);
  }
  w.finish(json);

  std::lock_guard<std::mutex> lock(log_mutex());
  std::fwrite(buf, 1, w.size(), stderr);
}

namespace detail {

inline std::mutex& first_time_mutex() {
  static std::mutex mu;
  static const bool held_across_fork = (hold_across_fork<&first_time_mutex>(), true);
  (void)held_across_fork;
  return mu;
}

}  // namespace detail

// True the first time `key` is seen in this process: for warnings about what is read again
// and again (settings each time a stage loads or a page runs, the routing file at every
// structure load), which are worth one line, not one per read.
inline bool first_time(std::string_view key) {
  static std::set<std::string, std::less<>> seen;
  const std::lock_guard<std::mutex> lock(detail::first_time_mutex());
  return seen.emplace(key).second;
}

inline constexpr std::string_view kUnusableSettingMessage =
    "a setting has a value the engine cannot use as given; it uses `used` instead";

// Longest value a warning repeats whole: a longer one is shown by its head and its length, so
// the fields after it still fit on the line.
inline constexpr size_t kShownValueBytes = 200;

// `value` as a warning shows it: whole when short, else its first kShownValueBytes (never
// splitting a UTF-8 sequence) followed by "... (N bytes)".
inline std::string shown_value(std::string_view value) {
  if (value.size() <= kShownValueBytes) return std::string(value);
  size_t head = kShownValueBytes;
  while (head > 0 && (static_cast<unsigned char>(value[head]) & 0xC0) == 0x80) --head;
  return std::string(value.substr(0, head)) + "... (" + std::to_string(value.size()) + " bytes)";
}

// The latch key of a setting and its value: a long value counts by its hash and length, so
// the latch keeps a few bytes per value however long it is.
inline std::string setting_value_key(std::string_view kind, std::string_view setting, std::string_view value) {
  std::string key = std::string(kind).append(setting).append("=");
  if (value.size() <= kShownValueBytes) return key.append(value);
  return key.append(std::to_string(std::hash<std::string_view>{}(value))).append("/").append(
      std::to_string(value.size()));
}

// The one place that says a setting's value cannot be used as given: once per process,
// setting and value (a later, different value is said again), a warning naming the setting,
// the value given, what the engine uses instead and what the setting accepts. The latch is
// released before the line is written.
inline void warn_unusable_setting(std::string_view setting, std::string_view value, std::string_view used,
                                  std::string_view expected) {
  if (!first_time(setting_value_key("setting:", setting, value))) return;
  log_msg(kWarn, kUnusableSettingMessage, "setting", setting, "value", shown_value(value), "used", shown_value(used),
          "expected", expected);
}

namespace detail {

inline void say_unusable_config(const Config& cfg) {
  if (!cfg.unusable_level.empty())
    warn_unusable_setting("LOG_LEVEL", cfg.unusable_level, "info",
                          "debug, info, warn or error (its first letter decides)");
  if (!cfg.unusable_format.empty())
    warn_unusable_setting("LOG_FORMAT", cfg.unusable_format, "json", "json or text (its first letter decides)");
}

}  // namespace detail
}  // namespace norva_ocr::log
