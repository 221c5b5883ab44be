#pragma once
// Pieces of table and formula dispatch that need no pipeline: the formula model defaults,
// the padded formula crop and the CJK hint.

#include <string>
#include <utility>
#include <vector>

#include "norva_ocr/types.hpp"

namespace norva_ocr::pipeline {

// (model directory, tokenizer path) from FORMULA_ONNX, FORMULA_TOKENIZER and FORMULA_BACKEND,
// read on every call; either may be empty.
std::pair<std::string, std::string> formula_model_defaults();

// Model directory (or model file) and tokenizer file of a local formula backend.
struct FormulaModelPaths {
  std::string model;
  std::string tokenizer;
  // The caller gave a path (a routed model, FORMULA_ONNX or FORMULA_TOKENIZER), so a bundle
  // that is not there is a failure; a directory derived from FORMULA_BACKEND alone is only
  // the place where a bundle would be.
  bool named = false;
};

// A route that names its model brings the tokenizer of that model: "tokenizer.json" in the
// named directory (a path that does not exist counts as one unless it ends in ".onnx"), or
// beside the named model file. A route without a model (empty
// `routed_model`) takes formula_model_defaults().
FormulaModelPaths formula_model_paths(const std::string& routed_model);

namespace detail {

// FORMULA_CROP_PAD, read once per process: default 4, clamped to 0..64.
int formula_crop_pad();

// The region's axis-aligned bounds widened by `pad` on every side and kept inside the page.
Box formula_crop(const Box& region, int rows, int cols, int pad);

// At least 3 CJK code points making up at least 1 % of all code points of the items' texts.
bool page_cjk_hint(const std::vector<OCRResultItem>& items);

}  // namespace detail
}  // namespace norva_ocr::pipeline
