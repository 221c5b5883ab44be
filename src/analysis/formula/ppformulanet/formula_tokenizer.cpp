/*
 * Loads a tokenizer JSON (model.vocab plus optional added_tokens) into a table indexed by id, a
 * set of special ids and the end-of-sequence id, and decodes id sequences back to text. Load
 * checks every id's range before allocating the table, then fills it from the vocab and lets added
 * tokens overwrite. Decode joins token strings up to the end id, maps the byte alphabet back to
 * raw bytes, repairs UTF-8, strips marker strings, trims ASCII space and may post-process the
 * LaTeX.
 */
#include "analysis/formula/ppformulanet/formula_tokenizer.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include <nlohmann/json.hpp>

#include "analysis/formula/ppformulanet/latex_post_process.hpp"
#include "io/regular_file.hpp"
#include "norva_ocr/file_limits.hpp"
#include "text/utf8.hpp"

namespace norva_ocr::formula {

namespace {

using nlohmann::json;

// Code points 0..323: the bytes' own values plus 256..323 for the 68 moved bytes.
constexpr size_t kAlphabetSize = 324;

// Inverse of the GPT-2 byte-to-unicode mapping: printable bytes stand for themselves, the
// other 68 bytes (0..32, 127..160, 173) were moved, in order, to code points 256..323.
constexpr std::array<int32_t, kAlphabetSize> make_byte_table() {
  std::array<int32_t, kAlphabetSize> table{};
  // Code points below 256 whose byte was moved stay -1, so byte_for_code_point refuses them.
  for (auto& v : table) v = -1;
  int32_t moved = 256;
  for (int32_t b = 0; b < 256; ++b) {
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
    if (printable) table[static_cast<size_t>(b)] = b;
    else table[static_cast<size_t>(moved++)] = b;
  }
  return table;
}

constexpr std::array<int32_t, kAlphabetSize> kByteTable = make_byte_table();
// Bytes 0..32 take 256..288, 127..160 take 289..322 and 173 takes 323, as these checks pin.
static_assert(kByteTable[256] == 0 && kByteTable[288] == 32 && kByteTable[323] == 173);

// Ids are JSON numbers read as unsigned 64-bit values: a float is truncated, a boolean is 0
// or 1, a negative integer wraps to a huge value and is refused by the range check. Anything
// else is a type error.
bool read_id(const json& value, uint64_t& id) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The negated test also refuses NaN; values in (-1, 0) truncate to 0, and the exclusive upper
    // bound keeps the truncated id within kMaxId.
    if (!(d > -1.0) || d >= static_cast<double>(FormulaTokenizer::kMaxId) + 1.0) return false;
    id = static_cast<uint64_t>(std::trunc(d < 0.0 ? 0.0 : d));
    return true;
  }
  if (value.is_boolean()) {
    id = value.get<bool>() ? 1 : 0;
    return true;
  }
  id = value.get<uint64_t>();  // throws json::type_error for strings, objects, null
  return id <= FormulaTokenizer::kMaxId;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the sequence a lead byte announces (2, 3 or 4), 0 for anything else.
size_t lead_length(unsigned char c) {
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 0;
}

// True when s[i] leads a sequence whose continuation bytes all lie inside s.
size_t complete_sequence(const std::string& s, size_t i) {
  // Returns the sequence length, not a flag; 0 for a non-lead byte or a sequence that is cut off
  // or broken.
  const size_t n = lead_length(static_cast<unsigned char>(s[i]));
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if (!is_continuation(static_cast<unsigned char>(s[i + k]))) return 0;
  return n;
}

uint32_t code_point_of(const std::string& s, size_t i, size_t n) {
  static constexpr unsigned char kLeadMask[5] = {0, 0, 0x1F, 0x0F, 0x07};
  uint32_t cp = static_cast<unsigned char>(s[i]) & kLeadMask[n];
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trim_ascii(const std::string& s) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && is_ascii_space(s[begin])) ++begin;
  while (end > begin && is_ascii_space(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

std::optional<json> parse_file(const std::string& path, std::string* problem) {
  std::string text;
  std::string why;
  if (!io::read_regular_file(path, io::kMaxTokenizerBytes, text, why)) {
    if (problem != nullptr) *problem = why;
    return std::nullopt;
  }
  // Without exceptions a syntax error yields a discarded value; `problem` is set only when reading
  // fails.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

}  // namespace

namespace detail {

int32_t byte_for_code_point(uint32_t code_point) {
  return code_point < kAlphabetSize ? kByteTable[code_point] : -1;
}

std::string map_byte_alphabet(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const size_t n = complete_sequence(text, i);
    if (n == 0) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const int32_t byte = byte_for_code_point(code_point_of(text, i, n));
    if (byte >= 0) out.push_back(static_cast<char>(byte));
    else out.append(text, i, n);
    i += n;
  }
  return out;
}

// Every marker is 5 bytes, matched at any position and dropped: "a[EOS]b" becomes "ab".
std::string remove_markers(const std::string& text) {
  static constexpr std::string_view kMarkers[] = {"[EOS]", "[BOS]", "[PAD]"};
  std::string out;
  out.reserve(text.size());
  const std::string_view s(text);
  size_t i = 0;
  while (i < s.size()) {
    bool marker = false;
    if (s.size() - i >= 5)
      for (std::string_view m : kMarkers) marker = marker || s.compare(i, 5, m) == 0;
    if (marker) {
      i += 5;
      continue;
    }
    out.push_back(s[i++]);
  }
  return out;
}

}  // namespace detail

std::optional<FormulaTokenizer> FormulaTokenizer::load(const std::string& path, std::string* problem) {
  // The try catches type errors from get and at, so any malformed value refuses the whole file.
  try {
    std::optional<json> doc = parse_file(path, problem);
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto model = doc->find("model");
    if (model == doc->end() || !model->is_object()) return std::nullopt;
    const auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object()) return std::nullopt;

    const json* added = nullptr;
    if (const auto it = doc->find("added_tokens"); it != doc->end() && it->is_array()) added = &*it;
    // Added entries that are not objects with an id are ignored both when checking and when
    // building.
    auto is_added_token = [](const json& el) { return el.is_object() && el.contains("id"); };

    // Every id is checked before anything is built, so a refused file allocates nothing big.
    uint64_t largest = 0;
    bool any = false;
    auto note = [&](const json& value) {
      uint64_t id = 0;
      if (!read_id(value, id)) return false;
      largest = any ? std::max(largest, id) : id;
      any = true;
      return true;
    };
    for (const auto& item : vocab->items())
      if (!note(item.value())) return std::nullopt;
    if (added != nullptr)
      for (const json& el : *added)
        if (is_added_token(el) && !note(el.at("id"))) return std::nullopt;

    FormulaTokenizer tok;
    // Ids absent from the file keep empty strings, which decode to nothing; read_id bounds the
    // size by kMaxId + 1.
    tok.tokens_.assign(any ? static_cast<size_t>(largest) + 1 : 0, std::string());
    // The JSON object iterates its keys in ascending byte order: of two tokens sharing an id
    // the one that sorts last stays.
    for (const auto& item : vocab->items()) {
      uint64_t id = 0;
      // Already validated by the checking pass, so the result can be ignored.
      read_id(item.value(), id);
      tok.tokens_[static_cast<size_t>(id)] = item.key();
    }
    if (added == nullptr) return tok;
    for (const json& el : *added) {
      if (!is_added_token(el)) continue;
      uint64_t id = 0;
      read_id(el.at("id"), id);
      std::string content;
      // A missing content gives an empty token; a non-string one throws and refuses the file.
      if (const auto c = el.find("content"); c != el.end()) content = c->get<std::string>();
      if (const auto sp = el.find("special"); sp != el.end()) {
        if (!sp->is_boolean()) return std::nullopt;
        if (sp->get<bool>()) tok.special_ids_.insert(static_cast<int64_t>(id));
      }
      // Matched by content, so the last "</s>" entry sets the end id; added tokens overwrite vocab
      // tokens with the same id.
      if (content == "</s>") tok.eos_id_ = static_cast<int64_t>(id);
      tok.tokens_[static_cast<size_t>(id)] = std::move(content);
    }
    return tok;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string FormulaTokenizer::decode(std::span<const int64_t> ids, bool post_process) const {
  std::string joined;
  joined.reserve(ids.size() * 2);
  for (const int64_t id : ids) {
    // Decoding stops at the first end id; special and out-of-range ids are skipped.
    if (id == eos_id_) break;
    if (special_ids_.count(id) != 0) continue;
    if (id < 0 || static_cast<uint64_t>(id) >= tokens_.size()) continue;
    joined += tokens_[static_cast<size_t>(id)];
  }
  // Order matters: bytes must be restored before the UTF-8 repair can see whole sequences, and
  // markers are matched on the restored text.
  std::string decoded =
      trim_ascii(detail::remove_markers(text::repair_utf8(detail::map_byte_alphabet(joined))));
  return post_process ? formula::latex_post_process(decoded) : decoded;
}

std::string FormulaTokenizer::latex_post_process(const std::string& latex) {
  return formula::latex_post_process(latex);
}

}  // namespace norva_ocr::formula
