// Entry points beside the page request: encoded images, page orientation, warm-up and
// single-region table and formula requests.
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "decode/image_header.hpp"
#include "norva_ocr/decode_limits.hpp"
#include "norva_ocr/errors.hpp"
#include "norva_ocr/log.hpp"
#include "pipeline/unified/structure_dispatch.hpp"
#include "pipeline/unified/unified_ocr_pipeline.hpp"

namespace norva_ocr::pipeline {

namespace {

constexpr const char* kInlineName = "<inline>";

void check_size_limits(int64_t width, int64_t height) {
  if (decode::image_too_large(width, height)) throw ImageTooLargeError();
}

[[noreturn]] void unavailable(const char* kind, const std::string& name) {
  throw BackendUnavailableError(std::string(kind) + " backend '" + name +
                                "' is unavailable (not loaded/ready)");
}

}  // namespace

OcrPipelineResult UnifiedOcrPipeline::run_encoded(const uint8_t* data, size_t length,
                                                  const RunFlags& flags,
                                                  const backend_routing::RequestRouting& routing,
                                                  bool async) {
  if (data == nullptr || length == 0) return {};
  // The header is read before any decoder runs: a file that declares too large an image is
  // refused before anything allocates for it (decoders report such a file only as
  // undecodable), and one whose header cannot be read reaches no decoder, which might read
  // another size from it.
  decode::ImageHeader header;
  if (!decode::read_image_header(data, length, header)) throw ImageDecodeError();
  check_size_limits(header.width, header.height);
  if (caps_.device_decode) {
    if (!kernels_) kernels_ = backend_.make_kernels();
    if (kernels_) {
      const backend::ImageView view = kernels_->decode_image(data, length, *main_queue_);
      if (view.data != nullptr && view.rows >= 1 && view.cols >= 1) {
        check_size_limits(view.cols, view.rows);
        return run_from_view_(view, fit_page(view.rows, view.cols, 0), flags, routing, async);
      }
    }
  }
  const auto decoder = backend_.make_image_decoder();
  const cv::Mat image = decoder ? decoder(data, length) : cv::Mat();
  if (image.empty()) throw ImageDecodeError();
  check_size_limits(image.cols, image.rows);
  return run_with_layout(image, flags, routing, async);
}

int UnifiedOcrPipeline::detect_orientation(const cv::Mat& image) {
  return orient_ ? orient_(image) : 0;
}

void UnifiedOcrPipeline::warmup(const StopCheck& stop) {
  cv::Mat page(100, 100, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::rectangle(page, cv::Point(10, 30), cv::Point(90, 70), cv::Scalar(0, 0, 0), 2, cv::LINE_8);
  // Only loads lazy state: a page this stage set cannot read is not the caller's error here.
  (void)run_with_layout(page, RunFlags{}, backend_routing::RequestRouting{}, false, stop);
}

std::string UnifiedOcrPipeline::infer_one(const cv::Mat& image, const std::string& modality,
                                          const std::string& backend_name,
                                          const backend_routing::BackendSpec* inline_spec) {
  detail::check_image_type(image);
  if (image.empty()) return "";
  const backend::ImageView view = upload_image_(image);
  const std::vector<Box> regions{Box{Point{0, 0}, Point{image.cols, 0},
                                     Point{image.cols, image.rows}, Point{0, image.rows}}};
  const std::string name = inline_spec != nullptr ? kInlineName : backend_name;

  if (modality == "formula") {
    std::unique_ptr<backend::IFormulaRecognizer> owned;
    backend::IFormulaRecognizer* recognizer = nullptr;
    if (inline_spec != nullptr) {
      // An inline spec names no files: it runs on the configured formula model and its
      // tokenizer.
      const FormulaModelPaths paths = formula_model_ ? *formula_model_ : formula_model_paths("");
      owned = backend_.make_formula_recognizer(*inline_spec);
      if (!owned || !owned->load_model_dir(paths.model) || !owned->load_tokenizer(paths.tokenizer))
        unavailable("formula", name);
      recognizer = owned.get();
    } else {
      recognizer = pick_formula_recognizer_(backend_name);
      if (recognizer == nullptr) unavailable("formula", name);
    }
    if (!recognizer->is_ready()) unavailable("formula", name);
    const std::vector<backend::FormulaOutput> outputs =
        recognizer->run(view, regions, *main_queue_);
    if (outputs.empty()) return "";
    if (!outputs.front().ok)
      log::log_msg(log::kWarn, "formula backend degraded for a single region (transport or parse failure, not empty input)");
    return outputs.front().latex;
  }
  if (modality == "table") {
    std::unique_ptr<backend::ITableRecognizer> owned;
    backend::ITableRecognizer* recognizer = nullptr;
    if (inline_spec != nullptr) {
      owned = backend_.make_table_recognizer(*inline_spec);
      if (!owned || !owned->load()) unavailable("table", name);
      recognizer = owned.get();
    } else {
      recognizer = pick_table_recognizer_(backend_name);
      if (recognizer == nullptr) unavailable("table", name);
    }
    if (!recognizer->is_ready()) unavailable("table", name);
    const std::vector<backend::TableResult> results =
        recognizer->run(view, regions, std::vector<OCRResultItem>{}, *main_queue_);
    return results.empty() ? std::string() : results.front().html;
  }
  return "";
}

}  // namespace norva_ocr::pipeline
