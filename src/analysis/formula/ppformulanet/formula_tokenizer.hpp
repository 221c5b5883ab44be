#pragma once
// Decoder of the formula model's byte-level BPE token ids ("tokenizer.json"): token strings
// by id, the GPT-2 byte alphabet mapped back to bytes, invalid UTF-8 repaired, marker tokens
// removed. Decoding only: merges and encoding are never needed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace norva_ocr::formula {

class FormulaTokenizer {
 public:
  // Ids above this are refused at load time, so the table stays a plain vector.
  static constexpr uint64_t kMaxId = 1u << 20;

  // Absent for a file that cannot be used (missing, not a regular file, above
  // io::kMaxTokenizerBytes, unreadable: `problem` then says which), invalid JSON, a missing
  // "model"/"vocab" object, a value of the wrong JSON type, a non-boolean "special" or an id
  // outside 0..kMaxId. Says nothing: the caller reports the failure.
  static std::optional<FormulaTokenizer> load(const std::string& path, std::string* problem = nullptr);

  // Text of the ids up to the end-of-sequence id; special and unknown ids are skipped.
  std::string decode(std::span<const int64_t> ids, bool post_process) const;

  static std::string latex_post_process(const std::string& latex);

  int64_t eos_id() const { return eos_id_; }
  size_t table_size() const { return tokens_.size(); }

 private:
  std::vector<std::string> tokens_;  // index = id; ids without a token hold ""
  std::unordered_set<int64_t> special_ids_;
  int64_t eos_id_ = 2;
};

namespace detail {

// Byte that a code point of the GPT-2 byte-to-unicode alphabet stands for, -1 when none.
int32_t byte_for_code_point(uint32_t code_point);

// Steps of `decode` after concatenation, exposed for their own tests; between the two, the
// bytes are made well-formed UTF-8 (text::repair_utf8).
std::string map_byte_alphabet(const std::string& text);
std::string remove_markers(const std::string& text);

}  // namespace detail

}  // namespace norva_ocr::formula
