// libFuzzer harness for host model packages: the input is manifest.json, written beside the
// steps recognizer's exported graph. Any manifest must either be refused with a message or
// compile, load and predict (when small) without crashing or touching memory it does not
// own; what a prediction returns must be readable through its strides. Built and run by
// tests/fuzz/run_coreml_fuzz.sh (NORVA_FUZZ_PACKAGE names the package whose graph is used).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "apple/coreml/multi_array_read.hpp"
#include "apple/platform/coreml.hpp"

using namespace norva_ocr::apple;

namespace {

std::string package_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* source = std::getenv("NORVA_FUZZ_PACKAGE");
  if (source == nullptr) std::abort();
  std::string pattern = (std::filesystem::temp_directory_path() / "norva_manifest_fuzz_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  package_dir = pattern;
  // libFuzzer ends a run that found nothing through exit(): the package goes with it.
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(package_dir, ec);
  });
  for (const char* name : {"graph.json", "weights.bin"})
    std::filesystem::copy_file(std::string(source) + "/" + name, package_dir + "/" + name);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::ofstream(package_dir + "/manifest.json", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  std::string compiled, error;
  if (!platform::compile_model(package_dir, compiled, error)) return 0;
  auto model = platform::Model::load(compiled, platform::ComputeUnits::kAll, error);
  if (!model) std::abort();  // compiled, so it must load
  const auto& input = model->description().inputs.at(0);
  const std::vector<int64_t>& shape = input.multi_array->shape;
  int64_t count = 1;
  for (int64_t d : shape) count *= d;
  if (count > 4096) return 0;
  std::vector<float> zeros(static_cast<size_t>(count), 0.25f);
  platform::MultiArray x;
  if (!platform::MultiArray::wrap(zeros.data(), zeros.size() * sizeof(float), platform::ArrayType::kFloat32, shape,
                                  {shape[1] * shape[2] * shape[3], shape[2] * shape[3], shape[3], 1}, x, error))
    std::abort();
  platform::FeatureMap outputs;
  if (!model->predict({{input.name, x}}, outputs, error)) return 0;
  for (const auto& [name, array] : outputs) {
    std::vector<float> values(static_cast<size_t>(array.count()));
    std::vector<int32_t> ints(values.size());
    read_multi_array(array, 0, array.count(), values.data(), error);
    read_multi_array(array, 0, array.count(), ints.data(), error);
  }
  return 0;
}
