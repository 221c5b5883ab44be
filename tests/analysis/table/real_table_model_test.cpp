// The real table model as scripts/split_table_model.py splits it: the host decoder on the
// split encoder's features must read the structure tokens and cell locations that the whole
// model (its decoder in an ONNX Loop) reads on the same crops.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <onnxruntime_cxx_api.h>
#include <opencv2/imgcodecs.hpp>

#include "analysis/table/ort_slanext_encoder.hpp"
#include "support/paths.hpp"

namespace norva_ocr::table {
namespace {

using norva_test::real_model;
using norva_test::test_model;

// The unsplit model, run on the encoder input the recognizer builds, decoded with the same
// structure decoding as the host decoder's steps.
class WholeModel {
 public:
  explicit WholeModel(const std::string& path) {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(2);
    session_ = Ort::Session(env_, path.c_str(), options);
  }

  StructureResult read(const cv::Mat& crop, const CharDict& dict) {
    std::vector<float> input(3 * static_cast<size_t>(kSlanextInputSide) * kSlanextInputSide);
    detail::fill_encoder_input(crop, input.data());
    const std::vector<int64_t> shape{1, 3, kSlanextInputSide, kSlanextInputSide};
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value x = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape.data(), shape.size());
    Ort::AllocatorWithDefaultOptions allocator;
    const std::string in_name = session_.GetInputNameAllocated(0, allocator).get();
    std::vector<std::string> out_names;
    for (size_t i = 0; i < session_.GetOutputCount(); ++i)
      out_names.push_back(session_.GetOutputNameAllocated(i, allocator).get());
    std::vector<const char*> outs;
    for (const auto& n : out_names) outs.push_back(n.c_str());
    const char* ins[] = {in_name.c_str()};
    auto results = session_.Run(Ort::RunOptions{nullptr}, ins, &x, 1, outs.data(), outs.size());
    // One output holds 50 class probabilities per step, the other 8 location values.
    const float* probs = nullptr;
    const float* locations = nullptr;
    size_t steps = 0;
    for (auto& r : results) {
      const auto dims = r.GetTensorTypeAndShapeInfo().GetShape();
      if (dims.size() != 3) continue;
      steps = static_cast<size_t>(dims[1]);
      if (dims[2] == static_cast<int64_t>(kSlanextClasses)) probs = r.GetTensorData<float>();
      if (dims[2] == static_cast<int64_t>(kSlanextLocations)) locations = r.GetTensorData<float>();
    }
    if (probs == nullptr || locations == nullptr) return {};
    return decode_structure(probs, locations, steps, kSlanextClasses, dict, kSlanextInputSide, kSlanextInputSide,
                            crop.cols, crop.rows);
  }

 private:
  Ort::Env env_{ORT_LOGGING_LEVEL_ERROR, "whole_table_model"};
  Ort::Session session_{nullptr};
};

Box box_of(int x0, int y0, int x1, int y1) { return Box{{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}}; }

TEST(RealTableModel, SplitDecoderReadsWhatTheWholeModelReads) {
  const std::string encoder_path = norva_test::real_table_encoder();
  const std::string dir = encoder_path.substr(0, encoder_path.rfind('/') + 1);
  OrtSlanextEncoder split;
  ASSERT_TRUE(split.load(encoder_path, dir + "slanet_plus_decoder.bin", dir + "SLANeXt_dict_infer.txt"));
  ASSERT_EQ(split.dict().size(), kSlanextClasses);
  WholeModel whole(real_model("slanet-plus.onnx"));

  std::ifstream truth_file(test_model("page_table.json"));
  const auto truth = nlohmann::json::parse(truth_file);
  const auto b = truth["box"];
  const cv::Mat table_page = cv::imread(test_model("page_table.png"), cv::IMREAD_COLOR);
  const cv::Mat text_page = cv::imread(test_model("page_lines.png"), cv::IMREAD_COLOR);
  ASSERT_FALSE(table_page.empty());
  ASSERT_FALSE(text_page.empty());
  struct Crop {
    const char* what;
    const cv::Mat& page;
    Box region;
  };
  const Crop crops[] = {
      {"the table", table_page, box_of(b[0], b[1], b[2], b[3])},
      {"the table page", table_page, box_of(0, 0, table_page.cols, table_page.rows)},
      {"a text page", text_page, box_of(40, 40, 700, 500)},
  };
  for (const Crop& c : crops) {
    SCOPED_TRACE(c.what);
    const StructureResult host = split.infer(c.page, c.region);
    const cv::Mat crop = c.page(detail::table_crop_rect(c.region, c.page.rows, c.page.cols));
    const StructureResult model = whole.read(crop, split.dict());
    ASSERT_GT(host.tokens.size(), 6u);  // more than the wrappers
    EXPECT_EQ(host.tokens, model.tokens);
    ASSERT_EQ(host.cell_quads.size(), model.cell_quads.size());
    for (size_t i = 0; i < host.cell_quads.size(); ++i)
      for (size_t k = 0; k < 8; ++k)
        EXPECT_LE(std::abs(host.cell_quads[i][k] - model.cell_quads[i][k]), 1) << "cell " << i << " value " << k;
    EXPECT_NEAR(host.score, model.score, 1e-3);
  }
}

}  // namespace
}  // namespace norva_ocr::table
