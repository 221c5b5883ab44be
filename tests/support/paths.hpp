#pragma once
// Where tests find fetched models (real PP-OCRv4 files) and the generated synthetic ones.

#include <cstdlib>
#include <string>

namespace norva_test {

inline std::string deps_dir() {
  const char* env = std::getenv("NORVA_DEPS_DIR");
  return (env != nullptr && env[0] != '\0') ? env : NORVA_DEPS_DIR;
}
// Real models and the dictionary: ch_PP-OCRv4_det_infer.onnx, ch_PP-OCRv4_rec_infer.onnx,
// ch_ppocr_mobile_v2.0_cls_infer.onnx, ppocr_keys_v1.txt.
inline std::string real_model(const std::string& name) { return deps_dir() + "/models/" + name; }
// Synthetic models written by tests/models/make_test_models.py.
inline std::string test_model(const std::string& name) { return deps_dir() + "/test_models/" + name; }
inline std::string source_dir() { return NORVA_SOURCE_DIR; }

}  // namespace norva_test
