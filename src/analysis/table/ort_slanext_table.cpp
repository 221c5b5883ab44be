/*
 * Chooses and loads the table models for the host recognizer, and reads each table region of a
 * page. `load` resolves the encoder path (environment variable, default file, installed copy) and
 * derives the decoder and dictionary paths beside it. It loads an `OrtSlanextEncoder`, then
 * optionally the ruled-table classifier and rule model from the same directory. `run` tries
 * `detail::read_ruled` on each region first, when those models are ready. When that declines, it
 * falls back to the encoder plus `slanext_postprocess_region`. A region that throws still gets a
 * result holding only its box.
 */
#include "analysis/table/ort_slanext_table.hpp"

#include <exception>
#include <filesystem>
#include <system_error>

#include <opencv2/imgproc.hpp>

#include "analysis/table/installed_table_model.hpp"
#include "analysis/table/table_postprocess.hpp"
#include "io/regular_file.hpp"
#include "norva_ocr/env.hpp"
#include "norva_ocr/log.hpp"
#include "norva_ocr/log_ratelimit.hpp"

namespace norva_ocr::table {

namespace {

bool file_exists(const std::string& path) {
  std::error_code ec;
  // The error_code overload keeps a permission or path error from throwing; any such error just
  // counts as absent.
  return std::filesystem::exists(path, ec);
}

// The configured dictionary, else the one beside the encoder; empty (the built-in list) only
// when neither exists. The built-in list numbers the classes of one decoder only, so a
// dictionary that is there but unreadable must fail the load rather than be replaced by it.
std::string resolve_dictionary(const std::string& encoder) {
  const std::string configured = env::get_string("TABLE_SLANEXT_DICT", "");
  if (!configured.empty()) return configured;
  const std::string beside = detail::default_dict_path(encoder);
  std::error_code ec;  // a dangling link beside the encoder counts as a dictionary there
  return std::filesystem::exists(std::filesystem::symlink_status(beside, ec)) ? beside : std::string();
}

}  // namespace

namespace detail {

std::string default_decoder_path(const std::string& encoder) {
  static constexpr std::string_view kSuffix = "_encoder.onnx";
  // The last occurrence is replaced, so "dir/SLANeXt_wired_encoder.onnx" becomes
  // "dir/SLANeXt_wired_decoder.bin". A path without the suffix is returned as is, which would make
  // the decoder path equal the encoder path.
  const size_t at = encoder.rfind(kSuffix);
  if (at == std::string::npos) return encoder;
  std::string out = encoder;
  out.replace(at, kSuffix.size(), "_decoder.bin");
  return out;
}

std::string default_dict_path(const std::string& encoder) {
  // Only '/' is treated as a separator; an encoder path with no slash gives the bare file name,
  // relative to the working directory.
  const size_t slash = encoder.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : encoder.substr(0, slash + 1);
  return dir + "SLANeXt_dict_infer.txt";
}

std::optional<backend::TableResult> read_ruled(const RuledTableModels& models, const cv::Mat& page, const Box& region,
                                               const std::vector<OCRResultItem>& items, float threshold, int side) {
  if (!models.ready() || page.empty() || page.type() != CV_8UC3) return std::nullopt;
  const cv::Rect rect = table_crop_rect(region, page.rows, page.cols);
  // A crop under 16 pixels on either side is too small to hold a ruled grid, and returning here
  // skips the colour conversion and both models.
  if (rect.width < 16 || rect.height < 16) return std::nullopt;
  const cv::Mat crop = page(rect);
  cv::Mat gray;
  cv::cvtColor(crop, gray, cv::COLOR_BGR2GRAY);
  // Cells need rules between columns: without two vertical runs of ink the costly rule model
  // would find none. The classifier alone wavers on plain documents' grids (0.45 to 0.7 on
  // full grids, 0.3 to 0.4 on tables without rules), so a grid the ink plainly shows counts too.
  int ink_h = 0, ink_v = 0;
  count_ink_rules(gray, ink_h, ink_v);
  if (ink_v < 2 || ink_h < 2) return std::nullopt;
  const float ruled = models.ruled_probability(crop);
  // A negative probability means the classifier could not answer, and the region then goes to the
  // encoder. Otherwise a low probability is overruled by plain ink: at threshold 0.5, a score of
  // 0.35 still proceeds when four or more horizontal runs were counted.
  if (ruled < 0.0f || (ruled < threshold && ink_h < 4)) return std::nullopt;
  const cv::Mat mask = models.rule_mask(crop, side);
  if (mask.empty()) return std::nullopt;
  std::vector<RuleSegment> horizontal, vertical;
  rules_from_mask(mask, gray, horizontal, vertical);
  const std::vector<GridCell> cells = grid_cells(horizontal, vertical, crop.cols, crop.rows);
  // The grid was found in crop pixels, so the crop's offset on the page is passed along for
  // placing cells and matching page-space text items.
  return table_from_grid(cells, rect.x, rect.y, items, region);
}

}  // namespace detail

std::string resolve_slanext_encoder(const std::string& path) {
  if (!path.empty()) return path;
  if (file_exists(kDefaultEncoder)) return kDefaultEncoder;
  if (std::string installed = installed_encoder(); !installed.empty()) return installed;
  log::log_msg(log::kError, "table encoder not found: set TABLE_SLANEXT_ENCODER_ONNX",
               "expected_path", kDefaultEncoder);
  return {};
}

bool OrtSlanextTableRecognizer::load() {
  std::string configured;
  // Only a set variable is recorded, and an empty value counts as unset because
  // `resolve_slanext_encoder` treats "" as "find one".
  if (const char* v = env::detail::get_set("TABLE_SLANEXT_ENCODER_ONNX")) {
    env::detail::record("TABLE_SLANEXT_ENCODER_ONNX", v);
    configured = v;
  }
  const std::string encoder = resolve_slanext_encoder(configured);
  if (encoder.empty()) return false;
  if (!file_exists(encoder)) {
    log::log_msg(log::kError, "table: encoder ONNX missing", "encoder", encoder, "reason",
                 io::regular_file_problem(encoder));
    return false;
  }
  const std::string decoder =
      env::get_string("TABLE_SLANEXT_DECODER_BIN", detail::default_decoder_path(encoder));
  const std::string dictionary = resolve_dictionary(encoder);

  // Released before the new encoder loads, so any failure below leaves the recognizer with no
  // encoder; only the missing-file return above keeps the old one.
  encoder_.reset();
  auto fresh = std::make_unique<OrtSlanextEncoder>();
  if (!fresh->load(encoder, decoder, dictionary)) return false;
  encoder_ = std::move(fresh);

  model_warning_.clear();
  // Cleared on every load, so with TABLE_RULED off, or when its models fail, `run` skips the ruled
  // path entirely.
  ruled_.reset();
  rule_mask_side_ = env::get_int_clamped("TABLE_RULE_MASK_SIDE", 512, 64, 2048);
  // On unless set to an off word.
  if (env::detail::get_set("TABLE_RULED") == nullptr || env::flag_enabled("TABLE_RULED")) {
    // The same directory rule as `detail::default_dict_path`: text up to and including the last
    // '/', or nothing.
    const size_t slash = encoder.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : encoder.substr(0, slash + 1);
    const std::string classifier = env::get_string("TABLE_RULED_CLASSIFIER_ONNX", dir + kRuledClassifierFile);
    const std::string rules = env::get_string("TABLE_RULE_MASK_ONNX", dir + kRuleMaskFile);
    std::string warning;
    if (!ruled_.load(classifier, rules, warning)) {
      model_warning_ = warning;
      log::log_msg(log::kWarn, "table: ruled-table models not loaded", "reason", warning);
    }
  }

  if (const char* v = env::detail::get_set("TABLE_SLANEXT_WIRELESS_ENCODER_ONNX")) {
    env::detail::record("TABLE_SLANEXT_WIRELESS_ENCODER_ONNX", v);
    log::log_msg(log::kWarn, "table: wired/wireless routing removed, ignoring TABLE_SLANEXT_WIRELESS_ENCODER_ONNX");
  }
  log::log_msg(log::kInfo, "table backend ready", "backend", "slanext-cpu", "encoder", encoder);
  return true;
}

std::vector<backend::TableResult> OrtSlanextTableRecognizer::run(
    const cv::Mat& page, const backend::ImageView& view, const std::vector<Box>& regions,
    const std::vector<OCRResultItem>& items, backend::DeviceQueue& queue) {
  std::vector<backend::TableResult> results;
  results.reserve(regions.size());
  CellRecognizerFn reread;
  if (cell_recognizer_ != nullptr) {
    // Captures `view` and `queue` by reference, so the function is valid only during this call; it
    // is handed to postprocessing that runs inside the loop below.
    reread = [this, &view, &queue](const std::vector<Box>& boxes) {
      return cell_recognizer_->run(view, boxes, queue);
    };
  }
  for (size_t i = 0; i < regions.size(); ++i) {
    // Outside the region's own failure handling: a stop ends the run, not just the region.
    if (i > 0 && between_runs_ != nullptr) (*between_runs_)();
    try {
      if (ruled_.ready()) {
        // The ruled reader returns nothing whenever it declines the region, and only then does the
        // encoder run. A ruled result skips the encoder entirely.
        if (auto ruled = detail::read_ruled(ruled_, page, regions[i], items, ruled_threshold_, rule_mask_side_)) {
          results.push_back(std::move(*ruled));
          continue;
        }
      }
      const StructureResult structure =
          encoder_ ? encoder_->infer(page, regions[i]) : StructureResult{};
      results.push_back(slanext_postprocess_region(structure, items, regions[i], reread));
    } catch (const std::exception& e) {
      static log::RateLimitSlot slot;
      log::log_limited(slot, NORVA_LOG_SITE, log::kError, "table: region FAILED, region DROPPED, continuing",
                       "region", static_cast<int64_t>(i), "error", e.what());
      backend::TableResult dropped;
      dropped.box = regions[i];
      results.push_back(std::move(dropped));
    }
  }
  return results;
}

}  // namespace norva_ocr::table
