/*
 * Builds the table decoder's token list: from_path reads the file through the dictionary reader
 * and passes its contents to from_text, which splits them into lines and hands them to build,
 * which frames them with "sos" and "eos". Lookups by class index give an empty view or false for
 * an index past the end instead of failing.
 */
#include "analysis/table/char_dict.hpp"

#include <algorithm>
#include <stdexcept>

#include "text/dictionary_text.hpp"

namespace norva_ocr::table {

const std::string_view DEFAULT_DICT_TEXT =
    "<thead>\n</thead>\n<tr>\n</tr>\n<td>\n</td>\n<td\n>\n"
    " colspan=\"2\"\n colspan=\"3\"\n colspan=\"4\"\n colspan=\"5\"\n colspan=\"6\"\n"
    " colspan=\"7\"\n colspan=\"8\"\n colspan=\"9\"\n colspan=\"10\"\n colspan=\"11\"\n"
    " colspan=\"12\"\n colspan=\"13\"\n colspan=\"14\"\n colspan=\"15\"\n colspan=\"16\"\n"
    " colspan=\"17\"\n colspan=\"18\"\n colspan=\"19\"\n colspan=\"25\"\n"
    " rowspan=\"2\"\n rowspan=\"3\"\n rowspan=\"4\"\n rowspan=\"5\"\n rowspan=\"6\"\n"
    " rowspan=\"7\"\n rowspan=\"8\"\n rowspan=\"9\"\n rowspan=\"10\"\n rowspan=\"11\"\n"
    " rowspan=\"12\"\n rowspan=\"13\"\n rowspan=\"14\"\n rowspan=\"15\"\n rowspan=\"16\"\n"
    " rowspan=\"17\"\n rowspan=\"18\"\n rowspan=\"19\"\n rowspan=\"20\"\n"
    "<tbody>\n</tbody>\n";

bool is_cell_token(std::string_view token) {
  return token == "<td" || token == "<td>" || token == "<td></td>";
}

// For the default text: appending "<td></td>" gives 49 lines, removing "<td>" leaves 48, and "sos"
// plus "eos" make the 50 classes.
CharDict CharDict::build(std::vector<std::string> lines) {
  // The check runs before the erase, so a list whose only cell token is "<td>" still gets a
  // "<td></td>" class, placed after the other lines.
  if (std::find(lines.begin(), lines.end(), "<td></td>") == lines.end())
    lines.emplace_back("<td></td>");
  // Removing "<td>" moves every later token down one index, so class indices follow the list as it
  // is after this erase.
  lines.erase(std::remove(lines.begin(), lines.end(), "<td>"), lines.end());
  CharDict dict;
  dict.tokens_.reserve(lines.size() + 2);
  dict.tokens_.emplace_back("sos");
  for (std::string& line : lines) dict.tokens_.push_back(std::move(line));
  dict.tokens_.emplace_back("eos");
  return dict;
}

CharDict CharDict::from_text(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The <= lets a last line with no trailing newline be read; when the text ends in '\n', the
  // final pass sees an empty line, drops it and exits.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  return build(std::move(lines));
}

CharDict CharDict::from_path(const std::string& path) {
  std::string contents;
  std::string problem;
  if (!text::read_dictionary_text(path, contents, problem))
    throw std::runtime_error("CharDict: cannot use " + path + ": " + problem);
  return from_text(contents);
}

std::string_view CharDict::token(size_t index) const {
  // An index past the last class maps to no token.
  return index < tokens_.size() ? std::string_view(tokens_[index]) : std::string_view();
}

bool CharDict::is_td_token(size_t index) const {
  return index < tokens_.size() && is_cell_token(tokens_[index]);
}

}  // namespace norva_ocr::table
