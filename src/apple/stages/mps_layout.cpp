/*
 * Loading the Apple layout stage always fails: load logs one warning and returns false whatever
 * directory it is given.
 */
#include "apple/stages/mps_layout.hpp"

#include "apple/platform/system_log.hpp"

namespace norva_ocr::apple {

bool MpsLayout::load(const std::string&) {
  platform::system_log_warning(
      "[apple] layout stage not implemented on Apple yet (TODO(apple-layout-multi-io): MPSGraph multi-input feed)");
  return false;
}

}  // namespace norva_ocr::apple
