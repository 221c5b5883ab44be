/*
 * Flags degenerate formula decodes by size caps or low id-triple diversity, and counts CJK code
 * points with a lenient UTF-8 reader that cjk_stats and text_has_cjk share.
 */
#include "analysis/formula/ppformulanet/formula_text.hpp"

#include <array>
#include <set>

namespace norva_ocr::formula {

namespace {

constexpr size_t kMaxIds = 239;
constexpr size_t kMaxTextBytes = 1499;
constexpr size_t kMinIdsForRepetition = 50;
constexpr double kMinDistinctTriples = 0.25;

// The CJK Unified Ideographs (Extension A through the main block), the compatibility ideographs,
// and all of plane 2.
bool is_cjk(uint32_t cp) {
  return (cp >= 0x3400 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0x20000 && cp <= 0x2FFFF);
}

enum class Step { kCodePoint, kSkip, kEnd };

// Reads one code point at `i`, advancing `i`: kSkip for a stray or broken byte (one byte
// consumed), kEnd when the text ends inside a sequence.
Step next_code_point(std::string_view s, size_t& i, uint32_t& cp) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    ++i;
    return Step::kCodePoint;
  }
  size_t n = 0;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else {
    ++i;
    return Step::kSkip;
  }
  // A truncated sequence leaves `i` unmoved, so callers must stop on kEnd rather than loop.
  if (i + n > s.size()) return Step::kEnd;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char t = static_cast<unsigned char>(s[i + k]);
    // A bad continuation consumes only the lead byte, so the next byte is read again as a possible
    // lead.
    if ((t & 0xC0) != 0x80) {
      ++i;
      return Step::kSkip;
    }
    cp = (cp << 6) | (t & 0x3F);
  }
  i += n;
  return Step::kCodePoint;
}

}  // namespace

bool formula_is_mode_collapsed(const std::vector<int64_t>& ids, const std::string& text) {
  const size_t n = ids.size();
  if (n > kMaxIds || text.size() > kMaxTextBytes) return true;
  if (n < kMinIdsForRepetition) return false;
  std::set<std::array<int64_t, 3>> triples;
  // n - 2 triples. Example: 60 ids alternating a, b give two distinct triples, 2 / 58 < 0.25, so
  // the decode counts as collapsed.
  for (size_t j = 0; j + 2 < n; ++j) triples.insert({ids[j], ids[j + 1], ids[j + 2]});
  return static_cast<double>(triples.size()) / static_cast<double>(n - 2) < kMinDistinctTriples;
}

std::pair<int, int> cjk_stats(std::string_view utf8) {
  int cjk = 0;
  int total = 0;
  size_t i = 0;
  while (i < utf8.size()) {
    uint32_t cp = 0;
    const Step step = next_code_point(utf8, i, cp);
    if (step == Step::kEnd) break;
    if (step == Step::kSkip) continue;
    ++total;
    if (is_cjk(cp)) ++cjk;
  }
  return {cjk, total};
}

bool text_has_cjk(std::string_view utf8) {
  size_t i = 0;
  while (i < utf8.size()) {
    uint32_t cp = 0;
    const Step step = next_code_point(utf8, i, cp);
    // Stops like cjk_stats: nothing after a cut-off sequence is read.
    if (step == Step::kEnd) return false;
    if (step == Step::kCodePoint && is_cjk(cp)) return true;
  }
  return false;
}

}  // namespace norva_ocr::formula
