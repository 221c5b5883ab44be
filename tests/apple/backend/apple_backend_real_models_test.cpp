// Pages through the pipeline on the Apple backend with the default real models (exported by
// scripts/export_graph.py), against the CPU backend on the same page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "apple/backend/apple_backend.hpp"
#include "cpu/cpu_backend.hpp"
#include "pipeline/unified/unified_ocr_pipeline.hpp"
#include "support/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/wide_page.hpp"

namespace norva_ocr::apple {
namespace {

using norva_test::real_model;
using norva_test::test_model;

pipeline::OcrPipelineResult read_page(backend::Backend& backend, const backend::BackendConfig& config,
                                      const cv::Mat& page) {
  backend::StageSet stages = backend.load_stages(config);
  EXPECT_TRUE(stages.ok());
  pipeline::UnifiedOcrPipeline pipeline(backend, std::move(stages), backend.make_queue());
  return pipeline.run_with_layout(page, pipeline::RunFlags{}, {}, false);
}

double overlap(const Box& a, const Box& b) {
  const auto ra = box_bounds(a), rb = box_bounds(b);
  const cv::Rect ca(ra[0], ra[1], ra[2] - ra[0], ra[3] - ra[1]), cb(rb[0], rb[1], rb[2] - rb[0], rb[3] - rb[1]);
  const double inter = (ca & cb).area();
  return inter / (ca.area() + cb.area() - inter);
}

// The Apple stages read the page scaled down to 16384 wide; its lines come back as the CPU
// backend reads them, in the page's own pixels.
TEST(BackendRealModels, AppleReadsAPageWiderThanATextureAsTheCpu) {
  norva_test::ScopedEnv workers("NORVA_APPLE_ANE_WORKERS", "1");
  norva_test::ScopedEnv timeout("NORVA_APPLE_ANE_TIMEOUT_MS", "3600000");
  const cv::Mat page = norva_test::wide_page();

  backend::BackendConfig cpu_config;
  cpu_config.det = real_model(norva_test::kRealDet);
  cpu_config.rec = real_model(norva_test::kRealRec);
  cpu_config.dict = real_model(norva_test::kRealDict);
  cpu_config.ep.provider = "cpu";
  cpu::CpuBackend cpu;
  const std::vector<OCRResultItem> want = read_page(cpu, cpu_config, page).items;
  ASSERT_EQ(want.size(), norva_test::wide_page_lines().size());

  backend::BackendConfig apple_config = cpu_config;
  apple_config.det = test_model("graph_exports/ppocrv6_det");
  apple_config.rec = test_model("apple_rec/ppocrv6_small");
  apple_config.engine_mode = backend::kModeNative;
  AppleBackend apple;
  ASSERT_EQ(apple.caps().max_page_side, 16384);
  const pipeline::OcrPipelineResult result = read_page(apple, apple_config, page);
  EXPECT_FALSE(result.text_degraded) << result.text_warning;
  const std::vector<OCRResultItem>& got = result.items;
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].text);
    EXPECT_EQ(got[i].text, want[i].text);
    EXPECT_GE(overlap(got[i].box, want[i].box), 0.7);
  }
  EXPECT_GT(box_bounds(got.back().box)[2], 16384);
}

}  // namespace
}  // namespace norva_ocr::apple
