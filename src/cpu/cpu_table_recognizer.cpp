/*
 * Adapts the ONNX table recognizer to the ITableRecognizer seam. run wraps the page view as a
 * matrix over the same pixels and forwards it, and the factory filters backend specs by kind and
 * engine name.
 */
#include "cpu/cpu_table_recognizer.hpp"

#include "cpu/host_device.hpp"

namespace norva_ocr::cpu {

std::vector<backend::TableResult> CpuTableRecognizer::run(const backend::ImageView& page,
                                                          const std::vector<Box>& regions,
                                                          const std::vector<OCRResultItem>& items,
                                                          backend::DeviceQueue& queue) {
  const cv::Mat matrix = mat_from_view(page);
  // Refreshed before every run with the current lent_stop_point_() value.
  recognizer_.set_between_runs(lent_stop_point_());
  return recognizer_.run(matrix, page, regions, items, queue);
}

std::unique_ptr<backend::ITableRecognizer> make_cpu_table_recognizer(
    const backend_routing::BackendSpec& spec) {
  if (spec.kind == backend_routing::Kind::kOpenai) return nullptr;
  // An empty engine name accepts this recognizer as the default.
  if (!spec.engine.empty() && spec.engine != CpuTableRecognizer::kEngineName) return nullptr;
  return std::make_unique<CpuTableRecognizer>();
}

}  // namespace norva_ocr::cpu
