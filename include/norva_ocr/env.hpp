#pragma once
// Environment settings: fixed parse and clamp rules, and a process-wide registry of every
// setting found. A variable counts as set when present and not empty. A set value the engine
// cannot use as given (one that does not parse, lies outside its range or is no word the
// setting knows) is said once per process, setting and value (log::warn_unusable_setting), naming
// what is used instead; the value used stays what the rule gives.

#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "norva_ocr/fork.hpp"
#include "norva_ocr/log.hpp"

namespace norva_ocr::env {

namespace detail {

inline std::vector<std::pair<std::string, std::string>>& env_log() {
  static std::vector<std::pair<std::string, std::string>> entries;
  return entries;
}

inline std::mutex& env_log_mu() {
  static std::mutex mu;
  static const bool held_across_fork = (norva_ocr::hold_across_fork<&env_log_mu>(), true);
  (void)held_across_fork;
  return mu;
}

// The first value seen for a name stays.
inline void record(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(env_log_mu());
  auto& entries = env_log();
  for (const auto& e : entries)
    if (e.first == name) return;
  entries.emplace_back(name, value);
}

inline const char* get_set(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && v[0] != '\0') ? v : nullptr;
}

// Whole value as a base-10 integer (leading blanks and a sign allowed, nothing after the
// digits); false when it does not parse completely.
inline bool parse_int(const char* s, long long& out) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s, &end, 10);
  if (end == s || *end != '\0') return false;  // out of range saturates, then clamps
  out = v;
  return true;
}

inline std::string shown(int32_t v) { return std::to_string(v); }
inline std::string shown(int64_t v) { return std::to_string(v); }
inline std::string shown(bool on) { return on ? "on" : "off"; }
inline std::string shown(float v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
  return text;
}
inline std::string shown(const std::string& v) { return v.empty() ? "(none)" : v; }
inline std::string shown(const std::vector<int64_t>& list) {
  std::string out;
  for (int64_t v : list) out += (out.empty() ? "" : ",") + std::to_string(v);
  return shown(out);
}

// What a setting accepts: a text, or a callable that makes it only when it is said.
template <typename E>
std::string expected_text(const E& expected) {
  if constexpr (std::is_invocable_v<const E&>) return expected();
  else return std::string(expected);
}

}  // namespace detail

// What a setting's value comes to: the value used, and whether the text was one the setting
// accepts as it stands.
template <typename T>
struct Reading {
  T value;
  bool usable = true;
};

// The reader every setting with rules goes through: a set variable is recorded (unless
// `record` is false: settings read with plain getenv), `read` turns its text into the value
// used, and a text it cannot use as given is said once (`expected`: what the setting takes,
// as text or as a callable giving it). Unset: `unset`, nothing recorded or said.
template <typename T, typename Read, typename Expected>
T get_setting(const char* name, T unset, Read read, const Expected& expected, bool record = true) {
  const char* v = detail::get_set(name);
  if (v == nullptr) return unset;
  if (record) detail::record(name, v);
  const Reading<T> r = read(v);
  using detail::shown;  // and, found by argument, a shown() beside a setting's own type
  if (!r.usable) log::warn_unusable_setting(name, v, shown(r.value), detail::expected_text(expected));
  return r.value;
}

// Free text (a path, a name): every value is used as it is.
inline std::string get_string(const char* name, const std::string& def) {
  const char* v = detail::get_set(name);
  if (v == nullptr) return def;
  detail::record(name, v);
  return v;
}

// One of `words` (exact), else `def`.
inline std::string get_word(const char* name, const std::string& def, std::initializer_list<std::string_view> words,
                            std::string_view expected) {
  return get_setting<std::string>(
      name, def,
      [&](const char* v) {
        for (std::string_view w : words)
          if (w == v) return Reading<std::string>{v};
        return Reading<std::string>{def, false};
      },
      expected);
}

// On for "1", "on", "yes" or "true" in any case; off for "0", "off", "no" or "false"; any
// other value is off too, and said.
inline bool flag_enabled(const char* name) {
  return get_setting<bool>(
      name, false,
      [](const char* text) {
        std::string v = text;
        for (char& c : v)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const bool on = v == "1" || v == "on" || v == "yes" || v == "true";
        return Reading<bool>{on, on || v == "0" || v == "off" || v == "no" || v == "false"};
      },
      "1, on, yes or true (on); 0, off, no or false (off)");
}

namespace detail {
inline bool zero_or_one(std::string_view v) { return v == "0" || v == "1"; }
}  // namespace detail

// On only for exactly "1"; "0" is off, any other value off and said.
inline bool flag_is_one(const char* name) {
  return get_setting<bool>(
      name, false, [](const char* v) { return Reading<bool>{std::string_view(v) == "1", detail::zero_or_one(v)}; },
      "1 (on) or 0 (off)");
}

// On for any value but "0"; `unset` when not set. A value other than "0" or "1" is on, and said.
inline bool flag_unless_zero(const char* name, bool unset) {
  return get_setting<bool>(
      name, unset, [](const char* v) { return Reading<bool>{std::string_view(v) != "0", detail::zero_or_one(v)}; },
      "1 (on) or 0 (off)");
}

// A whole base-10 integer clamped to [lo, hi]; one that does not parse completely gives `def`.
inline Reading<int32_t> read_int_clamped(const char* text, int32_t def, int32_t lo, int32_t hi) {
  long long n = 0;
  if (!detail::parse_int(text, n)) return {def, false};
  if (n < lo) return {lo, false};
  if (n > hi) return {hi, false};
  return {static_cast<int32_t>(n), true};
}

// "a whole number lo..hi".
inline std::string int_range_text(int64_t lo, int64_t hi) {
  return "a whole number " + std::to_string(lo) + ".." + std::to_string(hi);
}

inline int32_t get_int_clamped(const char* name, int32_t def, int32_t lo, int32_t hi) {
  return get_setting<int32_t>(
      name, def, [&](const char* v) { return read_int_clamped(v, def, lo, hi); },
      [&] { return int_range_text(lo, hi); });
}

// The whole text as a finite float (strtof), clamped to [lo, hi]; anything else (an infinity,
// NaN, a number too large for a float) gives `def`.
inline Reading<float> read_float_clamped(const char* text, float def, float lo, float hi) {
  char* end = nullptr;
  const float v = std::strtof(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(v)) return {def, false};
  if (v < lo) return {lo, false};
  if (v > hi) return {hi, false};
  return {v, true};
}

// "a decimal number lo..hi".
inline std::string float_range_text(float lo, float hi) {
  return "a decimal number " + detail::shown(lo) + ".." + detail::shown(hi);
}

inline float get_float_clamped(const char* name, float def, float lo, float hi) {
  return get_setting<float>(
      name, def, [&](const char* v) { return read_float_clamped(v, def, lo, hi); },
      [&] { return float_range_text(lo, hi); });
}

}  // namespace norva_ocr::env
