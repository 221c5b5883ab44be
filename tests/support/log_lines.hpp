#pragma once
// Reads captured standard error back as logger lines (the test main pins the JSON format), so
// a test can ask which level a message took and what its fields hold.

#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace norva_ocr::testing_support {

struct LogLine {
  std::string level;  // "debug", "info", "warn" or "error"
  std::string msg;
  nlohmann::json fields;  // the whole line: ts, level, msg and the key/value pairs
};

// Lines that are not logger lines (anything written around the logger) are skipped.
inline std::vector<LogLine> parse_log_lines(const std::string& captured) {
  std::vector<LogLine> out;
  std::istringstream in(captured);
  std::string text;
  while (std::getline(in, text)) {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("level") || !j.contains("msg")) continue;
    out.push_back(LogLine{j["level"].get<std::string>(), j["msg"].get<std::string>(), std::move(j)});
  }
  return out;
}

// The first line whose message starts with `msg_prefix`.
inline std::optional<LogLine> find_log_line(const std::string& captured, const std::string& msg_prefix) {
  for (LogLine& line : parse_log_lines(captured))
    if (line.msg.rfind(msg_prefix, 0) == 0) return line;
  return std::nullopt;
}

// "level: message key=value ..." with the given keys of each line that has them, for a
// comparison of all that a call logged in one expectation.
inline std::vector<std::string> log_rows(const std::string& captured, std::initializer_list<const char*> keys = {}) {
  std::vector<std::string> rows;
  for (const LogLine& line : parse_log_lines(captured)) {
    std::string row = line.level + ": " + line.msg;
    for (const char* key : keys) {
      if (!line.fields.contains(key)) continue;
      const nlohmann::json& v = line.fields[key];
      row += std::string(" ") + key + "=" + (v.is_string() ? v.get<std::string>() : v.dump());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The messages alone, one per line: what a line-oriented log said, for tests written against
// the text of its lines.
inline std::string log_messages(const std::string& captured) {
  std::string out;
  for (const LogLine& line : parse_log_lines(captured)) out += line.msg + "\n";
  return out;
}

}  // namespace norva_ocr::testing_support
