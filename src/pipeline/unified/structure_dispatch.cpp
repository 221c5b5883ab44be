/*
 * Finds the formula model and its tokenizer from a routed path or the FORMULA_* environment
 * settings, and supplies the formula crop helpers: the padding setting, the padded crop kept on
 * the page, and a CJK hint over a page's recognised text.
 */
#include "pipeline/unified/structure_dispatch.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "analysis/formula/ppformulanet/formula_text.hpp"
#include "norva_ocr/env.hpp"

namespace norva_ocr::pipeline {

namespace {

constexpr int kDefaultFormulaPad = 4;
constexpr int kMaxFormulaPad = 64;

}  // namespace

std::pair<std::string, std::string> formula_model_defaults() {
  std::string dir = env::get_string("FORMULA_ONNX", "");
  std::string tokenizer = env::get_string("FORMULA_TOKENIZER", "");
  if (dir.empty()) {
    const std::string backend = env::get_string("FORMULA_BACKEND", "");
    // auto and both small variants share the ppformulanet_s directory, only ppformulanet_plus_m
    // gets a directory of its own name, and any other value leaves dir empty.
    if (backend == "auto" || backend == "ppformulanet_s" || backend == "ppformulanet_plus_s")
      dir = "models/formula/ppformulanet_s";
    else if (backend == "ppformulanet_plus_m")
      dir = "models/formula/" + backend;
  }
  // A tokenizer is derived only when a directory is known, so with nothing set both strings come
  // back empty.
  if (tokenizer.empty() && !dir.empty()) tokenizer = dir + "/tokenizer.json";
  return {dir, tokenizer};
}

FormulaModelPaths formula_model_paths(const std::string& routed_model) {
  if (routed_model.empty()) {
    auto [dir, tokenizer] = formula_model_defaults();
    // named is judged on the raw variables, so a directory derived from FORMULA_BACKEND alone
    // stays unnamed.
    const bool named = !env::get_string("FORMULA_ONNX", "").empty() ||
                       !env::get_string("FORMULA_TOKENIZER", "").empty();
    return {std::move(dir), std::move(tokenizer), named};
  }
  // A path that is not there is taken for the directory it names unless it names a model file,
  // so a refusal names the tokenizer that was looked for rather than one in the folder above.
  std::error_code ec;
  const std::filesystem::path model(routed_model);
  // A missing "m/x.onnx" counts as a file and gives "m/tokenizer.json", while a missing "m/x"
  // gives "m/x/tokenizer.json".
  const bool model_file = std::filesystem::exists(model, ec) ? !std::filesystem::is_directory(model, ec)
                                                             : model.extension() == ".onnx";
  const std::filesystem::path dir = model_file ? model.parent_path() : model;
  return {routed_model, (dir / "tokenizer.json").string(), true};
}

namespace detail {

int formula_crop_pad() {
  // A function-local static, so later changes to the variable have no effect.
  static const int pad =
      env::get_int_clamped("FORMULA_CROP_PAD", kDefaultFormulaPad, 0, kMaxFormulaPad);
  return pad;
}

Box formula_crop(const Box& region, int rows, int cols, int pad) {
  const auto [min_x, min_y, max_x, max_y] = box_bounds(region);
  // 64-bit so that padding an extreme coordinate cannot wrap.
  const auto clamp_to = [](int64_t v, int64_t lo, int64_t hi) {
    return static_cast<int32_t>(std::max(lo, std::min(v, hi)));
  };
  const int64_t right_edge = static_cast<int64_t>(cols) - 1;
  const int64_t bottom_edge = static_cast<int64_t>(rows) - 1;
  const int32_t left = clamp_to(static_cast<int64_t>(min_x) - pad, 0, right_edge);
  const int32_t top = clamp_to(static_cast<int64_t>(min_y) - pad, 0, bottom_edge);
  // The lower bounds are left and top, so right never falls below left: x 10..50 with pad 4 on 40
  // columns gives 6..39.
  const int32_t right = clamp_to(static_cast<int64_t>(max_x) + pad, left, right_edge);
  const int32_t bottom = clamp_to(static_cast<int64_t>(max_y) + pad, top, bottom_edge);
  return box_from_bounds(left, top, right, bottom);
}

bool page_cjk_hint(const std::vector<OCRResultItem>& items) {
  int64_t cjk = 0, total = 0;
  for (const auto& item : items) {
    const auto [c, t] = formula::cjk_stats(item.text);
    cjk += c;
    total += t;
  }
  // 100 * cjk >= total is the 1 % test in integers: 3 CJK of 300 code points passes, 3 of 301 does
  // not.
  return cjk >= 3 && total > 0 && 100 * cjk >= total;
}

}  // namespace detail
}  // namespace norva_ocr::pipeline
