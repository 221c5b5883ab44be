#pragma once
// The four page stages of the host backend: each wraps the caller's view as a matrix
// (no copy) and forwards to its ONNX model stage.

#include <string>
#include <string_view>
#include <vector>

#include "analysis/classification/ort_paddle_cls.hpp"
#include "analysis/detection/ort_paddle_det.hpp"
#include "analysis/layout/ort_paddle_layout.hpp"
#include "analysis/recognition/ort_paddle_rec.hpp"
#include "norva_ocr/backend/stages.hpp"

namespace norva_ocr::cpu {

class CpuDetector final : public backend::IDetector {
 public:
  // The model's execution-provider request; the stage factory sets it before loading.
  detection::OrtPaddleDet& model() { return model_; }

  // Loads with the process-wide resize and post-processing defaults as they are now.
  bool load(const std::string& model_path) override;
  std::vector<Box> run(const backend::ImageView& image, int rows, int cols,
                       backend::DeviceQueue& queue) override;
  bool supports_async() const override { return false; }
  backend::StageFuture<std::vector<Box>> enqueue(const backend::ImageView& image, int rows,
                                                 int cols, backend::DeviceQueue& queue) override;
  bool loaded() const override { return loaded_; }
  const std::string& batch_key() const override { return model_.batch_key(); }
  // A page whose model output could not be used comes back failed.
  backend::PageDetection run_page(const backend::ImageView& image, int rows, int cols,
                                  backend::DeviceQueue& queue) override;
  backend::StageFuture<backend::PageDetection> enqueue_page(const backend::ImageView& image,
                                                            int rows, int cols,
                                                            backend::DeviceQueue& queue) override;
  std::vector<backend::PageDetection> run_batch_pages(
      const std::vector<backend::ImageView>& pages, const std::vector<std::pair<int, int>>& sizes,
      backend::DeviceQueue& queue) override;

 private:
  detection::OrtPaddleDet model_;
  bool loaded_ = false;
};

class CpuRecognizer final : public backend::IRecognizer {
 public:
  recognition::OrtPaddleRec& model() { return model_; }

  bool load(const std::string& model_path) override;
  // False when the dictionary cannot be used or does not fit the model (each with its line).
  bool load_dict(const std::string& path);
  std::vector<backend::RecResult> run(const backend::ImageView& image,
                                      const std::vector<Box>& boxes,
                                      backend::DeviceQueue& queue) override;
  int dropped_count() const override;
  bool loaded() const override { return loaded_; }

 private:
  recognition::OrtPaddleRec model_;
  bool loaded_ = false;
};

class CpuClassifier final : public backend::IClassifier {
 public:
  classification::OrtPaddleCls& model() { return model_; }

  bool load(const std::string& model_path) override;
  void run(const backend::ImageView& image, std::vector<Box>& boxes,
           backend::DeviceQueue& queue) override;
  bool loaded() const override { return loaded_; }

 private:
  classification::OrtPaddleCls model_;
  bool loaded_ = false;
};

class CpuLayout final : public backend::ILayout {
 public:
  layout::OrtPaddleLayout& model() { return model_; }

  bool load(const std::string& model_path) override;
  std::vector<layout::LayoutBox> run(const backend::ImageView& image, int rows, int cols,
                                     float threshold, backend::DeviceQueue& queue) override;
  bool loaded() const override { return loaded_; }
  std::string_view failure_reason() const override { return model_.failure(); }

 private:
  layout::OrtPaddleLayout model_;
  bool loaded_ = false;
};

}  // namespace norva_ocr::cpu
