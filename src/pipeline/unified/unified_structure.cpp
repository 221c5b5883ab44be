// Table and formula recognizers of a pipeline: loading them from the routing configuration
// and sending a page's table and formula regions to them.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/backend_routing/routing_config.hpp"
#include "analysis/layout/table_finder.hpp"
#include "io/regular_file.hpp"
#include "norva_ocr/log.hpp"
#include "pipeline/unified/layout_geometry.hpp"
#include "pipeline/unified/stage_notes.hpp"
#include "pipeline/unified/structure_dispatch.hpp"
#include "pipeline/unified/table_crop.hpp"
#include "pipeline/unified/unified_ocr_pipeline.hpp"

namespace norva_ocr::pipeline {

namespace {

constexpr const char* kNotDispatched =
    "were not dispatched (async submit returned no future: page D2H copy or backend transport "
    "failure, not empty input)";
constexpr const char* kNoHtml =
    "produced no HTML (structure decode failed or backend under-returned, not empty input)";
constexpr const char* kNoRemoteClient =
    ": this build has no client for remote backends (kind openai, or engine vlm)";
constexpr const char* kNoLatex =
    "produced no LaTeX (backend error or empty result, not empty input)";

bool is_remote(const backend_routing::BackendSpec& spec) {
  return spec.kind == backend_routing::Kind::kOpenai || spec.engine == "vlm";
}

bool exists_on_disk(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

// A device, FIFO or socket is neither a model file nor a folder of one: reading it would block
// or never end, and taking its folder for the bundle would name a tokenizer nobody gave.
bool special_file(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) &&
         !std::filesystem::is_directory(status);
}

bool valid_region(int32_t index, size_t count) {
  return index >= 0 && static_cast<size_t>(index) < count;
}

// Pending regions from the futures a recognizer handed back; a missing future is a lost region.
template <typename Recognizer>
void submit_pending(Recognizer& recognizer, const backend::ImageView& view,
                    const std::vector<Box>& crops, const std::vector<int32_t>& indices,
                    const std::vector<Box>& pending_boxes, const std::vector<layout::LayoutBox>& layout,
                    backend::DeviceQueue& queue, std::vector<PendingRegion>& pending,
                    std::function<std::string(const std::string&)>& parser, bool& degraded,
                    std::string& warning, const char* stage) {
  std::vector<std::future<std::string>> handles = recognizer.submit_async(view, crops, queue);
  parser = recognizer.async_result_parser();
  const size_t count = indices.size();
  const size_t taken = std::min(handles.size(), count);
  for (size_t i = 0; i < taken; ++i) {
    const auto& region = layout[static_cast<size_t>(indices[i])];
    pending.push_back(PendingRegion{indices[i], pending_boxes[i], region.score, std::move(handles[i])});
  }
  if (handles.size() < count)
    note_stage_degraded(degraded, warning, stage, static_cast<int64_t>(count - handles.size()),
                        static_cast<int64_t>(count), kNotDispatched);
}

// A routed backend the backend cannot make. A remote one has no engine name to blame: what is
// missing is the client, which this build does not have.
void report_unbuilt_backend(const std::string& modality, const backend_routing::BackendSpec& spec,
                            bool remote) {
  const std::string message = "unknown " + modality + " backend";
  if (!remote)
    log::log_msg(log::kError, message, "backend", spec.name, "engine", spec.engine);
  else if (spec.kind == backend_routing::Kind::kOpenai)
    log::log_msg(log::kError, message + kNoRemoteClient, "backend", spec.name, "kind", "openai");
  else
    log::log_msg(log::kError, message + kNoRemoteClient, "backend", spec.name, "engine", spec.engine);
}

// Whether the load goes on after a structure backend's load answered `ok`: a local backend
// that failed stops it; a remote one is kept (and reported) since it may come up later.
bool accept_load(const char* kind, const backend_routing::BackendSpec& spec, bool remote, bool ok) {
  if (!ok && !remote) {
    log::log_msg(log::kError, "local structure backend failed to load; the load fails rather than run with it silently disabled",
                 "kind", kind, "engine", spec.engine);
    return false;
  }
  if (!ok)
    log::log_msg(log::kError,
                 "remote structure backend not reachable at load; registered, but its requests fail until "
                 "it recovers",
                 "kind", kind, "backend", spec.name);
  return true;
}

// The routing table, or none when the routing file that was named cannot be used: like a
// model file that does not load, it fails the load with one line naming it. Errors in what the
// file says propagate.
std::optional<backend_routing::RoutingTable> routing_table() {
  try {
    return backend_routing::load_routing_config();
  } catch (const backend_routing::RoutingFileError& e) {
    log::log_msg(log::kError, "routing file cannot be used; no structure backend is loaded", "config", e.path(),
                 "reason", e.reason());
    return std::nullopt;
  }
}

// Tables read on a page too large for the models say so: cells are filled from the lines
// the detector found (lost when it shrank the page), and the structure model's rows run
// together when it sees a region's lines under a couple of pixels tall.
void note_table_shrinks(OcrPipelineResult& result, const std::vector<Box>& regions) {
  if (regions.empty()) return;
  if (!result.detection_shrink.empty())
    append_stage_note(result.table_degraded, result.table_warning,
                      "table stage: its cells are filled from the page's text lines, and " + result.detection_shrink);
  size_t shrunk = 0;
  float scale = 1.0f;
  for (const Box& region : regions) {
    if (!detail::structure_shrinks_rows(region, result.items)) continue;
    ++shrunk;
    scale = std::min(scale, detail::structure_scale(region));
  }
  if (shrunk > 0) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", static_cast<double>(scale));
    append_stage_note(result.table_degraded, result.table_warning,
                      "table stage: " + std::to_string(shrunk) + " of " + std::to_string(regions.size()) +
                          " region(s) too long for the structure model, which saw their text lines under " +
                          std::to_string(static_cast<int>(detail::kStructureLineFloor)) +
                          " px tall (scale down to " + text + "), so their rows run together; cut the page "
                          "into pieces along the table");
  }
}

}  // namespace

