// Where the executable and the module holding this code live: /proc/self/exe and the
// dynamic loader's dladdr.

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "apple/platform/module_location.hpp"

namespace norva_ocr::apple::platform {

namespace {

std::string parent_of(const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(file, ec);
  if (ec) return {};
  return real.parent_path().string();
}

}  // namespace

std::string executable_directory() { return parent_of("/proc/self/exe"); }

std::string module_directory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&module_directory), &info) == 0 ||
      info.dli_fname == nullptr || info.dli_fname[0] == '\0')
    return {};
  return parent_of(info.dli_fname);
}

}  // namespace norva_ocr::apple::platform
