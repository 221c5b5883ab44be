#pragma once
// The host table recognizer behind the ITableRecognizer seam; every backend hands it out.

#include <memory>
#include <string_view>
#include <vector>

#include "analysis/table/ort_slanext_table.hpp"
#include "norva_ocr/backend/stages.hpp"
#include "norva_ocr/backend_routing/backend_spec.hpp"

namespace norva_ocr::cpu {

class CpuTableRecognizer final : public backend::ITableRecognizer {
 public:
  bool load() override { return recognizer_.load(); }
  std::vector<backend::TableResult> run(const backend::ImageView& page,
                                        const std::vector<Box>& regions,
                                        const std::vector<OCRResultItem>& items,
                                        backend::DeviceQueue& queue) override;
  void set_cell_recognizer(backend::IRecognizer* recognizer) override {
    recognizer_.set_cell_recognizer(recognizer);
  }
  bool supports_async() const override { return false; }
  std::vector<std::future<std::string>> submit_async(const backend::ImageView&,
                                                     const std::vector<Box>&,
                                                     backend::DeviceQueue&) override {
    return {};
  }
  bool is_ready() const override { return recognizer_.is_ready(); }
  std::string_view name() const override { return kEngineName; }
  std::string model_warning() const override { return recognizer_.model_warning(); }

  static constexpr std::string_view kEngineName = "slanext";

 private:
  table::OrtSlanextTableRecognizer recognizer_;
};

// The host answer to a table backend spec: none for a remote (openai) backend or an engine
// other than "slanext" (exact, case-sensitive); otherwise a new adapter without a cell
// recognizer. The BackendSpec's model path plays no part: the recognizer finds its own.
std::unique_ptr<backend::ITableRecognizer> make_cpu_table_recognizer(
    const backend_routing::BackendSpec& spec);

}  // namespace norva_ocr::cpu
