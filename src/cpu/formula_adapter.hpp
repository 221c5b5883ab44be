#pragma once
// The host formula recognizer behind the backend seam: page views become 8-bit matrices,
// recognized strings become FormulaOutput records; everything else is forwarding.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/formula/ppformulanet/ort_formula_recognizer.hpp"
#include "norva_ocr/backend/stages.hpp"
#include "norva_ocr/backend_routing/backend_spec.hpp"

namespace norva_ocr::cpu {

class CpuFormulaRecognizerAdapter final : public backend::IFormulaRecognizer {
 public:
  static constexpr std::string_view kEngineName = "ppformulanet_s";

  // Only remembers the path; the model is loaded by load_tokenizer.
  bool load_model_dir(const std::string& dir) override;
  bool load_tokenizer(const std::string& path) override;
  // One output per string the recognizer returned, each with `ok` true (a failed region has
  // an empty `latex`); an empty list for an empty view or an unloaded recognizer.
  std::vector<backend::FormulaOutput> run(const backend::ImageView& page,
                                          const std::vector<Box>& regions,
                                          backend::DeviceQueue& queue) override;
  bool supports_async() const override { return false; }
  std::vector<std::future<std::string>> submit_async(const backend::ImageView&,
                                                     const std::vector<Box>&,
                                                     backend::DeviceQueue&) override {
    return {};
  }
  bool is_ready() const override { return recognizer_.ready(); }
  std::string_view name() const override { return kEngineName; }
  void set_cjk_hint(bool) override {}
  bool wants_cjk_hint() const override { return false; }

 private:
  formula::OrtFormulaRecognizer recognizer_;
  std::string model_dir_;
};

// The host answer to a formula backend spec: none for a remote (openai) backend or an engine
// other than "ppformulanet_s" (exact, case-sensitive); otherwise a new, unloaded adapter.
std::unique_ptr<backend::IFormulaRecognizer> make_cpu_formula_recognizer(
    const backend_routing::BackendSpec& spec);

}  // namespace norva_ocr::cpu
