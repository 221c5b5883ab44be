// Makes a table fixture from a real page: the structure model's tokens and cell quads for one
// table region (crop pixels, with the crop's origin), and the page's text lines near it, as
// JSON for the table tests (tests/analysis/table/data). The lines come from a run of the
// engine (bench/table_rows.py --fixture writes them with the page and the region).
//   table_fixture LINES.json OUT.json
// LINES.json: {"source": ..., "page": PNG, "region": [x0, y0, x1, y1], "crop": [x0, y0, x1, y1],
//              "items": [{"text": ..., "box": [x0, y0, x1, y1]}, ...]}

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "analysis/table/ort_slanext_encoder.hpp"
#include "bench/bench_util.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: table_fixture LINES.json OUT.json\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  nlohmann::json doc = nlohmann::json::parse(in);
  const cv::Mat page = cv::imread(doc["page"].get<std::string>(), cv::IMREAD_COLOR);
  if (page.empty()) {
    std::fprintf(stderr, "table_fixture: cannot read the page\n");
    return 1;
  }
  const auto c = doc["crop"].get<std::array<int, 4>>();
  const norva_ocr::Box crop = norva_ocr::box_from_bounds(c[0], c[1], c[2], c[3]);
  const std::string models = norva_bench::deps_dir() + "/models/table/";
  norva_ocr::table::OrtSlanextEncoder encoder;
  if (!encoder.load(models + "slanet_plus_encoder.onnx", models + "slanet_plus_decoder.bin",
                    models + "SLANeXt_dict_infer.txt")) {
    std::fprintf(stderr, "table_fixture: the table model does not load from %s\n", models.c_str());
    return 1;
  }
  const norva_ocr::table::StructureResult s = encoder.infer(page, crop);
  doc.erase("page");
  doc["tokens"] = s.tokens;
  doc["quads"] = s.cell_quads;
  doc["origin"] = {s.origin_x, s.origin_y};
  std::ofstream(argv[2]) << doc.dump(0) << "\n";
  return 0;
}