bool UnifiedOcrPipeline::load_router_models() {
  if (!router_) router_ = std::make_unique<router::ZanRouter>();
  return load_formula_model();
}

bool UnifiedOcrPipeline::load_formula_model() {
  const std::optional<backend_routing::RoutingTable> table = routing_table();
  if (!table) return false;
  const backend_routing::BackendSpec* spec = backend_routing::resolve(*table, "formula", "");
  if (spec == nullptr) return true;
  const bool remote = is_remote(*spec);
  const FormulaModelPaths paths = formula_model_paths(spec->model_path);
  const std::string& model_dir = paths.model;
  if (!remote && special_file(model_dir)) {
    log::log_msg(log::kError, "formula model is not a file or a folder; formulas are not loaded", "model",
                 model_dir, "reason", io::regular_file_problem(model_dir));
    return false;
  }
  if (!remote && !(exists_on_disk(model_dir) && exists_on_disk(paths.tokenizer))) {
    // A model someone named (FORMULA_ONNX, FORMULA_TOKENIZER, a route's path) must load; the
    // default bundle that formulas are routed to may simply not be there.
    if (paths.named) {
      log::log_msg(log::kError, "formula model configured but not found; formulas are not loaded", "model",
                   model_dir, "tokenizer", paths.tokenizer);
      return false;
    }
    if (!model_dir.empty())
      log::log_msg(log::kInfo, "formula engine skipped: its model or tokenizer is missing", "model",
                   model_dir, "tokenizer", paths.tokenizer);
    else
      log::log_msg(log::kInfo, "formula engine skipped: routed, but no local model bundle configured",
                   "backend", spec->name);
    return true;
  }
  std::unique_ptr<backend::IFormulaRecognizer> recognizer = backend_.make_formula_recognizer(*spec);
  if (!recognizer) {
    report_unbuilt_backend("formula", *spec, remote);
    return false;
  }
  const bool ok = recognizer->load_model_dir(model_dir) && recognizer->load_tokenizer(paths.tokenizer);
  if (!accept_load("formula", *spec, remote, ok)) return false;
  if (ok && !remote) formula_model_ = paths;
  auto& slot = formula_recognizers_[spec->name];
  slot = std::move(recognizer);
  default_formula_ = slot.get();
  return true;
}

