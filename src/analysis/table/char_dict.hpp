#pragma once
// Structure dictionary of the table decoder: class index -> HTML structure token.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace norva_ocr::table {

// The standard dictionary as 48 newline-ended lines; `build` turns it into the 50 classes the
// decoder weights are trained for ("sos", 48 tokens with "<td>" swapped for "<td></td>", "eos").
extern const std::string_view DEFAULT_DICT_TEXT;

class CharDict {
 public:
  // Puts "sos" first and "eos" last, makes sure "<td></td>" is present and drops every "<td>".
  static CharDict build(std::vector<std::string> lines);
  // Lines cut at '\n', a '\r' before it dropped (as the recognition dictionary does: a file
  // written on Windows would otherwise hold no cell token); empty lines dropped.
  static CharDict from_text(std::string_view text);
  // Tokens are well-formed UTF-8 (ill-formed bytes become U+FFFD, with one warning). Throws
  // std::runtime_error naming the path and why when the file cannot be used: missing, not a
  // regular file, above the dictionary size limit or unreadable.
  static CharDict from_path(const std::string& path);

  std::string_view token(size_t index) const;
  bool is_td_token(size_t index) const;
  size_t size() const { return tokens_.size(); }
  const std::vector<std::string>& tokens() const { return tokens_; }

 private:
  std::vector<std::string> tokens_;
};

// Token "<td", "<td>" or "<td></td>": a step that opens a cell and carries its quad.
bool is_cell_token(std::string_view token);

}  // namespace norva_ocr::table
