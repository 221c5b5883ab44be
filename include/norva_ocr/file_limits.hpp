#pragma once
// Size limits of the text files the engine reads whole: recognition and table-structure
// dictionaries, formula tokenizers and the routing file. A file above its limit is refused
// with the limit named, before anything is read. Each limit leaves ample room for real files:
// the largest recognition dictionary (18,708 lines) is 75 KB, a byte-level BPE tokenizer with
// the most ids the tokenizer takes (2^20) stays below 64 MiB, and a routing file names a
// handful of backends in a few KB.

#include <cstdint>

namespace norva_ocr::io {

inline constexpr uint64_t kMaxDictionaryBytes = uint64_t{4} << 20;      // 4 MiB
inline constexpr uint64_t kMaxTokenizerBytes = uint64_t{64} << 20;      // 64 MiB
inline constexpr uint64_t kMaxRoutingConfigBytes = uint64_t{1} << 20;   // 1 MiB

}  // namespace norva_ocr::io
