/*
 * Adapts the ONNX formula recognizer to the IFormulaRecognizer seam. Loading takes two calls in
 * order: load_model_dir stores the directory and load_tokenizer loads the model from it, so
 * reversing them loads from an empty directory. run converts the page view and wraps each returned
 * string as an output.
 */
#include "cpu/formula_adapter.hpp"

#include <utility>

#include "cpu/host_device.hpp"

namespace norva_ocr::cpu {

bool CpuFormulaRecognizerAdapter::load_model_dir(const std::string& dir) {
  model_dir_ = dir;
  return true;
}

bool CpuFormulaRecognizerAdapter::load_tokenizer(const std::string& path) {
  return recognizer_.load(model_dir_, path);
}

std::vector<backend::FormulaOutput> CpuFormulaRecognizerAdapter::run(const backend::ImageView& page,
                                                                     const std::vector<Box>& regions,
                                                                     backend::DeviceQueue&) {
  // Refreshed before every run with the current lent_stop_point_() value.
  recognizer_.set_between_runs(lent_stop_point_());
  std::vector<std::string> latex = recognizer_.recognize_regions(mat_from_view(page), regions);
  std::vector<backend::FormulaOutput> out;
  out.reserve(latex.size());
  for (std::string& text : latex) {
    backend::FormulaOutput o;
    o.latex = std::move(text);
    o.ok = true;
    out.push_back(std::move(o));
  }
  return out;
}

std::unique_ptr<backend::IFormulaRecognizer> make_cpu_formula_recognizer(
    const backend_routing::BackendSpec& spec) {
  if (spec.kind == backend_routing::Kind::kOpenai) return nullptr;
  if (!spec.engine.empty() && spec.engine != CpuFormulaRecognizerAdapter::kEngineName) return nullptr;
  return std::make_unique<CpuFormulaRecognizerAdapter>();
}

}  // namespace norva_ocr::cpu
