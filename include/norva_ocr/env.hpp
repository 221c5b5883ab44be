#pragma once
// Environment settings: fixed parse and clamp rules, and a process-wide registry of every
// setting found. A variable counts as set when present and not empty.

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "norva_ocr/fork.hpp"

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

}  // namespace detail

inline std::string get_string(const char* name, const std::string& def) {
  const char* v = detail::get_set(name);
  if (v == nullptr) return def;
  detail::record(name, v);
  return v;
}

inline bool flag_enabled(const char* name) {
  std::string v = get_string(name, "");
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

inline bool flag_is_one(const char* name) {
  const char* v = detail::get_set(name);
  if (v == nullptr) return false;
  detail::record(name, v);
  return std::string(v) == "1";
}

inline int32_t get_int_clamped(const char* name, int32_t def, int32_t lo, int32_t hi) {
  const char* v = detail::get_set(name);
  if (v == nullptr) return def;
  detail::record(name, v);
  long long n = 0;
  if (!detail::parse_int(v, n)) return def;
  if (n < lo) return lo;
  if (n > hi) return hi;
  return static_cast<int32_t>(n);
}

}  // namespace norva_ocr::env
