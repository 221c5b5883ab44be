#include "pipeline/unified/structure_dispatch.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "norva_ocr/env.hpp"

namespace norva_ocr::pipeline {

namespace {

constexpr int kDefaultFormulaPad = 4;
constexpr int kMaxFormulaPad = 64;

bool is_cjk(uint32_t cp) {
  return (cp >= 0x3400 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0x20000 && cp <= 0x2FFFF);
}

// (CJK code points, all code points) over a tolerant UTF-8 walk: a cut-off sequence ends the
// count, a broken or stray byte is skipped.
std::pair<int, int> count_cjk(const std::string& s) {
  int cjk = 0, total = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const size_t n = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3
                   : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0) {
      ++i;
      continue;
    }
    if (i + n > s.size()) break;
    uint32_t cp = n == 1 ? lead : lead & (0x7F >> n);
    bool broken = false;
    for (size_t k = 1; k < n && !broken; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      broken = (t & 0xC0) != 0x80;
      cp = (cp << 6) | (t & 0x3F);
    }
    if (broken) {
      ++i;
      continue;
    }
    i += n;
    ++total;
    if (is_cjk(cp)) ++cjk;
  }
  return {cjk, total};
}

}  // namespace

std::pair<std::string, std::string> formula_model_defaults() {
  std::string dir = env::get_string("FORMULA_ONNX", "");
  std::string tokenizer = env::get_string("FORMULA_TOKENIZER", "");
  if (dir.empty()) {
    const std::string backend = env::get_string("FORMULA_BACKEND", "");
    if (backend == "auto" || backend == "ppformulanet_s" || backend == "ppformulanet_plus_s")
      dir = "models/formula/ppformulanet_s";
    else if (backend == "ppformulanet_plus_m")
      dir = "models/formula/" + backend;
  }
  if (tokenizer.empty() && !dir.empty()) tokenizer = dir + "/tokenizer.json";
  return {dir, tokenizer};
}

namespace detail {

int formula_crop_pad() {
  static const int pad =
      env::get_int_clamped("FORMULA_CROP_PAD", kDefaultFormulaPad, 0, kMaxFormulaPad);
  return pad;
}

Box formula_crop(const Box& region, int rows, int cols, int pad) {
  int32_t min_x = std::numeric_limits<int32_t>::max(), min_y = min_x;
  int32_t max_x = std::numeric_limits<int32_t>::min(), max_y = max_x;
  for (const auto& p : region) {
    min_x = std::min(min_x, p[0]);
    min_y = std::min(min_y, p[1]);
    max_x = std::max(max_x, p[0]);
    max_y = std::max(max_y, p[1]);
  }
  // 64-bit so that padding an extreme coordinate cannot wrap.
  const auto clamp_to = [](int64_t v, int64_t lo, int64_t hi) {
    return static_cast<int32_t>(std::max(lo, std::min(v, hi)));
  };
  const int64_t right_edge = static_cast<int64_t>(cols) - 1;
  const int64_t bottom_edge = static_cast<int64_t>(rows) - 1;
  const int32_t left = clamp_to(static_cast<int64_t>(min_x) - pad, 0, right_edge);
  const int32_t top = clamp_to(static_cast<int64_t>(min_y) - pad, 0, bottom_edge);
  const int32_t right = clamp_to(static_cast<int64_t>(max_x) + pad, left, right_edge);
  const int32_t bottom = clamp_to(static_cast<int64_t>(max_y) + pad, top, bottom_edge);
  return Box{Point{left, top}, Point{right, top}, Point{right, bottom}, Point{left, bottom}};
}

bool page_cjk_hint(const std::vector<OCRResultItem>& items) {
  int64_t cjk = 0, total = 0;
  for (const auto& item : items) {
    const auto [c, t] = count_cjk(item.text);
    cjk += c;
    total += t;
  }
  return cjk >= 3 && total > 0 && 100 * cjk >= total;
}

}  // namespace detail
}  // namespace norva_ocr::pipeline
