#pragma once
// The LaTeX clean-up as it was written with std::regex: the reference that the linear version
// must match byte for byte. Quadratic in white-space runs and recursive per character, so
// only for short inputs.

#include <locale>
#include <regex>
#include <string>
#include <string_view>

namespace latex_reference {



// Compiled once per process with the classic character classes, so every byte of a
// multi-byte UTF-8 character counts as a non-letter whatever the global locale is.
inline std::regex compile(const char* pattern) {
  std::regex re;
  re.imbue(std::locale::classic());
  re.assign(pattern, std::regex::ECMAScript);
  return re;
}

inline const std::regex& command_group_re() {
  static const std::regex re = compile(R"((\\(?:operatorname|mathrm|text|mathbf)\s?\*? \{[^{}]*\}))");
  return re;
}
inline const std::regex& symbol_symbol_re() {
  static const std::regex re = compile(R"(([\W_^\d])\s+?([\W_^\d]))");
  return re;
}
inline const std::regex& symbol_letter_re() {
  static const std::regex re = compile(R"(([\W_^\d])\s+?([a-zA-Z]))");
  return re;
}
inline const std::regex& letter_symbol_re() {
  static const std::regex re = compile(R"(([a-zA-Z])\s+?([\W_^\d]))");
  return re;
}

inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A CJK ideograph U+4E00..U+9FFF is a three-byte sequence led by E4 (second byte B8 or more)
// or E5..E9; only leads with two bytes after them inside the group count.
inline bool has_cjk_ideograph(std::string_view group) {
  size_t i = 0;
  while (i < group.size()) {
    const unsigned char c = static_cast<unsigned char>(group[i]);
    if (i + 2 < group.size()) {
      if (c == 0xE4 && static_cast<unsigned char>(group[i + 1]) >= 0xB8) return true;
      if (c >= 0xE5 && c <= 0xE9) return true;
    }
    if (c < 0x80) i += 1;
    else if ((c & 0xE0) == 0xC0) i += 2;
    else if ((c & 0xF0) == 0xE0) i += 3;
    else if ((c & 0xF8) == 0xF0) i += 4;
    else i += 1;
  }
  return false;
}

// Step 1: \text groups of CJK text lose their command and braces; double quotes elsewhere go.
inline std::string unwrap_and_unquote(const std::string& s) {
  static constexpr std::string_view kText = "\\text";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s.size() - i > kText.size() && std::string_view(s).substr(i, kText.size()) == kText) {
      size_t j = i + kText.size();
      while (j < s.size() && is_space(s[j])) ++j;
      if (j + 1 < s.size() && s[j] == '{') {
        const size_t close = s.find_first_of("{}", j + 1);
        if (close != std::string::npos && s[close] == '}') {
          const std::string_view group = std::string_view(s).substr(j + 1, close - j - 1);
          if (has_cjk_ideograph(group)) {
            out.append(group);
            i = close + 1;
            continue;
          }
        }
      }
    }
    if (s[i] != '"') out.push_back(s[i]);
    ++i;
  }
  return out;
}

// Step 2: spaces removed inside every command group the expression finds.
inline std::string tidy_command_groups(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  auto last = s.cbegin();
  for (std::sregex_iterator it(s.begin(), s.end(), command_group_re()), end; it != end; ++it) {
    const std::smatch& m = *it;
    out.append(last, m[0].first);
    for (auto c = m[0].first; c != m[0].second; ++c)
      if (*c != ' ') out.push_back(*c);
    last = m[0].second;
  }
  out.append(last, s.cend());
  return out;
}

// Joins each match's two groups, except that a backslash directly followed by a space (a
// LaTeX control space) keeps its match unchanged.
inline std::string join_keeping_control_space(const std::string& s, const std::regex& re) {
  std::string out;
  out.reserve(s.size());
  auto last = s.cbegin();
  for (std::sregex_iterator it(s.begin(), s.end(), re), end; it != end; ++it) {
    const std::smatch& m = *it;
    out.append(last, m[0].first);
    const bool control_space = m[1].str() == "\\" && m[1].second != s.cend() && *m[1].second == ' ';
    if (control_space) {
      out.append(m[0].first, m[0].second);
    } else {
      out.append(m[1].first, m[1].second);
      out.append(m[2].first, m[2].second);
    }
    last = m[0].second;
  }
  out.append(last, s.cend());
  return out;
}

inline std::string join_cycle(const std::string& s) {
  std::string t = join_keeping_control_space(s, symbol_symbol_re());
  t = join_keeping_control_space(t, symbol_letter_re());
  return std::regex_replace(t, letter_symbol_re(), "$1$2");
}

inline std::string latex_post_process(const std::string& latex) {
  std::string s = tidy_command_groups(unwrap_and_unquote(latex));
  // Every change shortens the text, so the loop ends.
  for (;;) {
    std::string next = join_cycle(s);
    if (next == s) return s;
    s = std::move(next);
  }
}

}  // namespace latex_reference
