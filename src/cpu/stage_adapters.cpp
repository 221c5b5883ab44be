/*
 * Adapts the ONNX model stages to the backend stage interfaces. Each load records the model's
 * result in loaded_, and each run wraps the caller's view with mat_from_view and hands it to the
 * model. Nothing runs asynchronously: the enqueue variants compute the result on the calling
 * thread and return an already-ready future. run_page and the layout run take the size from the
 * view, not from their row and column arguments.
 */
#include "cpu/stage_adapters.hpp"

#include "analysis/detection/det_params.hpp"
#include "cpu/host_device.hpp"

namespace norva_ocr::cpu {

bool CpuDetector::load(const std::string& model_path) {
  loaded_ = model_.load_model(model_path, detection::detail::det_resize_base_slot(),
                              detection::detail::det_db_base_slot());
  return loaded_;
}

std::vector<Box> CpuDetector::run(const backend::ImageView& image, int rows, int cols,
                                  backend::DeviceQueue& queue) {
  // Only the boxes survive; the failure flag, scale and limit that run_page reports are dropped.
  return run_page(image, rows, cols, queue).boxes;
}

backend::StageFuture<std::vector<Box>> CpuDetector::enqueue(const backend::ImageView& image,
                                                            int rows, int cols,
                                                            backend::DeviceQueue& queue) {
  // Runs to completion before returning, which matches supports_async() being false.
  return backend::StageFuture<std::vector<Box>>::ready(run(image, rows, cols, queue));
}

// The host detector reads the size from the view itself.
backend::PageDetection CpuDetector::run_page(const backend::ImageView& image, int, int,
                                             backend::DeviceQueue&) {
  backend::PageDetection page;
  page.boxes = model_.run(mat_from_view(image));
  // These fields are read after model_.run, so they come from the model's state following this
  // page.
  page.failed = model_.page_dropped();
  page.scale = model_.input_scale();
  page.limit = model_.shrink_limit().setting;
  page.limit_value = model_.shrink_limit().value;
  return page;
}

backend::StageFuture<backend::PageDetection> CpuDetector::enqueue_page(
    const backend::ImageView& image, int rows, int cols, backend::DeviceQueue& queue) {
  return backend::StageFuture<backend::PageDetection>::ready(run_page(image, rows, cols, queue));
}

std::vector<backend::PageDetection> CpuDetector::run_batch_pages(
    const std::vector<backend::ImageView>& pages, const std::vector<std::pair<int, int>>& sizes,
    backend::DeviceQueue& queue) {
  return run_page_each_(pages, sizes, queue);
}

bool CpuRecognizer::load(const std::string& model_path) {
  // loaded_ reflects the model alone. The dictionary's result comes separately from load_dict, and
  // make_onnx_stages combines the two.
  loaded_ = model_.load_model(model_path);
  return loaded_;
}

bool CpuRecognizer::load_dict(const std::string& path) { return model_.load_dict(path); }

std::vector<backend::RecResult> CpuRecognizer::run(const backend::ImageView& image,
                                                   const std::vector<Box>& boxes,
                                                   backend::DeviceQueue&) {
  begin_run_();
  // The stop point and the word setting are set on the model on every call, before it runs, so
  // each run uses the current words_on(). Words are collected only after the run that produced
  // them, and only when enabled.
  model_.set_between_runs(lent_stop_point_());
  model_.set_words(words_on());
  std::vector<backend::RecResult> results = model_.run(mat_from_view(image), boxes);
  if (words_on()) keep_words_(model_.take_words());
  return results;
}

int CpuRecognizer::dropped_count() const { return reported_dropped_(model_.dropped_count()); }

bool CpuClassifier::load(const std::string& model_path) {
  loaded_ = model_.load_model(model_path);
  return loaded_;
}

void CpuClassifier::run(const backend::ImageView& image, std::vector<Box>& boxes,
                        backend::DeviceQueue&) {
  // boxes is passed by non-const reference for the model to update in place; nothing is returned.
  model_.run(mat_from_view(image), boxes);
}

bool CpuLayout::load(const std::string& model_path) {
  loaded_ = model_.load_model(model_path);
  return loaded_;
}

std::vector<layout::LayoutBox> CpuLayout::run(const backend::ImageView& image, int, int,
                                              float threshold, backend::DeviceQueue&) {
  return model_.run(mat_from_view(image), threshold);
}

}  // namespace norva_ocr::cpu
