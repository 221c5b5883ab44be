#include "analysis/formula/ppformulanet/latex_post_process.hpp"

#include <string_view>

namespace norva_ocr::formula {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A CJK ideograph U+4E00..U+9FFF is a three-byte sequence led by E4 (second byte B8 or more)
// or E5..E9; only leads with two bytes after them inside the group count.
bool has_cjk_ideograph(std::string_view group) {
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
std::string unwrap_and_unquote(const std::string& s) {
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

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where the '{' of a command group stands: after the command name, an optional white-space
// character, an optional '*' and exactly one space. The four shapes exclude each other, so at
// most one fits. npos when none does.
size_t command_group_brace(const std::string& s, size_t name_end) {
  auto is = [&](size_t k, char c) { return k < s.size() && s[k] == c; };
  const size_t j = name_end;
  const bool space_first = j < s.size() && is_space(s[j]);
  if (space_first && is(j + 1, '*') && is(j + 2, ' ') && is(j + 3, '{')) return j + 3;
  if (space_first && is(j + 1, ' ') && is(j + 2, '{')) return j + 2;
  if (is(j, '*') && is(j + 1, ' ') && is(j + 2, '{')) return j + 2;
  if (is(j, ' ') && is(j + 1, '{')) return j + 1;
  return std::string::npos;
}

// One past the '}' of a command group that starts with the backslash at `i`
// (\operatorname, \mathrm, \text or \mathbf, then the group, which holds no brace); npos when
// there is none.
size_t command_group_end(const std::string& s, size_t i) {
  static constexpr std::string_view kNames[] = {"operatorname", "mathrm", "text", "mathbf"};
  const std::string_view rest = std::string_view(s).substr(i + 1);
  for (const std::string_view name : kNames) {
    if (rest.substr(0, name.size()) != name) continue;
    const size_t brace = command_group_brace(s, i + 1 + name.size());
    if (brace == std::string::npos) return std::string::npos;
    const size_t close = s.find_first_of("{}", brace + 1);
    return close != std::string::npos && s[close] == '}' ? close + 1 : std::string::npos;
  }
  return std::string::npos;
}

// Step 2: spaces removed inside every command group, groups found left to right without
// overlap. The scans after the braces of successive candidates never overlap (a candidate's
// brace lies beyond the previous candidate's first brace), so this is linear.
std::string tidy_command_groups(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t copied = 0;
  for (size_t i = s.find('\\'); i != std::string::npos; i = s.find('\\', i)) {
    const size_t end = command_group_end(s, i);
    if (end == std::string::npos) {
      ++i;
      continue;
    }
    out.append(s, copied, i - copied);
    for (size_t k = i; k < end; ++k)
      if (s[k] != ' ') out.push_back(s[k]);
    copied = i = end;
  }
  out.append(s, copied, std::string::npos);
  return out;
}

// Step 3 joins a character and the next one across white space, in three passes per cycle.
// Each pass finds its matches left to right without overlap and replaces a match by its first
// and last character. Every character that is not an ASCII letter counts as a symbol, white
// space and each byte of a multi-byte character included. A symbol or letter followed by one
// white-space character and a symbol is a three-character match: the lazy white space takes
// one character whenever the next is a symbol, since white space is a symbol too.

// A backslash directly followed by a space (a LaTeX control space) keeps its match unchanged.
bool control_space(const std::string& s, size_t i) { return s[i] == '\\' && s[i + 1] == ' '; }

// Symbol, white space, symbol.
std::string join_symbol_symbol(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (i + 2 < s.size() && !is_letter(s[i]) && is_space(s[i + 1]) && !is_letter(s[i + 2])) {
      if (control_space(s, i)) out.append(s, i, 3);
      else out.append({s[i], s[i + 2]});
      i += 3;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

// Symbol, a run of white space, letter: the run must reach the letter. The end of the run
// last measured is kept, so a long run is walked once, not once per character in it.
std::string join_symbol_letter(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t run_end = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (i + 2 < s.size() && !is_letter(s[i]) && is_space(s[i + 1])) {
      if (i + 1 >= run_end) {
        run_end = i + 1;
        while (run_end < s.size() && is_space(s[run_end])) ++run_end;
      }
      if (run_end < s.size() && is_letter(s[run_end])) {
        if (control_space(s, i)) out.append(s, i, run_end + 1 - i);
        else out.append({s[i], s[run_end]});
        i = run_end + 1;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// Letter, white space, symbol; no control-space exception here.
std::string join_letter_symbol(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (i + 2 < s.size() && is_letter(s[i]) && is_space(s[i + 1]) && !is_letter(s[i + 2])) {
      out.append({s[i], s[i + 2]});
      i += 3;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

std::string join_cycle(const std::string& s) {
  return join_letter_symbol(join_symbol_letter(join_symbol_symbol(s)));
}

}  // namespace

std::string latex_post_process(const std::string& latex) {
  std::string s = tidy_command_groups(unwrap_and_unquote(latex));
  // Every change shortens the text, so the loop ends.
  for (;;) {
    std::string next = join_cycle(s);
    if (next == s) return s;
    s = std::move(next);
  }
}

}  // namespace norva_ocr::formula
