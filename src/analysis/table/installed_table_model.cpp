/*
 * Keeps the installed encoder path in a process-wide slot guarded by a mutex; the getter copies it
 * under the lock and checks that the file exists only after releasing it.
 */
#include "analysis/table/installed_table_model.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

namespace norva_ocr::table {

namespace {

struct Slot {
  std::mutex mutex;
  std::string path;
};

Slot& slot() {
  static Slot* s = new Slot();  // never destroyed: read by loads that may outlive static destruction
  return *s;
}

}  // namespace

void set_installed_encoder(std::string path) {
  const std::lock_guard lock(slot().mutex);
  slot().path = std::move(path);
}

std::string installed_encoder() {
  std::string path;
  {
    const std::lock_guard lock(slot().mutex);
    path = slot().path;
  }
  std::error_code ec;
  // A filesystem error goes into ec instead of throwing, and the file then counts as not there.
  return !path.empty() && std::filesystem::exists(path, ec) ? path : std::string();
}

}  // namespace norva_ocr::table
