#include "cpu/cpu_table_recognizer.hpp"

#include "cpu/host_device.hpp"

namespace norva_ocr::cpu {

std::vector<backend::TableResult> CpuTableRecognizer::run(const backend::ImageView& page,
                                                          const std::vector<Box>& regions,
                                                          const std::vector<OCRResultItem>& items,
                                                          backend::DeviceQueue& queue) {
  const cv::Mat matrix = mat_from_view(page);
  return recognizer_.run(matrix, page, regions, items, queue);
}

}  // namespace norva_ocr::cpu
