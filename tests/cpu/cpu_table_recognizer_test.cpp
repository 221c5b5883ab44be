/*
 * CpuBackend gives a table recognizer, not ready before loading, for a local spec with the default
 * or "slanext" engine, and none for the "vlm" engine or an OpenAI-kind spec.
 */
#include <gtest/gtest.h>

#include "cpu/cpu_backend.hpp"
#include "cpu/cpu_table_recognizer.hpp"

namespace norva_ocr::cpu {
namespace {

TEST(CpuTableRecognizer, CpuBackendHandsOutTheAdapter) {
  CpuBackend cpu;
  backend_routing::BackendSpec spec;
  spec.name = "table";
  auto rec = cpu.make_table_recognizer(spec);
  ASSERT_NE(dynamic_cast<CpuTableRecognizer*>(rec.get()), nullptr);
  EXPECT_FALSE(rec->is_ready());
  spec.engine = "slanext";
  EXPECT_NE(cpu.make_table_recognizer(spec), nullptr);
  spec.engine = "vlm";
  EXPECT_EQ(cpu.make_table_recognizer(spec), nullptr);
  spec.engine = "slanext";
  spec.kind = backend_routing::Kind::kOpenai;
  EXPECT_EQ(cpu.make_table_recognizer(spec), nullptr);
}

}  // namespace
}  // namespace norva_ocr::cpu