bool UnifiedOcrPipeline::load_table_backend() {
  const std::optional<backend_routing::RoutingTable> table = routing_table();
  if (!table) return false;
  const backend_routing::BackendSpec* spec = backend_routing::resolve(*table, "table", "");
  if (spec == nullptr) return true;
  const bool remote = is_remote(*spec);
  std::unique_ptr<backend::ITableRecognizer> recognizer = backend_.make_table_recognizer(*spec);
  if (!recognizer) {
    report_unbuilt_backend("table", *spec, remote);
    return false;
  }
  if (!accept_load("table", *spec, remote, recognizer->load())) return false;
  if (recognizer_) recognizer->set_cell_recognizer(recognizer_.get());
  auto& slot = table_recognizers_[spec->name];
  slot = std::move(recognizer);
  default_table_ = slot.get();
  return true;
}

backend::ITableRecognizer* UnifiedOcrPipeline::pick_table_recognizer_(const std::string& name) const {
  if (!name.empty()) {
    const auto it = table_recognizers_.find(name);
    if (it != table_recognizers_.end()) return it->second.get();
  }
  return default_table_;
}

backend::IFormulaRecognizer* UnifiedOcrPipeline::pick_formula_recognizer_(
    const std::string& name) const {
  if (!name.empty()) {
    const auto it = formula_recognizers_.find(name);
    if (it != formula_recognizers_.end()) return it->second.get();
  }
  return default_formula_;
}

void UnifiedOcrPipeline::find_tables_(OcrPipelineResult& result, const backend::ImageView& view,
                                      const RunFlags& flags) const {
  if (!flags.layout || !flags.find_tables || layout_ == nullptr) return;
  std::vector<layout::FinderLine> lines;
  lines.reserve(result.items.size());
  for (const auto& item : result.items) {
    const auto [x0, y0, x1, y1] = box_bounds(item.box);
    lines.push_back(layout::FinderLine{static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(x1),
                                       static_cast<float>(y1), item.text});
  }
  // Rules are read from the page itself only where it is in host memory; elsewhere the
  // finder works from the lines alone.
  cv::Mat page;
  if (view.kind == backend::kHost && view.data != nullptr)
    page = cv::Mat(view.rows, view.cols, CV_8UC3, const_cast<uint8_t*>(view.data), view.stride());
  const std::vector<layout::FoundTable> found = layout::find_tables(page, lines);
  int cols = page.empty() ? 0 : page.cols;
  if (cols == 0)
    for (const auto& l : lines) cols = std::max(cols, static_cast<int>(l.x1));
  // The model's tables whose lines plainly are not one go to the text path, then the finder
  // adds what the model missed.
  layout::unmake_model_tables(result.layout, lines, found, cols);
  layout::merge_found_tables(result.layout, found);
}

void UnifiedOcrPipeline::dispatch_router_(OcrPipelineResult& result, const backend::ImageView& view,
                                          const std::vector<Box>& boxes, const RunFlags& flags,
                                          const backend_routing::RequestRouting& routing,
                                          bool async) {
  find_tables_(result, view, flags);
  if (!router_ || result.layout.empty()) return;
  plan_ = router::RoutingPlan{};
  router_->classify(boxes, result.layout, plan_);
  backend::ITableRecognizer* tables = pick_table_recognizer_(routing.route_table);
  backend::IFormulaRecognizer* formulas = pick_formula_recognizer_(routing.route_formula);
  if (flags.tables && !plan_.table_regions.empty() && tables != nullptr) {
    dispatch_tables_(result, view, tables, async);
    stop_if_asked_();
  }
  if (flags.formulas && !plan_.formula_regions.empty() && formulas != nullptr)
    dispatch_formulas_(result, view, formulas, async);
}

