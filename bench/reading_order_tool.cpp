// The learned reading order's training and measuring aid, over pages saved as JSON (regions
// with label, box and score; items with box and layout_id: the form of the reading-order
// fixtures; items without layout_id are tied to the regions as the pipeline ties them). One
// implementation of the pair features serves training and the engine.
//   reading_order_tool features LIST   each LIST line "PAGE.json OUT.f32": writes the page's pair
//                                      rows (float32, pairs i < j, i outer) to OUT.f32 and prints
//                                      {"rules": [...]} (the rule-based order) per page
//   reading_order_tool order MODEL LIST  each LIST line "PAGE.json": prints {"rules": [...],
//                                      "learned": [...], "failure": "...", "us": ...} per page

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/layout/order_model.hpp"
#include "pipeline/unified/layout_assignment.hpp"
#include "pipeline/unified/learned_order.hpp"
#include "pipeline/unified/reading_order.hpp"

namespace {

using norva_ocr::Box;
using norva_ocr::OCRResultItem;
using norva_ocr::layout::LayoutBox;
namespace layout = norva_ocr::layout;

Box rect(int x0, int y0, int x1, int y1) { return Box{{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}}; }

struct Page {
  std::vector<LayoutBox> regions;
  std::vector<OCRResultItem> items;
};

bool load(const std::string& path, Page& page) {
  std::ifstream in(path);
  if (!in) return false;
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded()) return false;
  for (const auto& r : doc.at("regions")) {
    const auto b = r.at("box").get<std::vector<int>>();
    const std::string name = r.at("label").get<std::string>();
    LayoutBox box;
    box.label = name == "SupplementaryRegion" ? layout::kSupplementaryLabel : layout::layout_label_id(name);
    box.score = r.contains("score") ? r.at("score").get<float>() : 1.0f;
    box.box = rect(b[0], b[1], b[2], b[3]);
    page.regions.push_back(box);
  }
  for (const auto& it : doc.at("items")) {
    const auto b = it.at("box").get<std::vector<int>>();
    OCRResultItem item;
    item.box = rect(b[0], b[1], b[2], b[3]);
    item.layout_id = it.contains("layout_id") ? it.at("layout_id").get<int32_t>() : -1;
    page.items.push_back(item);
  }
  // Items not yet tied to regions (lines taken from elsewhere than the engine) are tied as
  // the pipeline ties its own.
  if (!doc.at("items").empty() && !doc.at("items")[0].contains("layout_id")) {
    norva_ocr::pipeline::OcrPipelineResult result;
    result.items = std::move(page.items);
    if (page.regions.empty())
      norva_ocr::pipeline::assign_items_without_regions(result, page.regions);
    else
      norva_ocr::pipeline::assign_items_to_layout(result, page.regions);
    page.items = std::move(result.items);
  }
  return true;
}

int features(const char* list) {
  std::ifstream in(list);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string page_path, out_path;
    if (!(words >> page_path >> out_path)) continue;
    Page page;
    if (!load(page_path, page)) {
      std::cerr << "cannot read " << page_path << "\n";
      return 1;
    }
    const std::vector<int32_t> rules = layout::assign_reading_order_for_results(page.items, page.regions, 1);
    std::vector<float> rows;
    layout::pair_features(page.items, page.regions, rules, rows);
    std::ofstream out(out_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(rows.data()), static_cast<std::streamsize>(rows.size() * sizeof(float)));
    std::cout << nlohmann::json{{"rules", rules}}.dump() << "\n";
  }
  return 0;
}

int order(const char* model_path, const char* list) {
  layout::OrderModel model;
  const std::string error = model.load(model_path, layout::kPairFeatureCount);
  if (!error.empty()) {
    std::cerr << error << "\n";
    return 1;
  }
  std::ifstream in(list);
  std::string page_path;
  while (std::getline(in, page_path)) {
    if (page_path.empty()) continue;
    Page page;
    if (!load(page_path, page)) {
      std::cerr << "cannot read " << page_path << "\n";
      return 1;
    }
    std::vector<LayoutBox> regions = page.regions;
    const std::vector<int32_t> rules = layout::assign_reading_order_for_results(page.items, regions, 1);
    regions = page.regions;
    const auto start = std::chrono::steady_clock::now();
    const layout::LearnedOrder learned = layout::learned_reading_order(page.items, regions, 1, model);
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    std::cout << nlohmann::json{{"rules", rules}, {"learned", learned.order}, {"failure", learned.failure}, {"us", us}}
                     .dump()
              << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "features" && argc == 3) return features(argv[2]);
  if (mode == "order" && argc == 4) return order(argv[2], argv[3]);
  std::cerr << "usage: reading_order_tool features LIST | reading_order_tool order MODEL LIST\n";
  return 2;
}
