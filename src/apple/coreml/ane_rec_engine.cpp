#include "apple/coreml/ane_rec_engine.hpp"

#include "apple/coreml/ane_service.hpp"
#include "apple/diagnostics/profiler.hpp"
#include "apple/platform/system_log.hpp"

namespace norva_ocr::apple {

AneTicket::AneTicket(AneService* service, std::shared_ptr<AneRequest> request)
    : service_(service), request_(std::move(request)) {}

AneTicket::~AneTicket() {
  if (service_ != nullptr && request_ != nullptr) service_->abandon(*request_);
}

bool AneRecEngine::load(const std::string& package, int height, int width) {
  height_ = height;
  width_ = width;
  ready_ = false;
  service_ = nullptr;
  if (height < 1 || width < 1) return false;  // never a key's first load: it would fail the key for good
  service_ = AneService::get(package, height, width, detail::ane_shape_index());
  if (service_ == nullptr) return false;
  // The service of a package is shared: its rows are the first loader's size, and rows of
  // another size would be read past the caller's input.
  if (service_->height() != height || service_->width() != width) {
    platform::system_log("[apple] ANE package %s is loaded for %dx%d inputs, not %dx%d", package.c_str(),
                         service_->height(), service_->width(), height, width);
    service_ = nullptr;
    return false;
  }
  batch_sizes_ = {service_->pinned_batch()};
  steps_ = service_->steps();
  classes_ = service_->classes();
  ready_ = steps_ > 0;
  return ready_;
}

std::shared_ptr<AneTicket> AneRecEngine::begin_run(const float* input, int rows, int* out_idx, float* out_score) {
  if (rows <= 0 || !ready_) return nullptr;
  return std::make_shared<AneTicket>(service_, service_->submit(input, rows, out_idx, out_score));
}

bool AneRecEngine::finish_run(const std::shared_ptr<AneTicket>& ticket) {
  ProfileScope scope("rec.ane(wait)");
  if (!ready_ || ticket == nullptr || ticket->request_ == nullptr) return false;
  return ticket->service_->wait(*ticket->request_);
}

bool AneRecEngine::run(const float* input, int rows, int* out_idx, float* out_score) {
  ProfileScope scope("rec.ane(submit+wait)");
  if (rows <= 0 || !ready_) return false;
  const auto request = service_->submit(input, rows, out_idx, out_score);
  return request != nullptr && service_->wait(*request);
}

}  // namespace norva_ocr::apple
