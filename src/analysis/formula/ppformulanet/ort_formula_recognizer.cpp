/*
 * Turns formula regions of a page, or single crops, into LaTeX text with an OrtSession running the
 * fused graph and a FormulaTokenizer. load builds both aside and installs them together;
 * recognize_regions cuts each box out of the page, preprocesses it into one plane of a per-thread
 * buffer, runs up to settings.chunk planes per graph run, and decodes each returned id row with
 * decode_row_. The buffers live in thread-local scratch, reused across calls and recognizers on
 * the same thread. Settings come from the environment once per process unless a caller passes its
 * own.
 */
#include "analysis/formula/ppformulanet/ort_formula_recognizer.hpp"

#include <algorithm>
#include <filesystem>
#include <span>

#include "analysis/formula/ppformulanet/formula_preprocess.hpp"
#include "analysis/formula/ppformulanet/formula_text.hpp"
#include "norva_ocr/env.hpp"
#include "norva_ocr/log.hpp"
#include "norva_ocr/log_ratelimit.hpp"

namespace norva_ocr::formula {

namespace {

// Tensor names that run_tokens binds the plane batch and the id matrix to.
constexpr const char* kInputName = "x";
constexpr const char* kOutputName = "fetch_name_0";

// Per thread, grown and reused: the chunk's input planes, the contiguous crop copy and the
// graph's id matrix.
struct RecognizeScratch {
  std::vector<float> planes;
  std::vector<uint8_t> crop;
  std::vector<int64_t> ids;
  // Ids of the row being decoded that decode_row_ keeps; cleared for every row.
  std::vector<int64_t> kept;
};

RecognizeScratch& scratch() {
  // Each thread gets its own buffers, which only grow and live until the thread ends.
  thread_local RecognizeScratch s;
  return s;
}

std::string model_file_of(const std::string& model) {
  // A directory gets kModelFileName appended; anything else, including a path that does not exist
  // (is_directory is then false and `ec` is set), is used as given.
  std::error_code ec;
  if (std::filesystem::is_directory(model, ec))
    return (std::filesystem::path(model) / OrtFormulaRecognizer::kModelFileName).string();
  return model;
}

// One axis of the crop rectangle: [start, start + size) inside 0..limit.
std::pair<int, int> clamp_axis(int lo, int hi, int limit) {
  // Example: lo 12, hi 15, limit 10 gives start 9 and size min(15, 10) - 9 = 1; lo 5, hi 3 gives
  // size -2, raised to 1. A limit of 0 or 1 pins start at 0.
  const int last = limit > 1 ? limit - 1 : 0;
  const int start = std::clamp(lo, 0, last);
  int size = std::min(hi, limit) - start;
  if (hi < start || size < 1) size = 1;
  return {start, size};
}

// Copies the crop rows into a contiguous buffer and writes its plane.
void preprocess_region(const cv::Mat& page, const Box& box, std::vector<uint8_t>& crop, float* plane) {
  // The page may pad its rows, so each row of width * 3 bytes is copied into a packed buffer for
  // formula_preprocess_one; the 3 bytes per pixel rely on the CV_8UC3 check in recognize_regions.
  const cv::Rect r = detail::formula_crop_rect(box, page.cols, page.rows);
  const size_t row_bytes = static_cast<size_t>(r.width) * 3;
  crop.resize(row_bytes * static_cast<size_t>(r.height));
  for (int y = 0; y < r.height; ++y)
    std::copy_n(page.ptr<uint8_t>(r.y + y) + static_cast<size_t>(r.x) * 3, row_bytes,
                crop.data() + row_bytes * static_cast<size_t>(y));
  formula_preprocess_one(crop.data(), r.width, r.height, plane);
}

}  // namespace

namespace detail {

cv::Rect formula_crop_rect(const Box& box, int page_width, int page_height) {
  const auto [x_lo, y_lo, x_hi, y_hi] = box_bounds(box);
  const auto [x, width] = clamp_axis(x_lo, x_hi, page_width);
  const auto [y, height] = clamp_axis(y_lo, y_hi, page_height);
  return cv::Rect(x, y, width, height);
}

}  // namespace detail

const FormulaRunSettings& formula_run_settings() {
  // Built once on first use and thread-safe by the rules for function statics; later changes to
  // the environment are not seen.
  static const FormulaRunSettings settings = [] {
    FormulaRunSettings s;
    s.chunk = env::get_int_clamped("PPFNS_CHUNK", 8, 1, 32);
    // Any non-empty value switches it on, "0" included: a value other than "1" is said.
    s.drop_collapse = env::get_setting<bool>(
        "PPFNS_DROP_COLLAPSE", false,
        [](const char* v) { return env::Reading<bool>{true, std::string_view(v) == "1"}; },
        "1 (any value switches it on; unset it to switch off)");
    return s;
  }();
  return settings;
}

bool OrtFormulaRecognizer::load(const std::string& model, const std::string& tokenizer) {
  const std::string model_file = model_file_of(model);
  std::error_code ec;
  // Checked first so a missing file gets its own log line instead of a runtime load error.
  if (!std::filesystem::exists(model_file, ec)) {
    log::log_msg(log::kError, "formula: model not found", "model", model_file);
    return false;
  }
  // Model and tokenizer belong together: both are loaded aside and replace the held pair
  // only when both loaded, so a failed reload leaves the earlier pair whole.
  OrtSession session;
  if (!session.load_cpu(model_file)) {
    log::log_msg(log::kError, "formula: fused graph failed to load", "model", model_file);
    return false;
  }
  std::string problem;
  std::optional<FormulaTokenizer> loaded = FormulaTokenizer::load(tokenizer, &problem);
  if (!loaded) {
    // The tokenizer fills `problem` only for file-level failures, so parse and range failures get
    // this generic reason.
    if (problem.empty())
      problem = "not a usable tokenizer (invalid JSON, no model vocabulary, or an id out of range)";
    log::log_msg(log::kError, "formula: tokenizer load failed", "tokenizer", tokenizer, "reason", problem);
    return false;
  }
  // The new session moves in; the previous one, now held by `session`, is destroyed when load
  // returns. Nothing is replaced until both parts have loaded.
  session_.swap(session);
  tokenizer_ = std::move(loaded);
  ready_ = true;
  log::log_msg(log::kDebug, "formula: CPU decode path ready (fused graph, CPU execution provider)", "model",
               model_file);
  return true;
}

std::string OrtFormulaRecognizer::decode_row_(const int64_t* row, int64_t length, bool drop_collapse) const {
  std::vector<int64_t>& kept = scratch().kept;
  kept.clear();
  // The end-of-sequence id is tested before the skip below, so it ends the row even if it is 0 or
  // 1.
  const int64_t eos = tokenizer_->eos_id();
  for (int64_t j = 0; j < length; ++j) {
    const int64_t id = row[j];
    if (id == eos) break;
    // Negative ids become large after the cast and are passed on; decode skips ids it does not
    // know. Example: row [0, 57, 91, 2, 1] with end id 2 keeps [57, 91].
    if (static_cast<uint64_t>(id) <= 1) continue;  // start and padding ids
    kept.push_back(id);
  }
  // Post-processing stays off here; callers apply latex_post_process themselves if wanted.
  std::string text = tokenizer_->decode(std::span<const int64_t>(kept), false);
  if (drop_collapse && formula_is_mode_collapsed(kept, text)) return {};
  return text;
}

std::vector<std::string> OrtFormulaRecognizer::recognize_regions(const cv::Mat& page,
                                                                 const std::vector<Box>& boxes) {
  if (!ready_ || page.empty() || boxes.empty()) return {};
  return recognize_regions(page, boxes, formula_run_settings());
}

std::vector<std::string> OrtFormulaRecognizer::recognize_regions(const cv::Mat& page,
                                                                 const std::vector<Box>& boxes,
                                                                 const FormulaRunSettings& settings) {
  // Checked again because this overload can be called directly; CV_8UC3 is required by the 3-byte
  // pixel copy in preprocess_region.
  if (!ready_ || !tokenizer_ || page.empty() || page.type() != CV_8UC3 || boxes.empty()) return {};
  std::vector<std::string> result(boxes.size());
  // Clamped again because caller-supplied settings skip the environment clamp.
  const size_t chunk = static_cast<size_t>(std::clamp(settings.chunk, 1, 32));
  RecognizeScratch& s = scratch();
  if (s.planes.size() < chunk * kFormulaPlaneSize) s.planes.resize(chunk * kFormulaPlaneSize);

  // Example: 20 boxes with chunk 8 give runs at 0, 8 and 16 with k = 8, 8 and 4; only the first k
  // planes are passed, so stale planes beyond them are never read.
  for (size_t s0 = 0; s0 < boxes.size(); s0 += chunk) {
    // Runs before every chunk but the first; an exception from the hook leaves this call without a
    // result.
    if (s0 > 0 && between_runs_ != nullptr) (*between_runs_)();
    const size_t k = std::min(boxes.size() - s0, chunk);
    for (size_t i = 0; i < k; ++i)
      preprocess_region(page, boxes[s0 + i], s.crop, s.planes.data() + i * kFormulaPlaneSize);
    int64_t seq_len = 0;
    int64_t rows = 0;
    if (!session_.run_tokens(kInputName, kOutputName, s.planes.data(), static_cast<int64_t>(k), s.ids,
                             seq_len, rows)) {
      static log::RateLimitSlot slot;
      log::log_limited(slot, NORVA_LOG_SITE, log::kError, "formula: fused decode failed", "chunk_start",
                       static_cast<int64_t>(s0));
      // The chunk's slots stay "" and the remaining chunks still run.
      continue;
    }
    if (rows < static_cast<int64_t>(k)) {
      static log::RateLimitSlot slot;
      log::log_limited(slot, NORVA_LOG_SITE, log::kError,
                       "formula: the graph returned fewer rows than the chunk has crops; the missing slots "
                       "stay empty",
                       "rows", static_cast<int64_t>(rows), "crops", static_cast<int64_t>(k), "chunk_start",
                       static_cast<int64_t>(s0));
    }
    // Extra rows beyond k are ignored; missing rows leave their slots "".
    const size_t usable = std::min(static_cast<size_t>(std::max<int64_t>(rows, 0)), k);
    for (size_t i = 0; i < usable; ++i)
      result[s0 + i] = decode_row_(s.ids.data() + i * static_cast<size_t>(seq_len), seq_len,
                                   settings.drop_collapse);
  }
  return result;
}

std::string OrtFormulaRecognizer::recognize(const cv::Mat& crop) {
  if (!ready_ || crop.empty()) return {};
  return recognize(crop, formula_run_settings());
}

std::string OrtFormulaRecognizer::recognize(const cv::Mat& crop, const FormulaRunSettings& settings) {
  if (!ready_ || !tokenizer_ || crop.empty() || crop.type() != CV_8UC3) return {};
  // A separate one-plane buffer, so a single crop never resizes the chunk planes.
  thread_local std::vector<float> plane(kFormulaPlaneSize);
  RecognizeScratch& s = scratch();
  // A non-continuous crop is cloned so its rows are packed, as formula_preprocess_one reads them.
  // The whole crop is used; no box clamping happens here.
  const cv::Mat contiguous = crop.isContinuous() ? crop : crop.clone();
  formula_preprocess_one(contiguous.ptr<uint8_t>(), contiguous.cols, contiguous.rows, plane.data());
  int64_t seq_len = 0;
  int64_t rows = 0;
  if (!session_.run_tokens(kInputName, kOutputName, plane.data(), 1, s.ids, seq_len, rows) || rows < 1)
    return {};
  return decode_row_(s.ids.data(), seq_len, settings.drop_collapse);
}

}  // namespace norva_ocr::formula
