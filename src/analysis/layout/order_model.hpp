#pragma once
// The reading-order model: gradient-boosted trees over pairs of text lines, run on ONNX
// Runtime. One float input [N, features]; a float output of the class probabilities [N, 2]
// (or [N, 1], the probability that the first line of the pair is read first).

#include <memory>
#include <string>
#include <vector>

#include "analysis/layout/pair_scorer.hpp"

namespace norva_ocr::layout {

class OrderModel : public IPairScorer {
 public:
  OrderModel();
  ~OrderModel() override;
  OrderModel(const OrderModel&) = delete;
  OrderModel& operator=(const OrderModel&) = delete;

  // "" when the model at `path` loaded and takes rows of `features` floats; else why not
  // (missing, not a model, or the wrong inputs or outputs).
  std::string load(const std::string& path, size_t features);

  // Safe from several threads at once: the runtime's sessions are.
  bool score(const std::vector<float>& rows, size_t count, size_t features, std::vector<float>& before,
             std::string& error) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The model the process was installed with (the Python module's copy beside it); set once,
// before pipelines read pages.
void set_installed_order_model(std::string path);

// NORVA_READING_ORDER_MODEL when set (read once), else the installed model; "" when neither.
std::string order_model_path();

// The model at `path`, loaded once per process and shared by every pipeline; null with the
// reason in `error` when it cannot be used (the reason is kept, so a bad file is tried once).
std::shared_ptr<OrderModel> shared_order_model(const std::string& path, size_t features, std::string& error);

}  // namespace norva_ocr::layout