void UnifiedOcrPipeline::dispatch_tables_(OcrPipelineResult& result, const backend::ImageView& view,
                                          backend::ITableRecognizer* recognizer, bool async) {
  std::vector<int32_t> indices;
  std::vector<Box> crops, regions;
  std::vector<Box> running;
  for (const layout::LayoutBox& r : result.layout)
    if (r.label == layout::kLabelHeader || r.label == layout::kLabelFooter || r.label == layout::kLabelNumber)
      running.push_back(r.box);
  for (const int32_t index : plan_.table_regions) {
    if (!valid_region(index, result.layout.size())) continue;
    indices.push_back(index);
    // A header or last row the region's edge cut through is read with the table; the page's
    // running heads are not.
    const Box region =
        detail::grow_to_aligned_rows(result.layout[static_cast<size_t>(index)].box, result.items, running);
    regions.push_back(region);
    crops.push_back(detail::adjust_table_region(region, result.items));
  }
  const size_t count = indices.size();
  note_table_shrinks(result, regions);
  if (async && recognizer->supports_async()) {
    submit_pending(*recognizer, view, crops, indices, crops, result.layout, *main_queue_,
                   result.pending_tables, result.table_parser, result.table_degraded,
                   result.table_warning, "table");
    for (PendingRegion& pending : result.pending_tables)
      pending.box = detail::clip_box_to_page(pending.box, view.rows, view.cols);
    return;
  }
  recognizer->set_cell_recognizer(recognizer_.get());
  {
    const LentStopPoint lent(*recognizer, stage_stop_);
    // A line in the crop's margin only (the end of a paragraph above the table) is no cell's.
    result.tables = recognizer->run(view, crops, detail::items_in_regions(regions, result.items), *main_queue_);
  }
  if (const std::string missing_model = recognizer->model_warning(); !missing_model.empty())
    result.table_warning += (result.table_warning.empty() ? "" : "; ") + missing_model;
  const size_t returned = result.tables.size();
  size_t failed = 0;
  for (size_t i = 0; i < std::min(returned, count); ++i) {
    result.tables[i].layout_id = indices[i];
    if (result.tables[i].html.empty()) ++failed;
  }
  for (backend::TableResult& table : result.tables) detail::clip_table_to_page(table, view.rows, view.cols);
  const size_t missing = failed + (returned < count ? count - returned : 0);
  if (missing > 0)
    note_stage_degraded(result.table_degraded, result.table_warning, "table",
                        static_cast<int64_t>(missing), static_cast<int64_t>(count), kNoHtml);
}

void UnifiedOcrPipeline::dispatch_formulas_(OcrPipelineResult& result,
                                            const backend::ImageView& view,
                                            backend::IFormulaRecognizer* recognizer, bool async) {
  if (recognizer->wants_cjk_hint()) recognizer->set_cjk_hint(detail::page_cjk_hint(result.items));
  const int pad = detail::formula_crop_pad();
  std::vector<int32_t> indices;
  std::vector<Box> crops;
  std::vector<Box> region_boxes;
  for (const int32_t index : plan_.formula_regions) {
    if (!valid_region(index, result.layout.size())) continue;
    const Box& box = result.layout[static_cast<size_t>(index)].box;
    indices.push_back(index);
    crops.push_back(detail::formula_crop(box, view.rows, view.cols, pad));
    region_boxes.push_back(box);
  }
  const size_t count = indices.size();
  if (async && recognizer->supports_async()) {
    submit_pending(*recognizer, view, crops, indices, region_boxes, result.layout, *main_queue_,
                   result.pending_formulas, result.formula_parser, result.formula_degraded,
                   result.formula_warning, "formula");
    return;
  }
  std::vector<backend::FormulaOutput> outputs;
  {
    const LentStopPoint lent(*recognizer, stage_stop_);
    outputs = recognizer->run(view, crops, *main_queue_);
  }
  size_t failed = 0;
  for (size_t i = 0; i < std::min(outputs.size(), count); ++i) {
    const auto& region = result.layout[static_cast<size_t>(indices[i])];
    if (!outputs[i].ok || outputs[i].latex.empty()) ++failed;
    result.formulas.push_back(FormulaResult{indices[i], outputs[i].latex, region.score, region.box});
  }
  const size_t missing = failed + (outputs.size() < count ? count - outputs.size() : 0);
  if (missing > 0)
    note_stage_degraded(result.formula_degraded, result.formula_warning, "formula",
                        static_cast<int64_t>(missing), static_cast<int64_t>(count), kNoLatex);
}

}  // namespace norva_ocr::pipeline
