#pragma once
// Structured line logger: one levelled line per call, as text or JSON, on standard error.
// Settings (read once): LOG_LEVEL (first letter D/W/E, else info), LOG_FORMAT (first letter
// T = text, else JSON).

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

namespace norva_ocr::log {

enum Level : int32_t { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

struct Config {
  int32_t min_level = kInfo;
  bool text = false;
};

inline const Config& config() {
  static const Config cfg = [] {
    Config c;
    const char* lvl = std::getenv("LOG_LEVEL");
    if (lvl != nullptr) {
      switch (lvl[0]) {
        case 'D': case 'd': c.min_level = kDebug; break;
        case 'W': case 'w': c.min_level = kWarn; break;
        case 'E': case 'e': c.min_level = kError; break;
        default: break;
      }
    }
    const char* fmt = std::getenv("LOG_FORMAT");
    c.text = fmt != nullptr && (fmt[0] == 'T' || fmt[0] == 't');
    return c;
  }();
  return cfg;
}

inline std::mutex& log_mutex() {
  static std::mutex mu;
  return mu;
}

namespace detail {

inline constexpr size_t kLineBuffer = 4096;
// Three bytes stay reserved for the closing brace, the newline and the terminating NUL, and
// bounded formatting keeps one more for its own terminator: a line's content is at most
// 4,092 bytes, so a JSON line is at most 4,094 bytes and a text line 4,093, newline included.
inline constexpr size_t kLineBudget = kLineBuffer - 4;

// Bounded writer into a fixed buffer; everything past the budget is silently cut.
class LineWriter {
 public:
  explicit LineWriter(char* buf) : buf_(buf) {}

  size_t size() const { return len_; }
  size_t room() const { return kLineBudget - len_; }

  void raw(const char* s, size_t n) {
    size_t take = n < room() ? n : room();
    std::memcpy(buf_ + len_, s, take);
    len_ += take;
  }
  void raw(std::string_view s) { raw(s.data(), s.size()); }

  template <typename... A>
  void fmt(const char* format, A... args) {
    if (room() == 0) return;
    int n = std::snprintf(buf_ + len_, room() + 1, format, args...);
    if (n < 0) return;
    len_ += static_cast<size_t>(n) < room() ? static_cast<size_t>(n) : room();
  }

  // Text value: control bytes are escaped so a value can never start a forged line.
  void text_value(std::string_view s) {
    for (unsigned char c : s) {
      if (c >= 0x20 && c != 0x7f) {
        if (room() < 1) return;
        buf_[len_++] = static_cast<char>(c);
        continue;
      }
      char esc[8];
      size_t n = escape_(c, esc);
      if (room() < n) return;
      std::memcpy(buf_ + len_, esc, n);
      len_ += n;
    }
  }

  // JSON string: never splits an escape or a UTF-8 sequence, always closes its quote.
  void json_string(std::string_view s) {
    if (room() < 2) return;  // no room for both quotes: write nothing
    buf_[len_++] = '"';
    size_t i = 0;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        size_t n = utf8_len_(s, i);
        if (room() < n + 1) break;
        std::memcpy(buf_ + len_, s.data() + i, n);
        len_ += n;
        i += n;
        continue;
      }
      char esc[8];
      size_t n = json_escape_(c, esc);
      if (room() < n + 1) break;
      std::memcpy(buf_ + len_, esc, n);
      len_ += n;
      ++i;
    }
    buf_[len_++] = '"';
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
  // Length of the UTF-8 sequence starting at i; a malformed lead or cut tail counts as one byte.
  static size_t utf8_len_(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (i + n > s.size()) return 1;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    return n;
  }

  char* buf_;
  size_t len_ = 0;
};

inline void write_value(LineWriter& w, bool, int32_t v) { w.fmt("%d", v); }
inline void write_value(LineWriter& w, bool, int64_t v) {
  w.fmt("%lld", static_cast<long long>(v));
}
inline void write_value(LineWriter& w, bool json, std::string_view v) {
  if (json) w.json_string(v);
  else w.text_value(v);
}
inline void write_value(LineWriter& w, bool json, const std::string& v) {
  write_value(w, json, std::string_view(v));
}
inline void write_value(LineWriter& w, bool json, const char* v) {
  write_value(w, json, std::string_view(v != nullptr ? v : ""));
}

inline void write_fields(LineWriter&, bool) {}

template <size_t N, typename V, typename... Rest>
void write_fields(LineWriter& w, bool json, const char (&key)[N], const V& value,
                  const Rest&... rest) {
  std::string_view k(key, N > 0 && key[N - 1] == '\0' ? N - 1 : N);
  if (json) {
    w.raw(",", 1);
    w.json_string(k);
    w.raw(":", 1);
  } else {
    w.fmt(" %.*s=", static_cast<int>(k.size()), k.data());
  }
  if constexpr (std::is_same_v<V, int32_t> || std::is_same_v<V, int64_t> ||
                std::is_same_v<V, std::string_view> || std::is_same_v<V, std::string>) {
    write_value(w, json, value);
  } else {
    write_value(w, json, static_cast<const char*>(value));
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
  detail::LineWriter w(buf);
  const bool json = !cfg.text;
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
  w.finish(json);

  std::lock_guard<std::mutex> lock(log_mutex());
  std::fwrite(buf, 1, w.size(), stderr);
}

}  // namespace norva_ocr::log
