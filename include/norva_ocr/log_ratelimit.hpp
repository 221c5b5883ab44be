#pragma once
// Per-call-site rate limiting for log lines on hot paths. Each guarded site owns one static
// RateLimitSlot; NOCR_LOG_RATELIMIT ("N" or "N:MS", default 10 per 1000 ms, N < 1 = off) is
// read once per process. When a window dropped lines, the next allowed line of that site is
// preceded by one "[suppressed logs]" line carrying the drop count.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "norva_ocr/env.hpp"
#include "norva_ocr/log.hpp"

namespace norva_ocr::log {

struct RateLimitConfig {
  int32_t max = 10;
  int64_t window_ms = 1000;
};

// All zero at load; never reset. A window start of 0 means no window was opened yet.
struct RateLimitSlot {
  std::atomic<int64_t> window_start{0};
  std::atomic<int32_t> count{0};
  std::atomic<int32_t> suppressed{0};
};

namespace detail {

// Leading blanks and a sign allowed; false when no digit was read. `end` receives the first
// character after the number.
inline bool parse_leading_int(const char* s, long long& out, const char*& end) {
  char* e = nullptr;
  long long v = std::strtoll(s, &e, 10);
  if (e == s) return false;
  out = v;
  end = e;
  return true;
}

inline RateLimitConfig parse_ratelimit(const char* value) {
  RateLimitConfig cfg;
  if (value == nullptr) return cfg;
  long long n = 0;
  const char* rest = nullptr;
  if (!parse_leading_int(value, n, rest)) return cfg;
  cfg.max = static_cast<int32_t>(std::clamp<long long>(n, INT32_MIN, INT32_MAX));
  if (*rest != ':') return cfg;
  long long ms = 0;
  const char* tail = nullptr;
  if (parse_leading_int(rest + 1, ms, tail) && ms > 0) cfg.window_ms = ms;
  return cfg;
}

// Whether the whole text is "N" or "N:MS" with N within 32 bits and MS above 0, as the
// setting is written; any other text still gives what parse_ratelimit reads from it (a
// count beyond 32 bits clamped to the nearest one within).
inline bool ratelimit_text_usable(const char* value) {
  long long n = 0;
  const char* rest = nullptr;
  if (!parse_leading_int(value, n, rest) || n < INT32_MIN || n > INT32_MAX) return false;
  if (*rest == '\0') return true;
  long long ms = 0;
  const char* tail = nullptr;
  return *rest == ':' && parse_leading_int(rest + 1, ms, tail) && ms > 0 && *tail == '\0';
}

inline int64_t steady_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The limiter with its setting and clock given, so the window logic is testable.
inline bool ratelimit_allow_at(RateLimitSlot& slot, int& suppressed_out,
                               const RateLimitConfig& cfg, int64_t now) {
  suppressed_out = 0;
  if (cfg.max < 1) return true;
  int64_t start = slot.window_start.load();
  if (start == 0 || now - start >= cfg.window_ms) {
    if (slot.window_start.compare_exchange_strong(start, now)) {
      suppressed_out = slot.suppressed.exchange(0);
      slot.count.store(1, std::memory_order_release);
      return true;
    }
  }
  int32_t previous = slot.count.fetch_add(1);
  if (previous < cfg.max) return true;
  slot.suppressed.fetch_add(1, std::memory_order_relaxed);
  return false;
}

template <typename... KV>
void write_limited(bool allowed, int suppressed, std::string_view site, Level level,
                   std::string_view msg, const KV&... kv) {
  if (suppressed > 0)
    log_msg(level, "[suppressed logs]", "site", site, "count", static_cast<int32_t>(suppressed));
  if (allowed) log_msg(level, msg, kv...);
}

// log_limited with its setting and clock given.
template <typename... KV>
void log_limited_at(RateLimitSlot& slot, std::string_view site, const RateLimitConfig& cfg,
                    int64_t now, Level level, std::string_view msg, const KV&... kv) noexcept {
  try {
    int suppressed = 0;
    const bool allowed = ratelimit_allow_at(slot, suppressed, cfg, now);
    write_limited(allowed, suppressed, site, level, msg, kv...);
  } catch (...) {
  }
}

}  // namespace detail

// "10:1000": the setting as it is written.
inline std::string shown(const RateLimitConfig& cfg) {
  return std::to_string(cfg.max) + ":" + std::to_string(cfg.window_ms);
}

inline const RateLimitConfig& ratelimit_config() {
  // Read with plain getenv: not recorded.
  static const RateLimitConfig cfg = env::get_setting<RateLimitConfig>(
      "NOCR_LOG_RATELIMIT", RateLimitConfig{},
      [](const char* v) {
        return env::Reading<RateLimitConfig>{detail::parse_ratelimit(v), detail::ratelimit_text_usable(v)};
      },
      "N or N:MS (N lines per MS milliseconds, default 10:1000; N below 1 turns limiting off)", false);
  return cfg;
}

// Whether a line of this site may be written now; `suppressed_out` receives the number of
// lines dropped in the window this call closed (0 otherwise).
inline bool ratelimit_allow(RateLimitSlot& slot, int& suppressed_out) {
  const RateLimitConfig& cfg = ratelimit_config();
  if (cfg.max < 1) {
    suppressed_out = 0;
    return true;
  }
  return detail::ratelimit_allow_at(slot, suppressed_out, cfg, detail::steady_now_ms());
}

// The guarded call pattern: the "[suppressed logs]" line (same level) when lines were
// dropped, then the message when allowed. Nothing escapes.
template <typename... KV>
void log_limited(RateLimitSlot& slot, std::string_view site, Level level, std::string_view msg,
                 const KV&... kv) noexcept {
  try {
    int suppressed = 0;
    const bool allowed = ratelimit_allow(slot, suppressed);
    detail::write_limited(allowed, suppressed, site, level, msg, kv...);
  } catch (...) {
  }
}

}  // namespace norva_ocr::log

#define NORVA_LOG_STR2_(x) #x
#define NORVA_LOG_STR_(x) NORVA_LOG_STR2_(x)
// The call site as the build records it: "path:line".
#define NORVA_LOG_SITE (__FILE__ ":" NORVA_LOG_STR_(__LINE__))
