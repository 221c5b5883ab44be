/*
 * Reads the Apple recognizer's environment settings and turns model and dictionary paths into what
 * package lookup needs. rec_model_dir strips a trailing rec_b<digits> bucket component, and its
 * result feeds rec_tier_from_name (through resolve_rec_tier) and ane_package_dir.
 * ane_package_candidates then joins the package directory, the tier and one bucket width into the
 * two paths tried. Bucket widths come from NORVA_APPLE_REC_BUCKETS: parse_rec_bucket_widths gives
 * the value and whole_width_list tells whether the whole text was read.
 */
#include "apple/stages/rec_discovery.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "apple/platform/system_log.hpp"
#include "apple/stages/rec_geometry.hpp"
#include "norva_ocr/env.hpp"

namespace norva_ocr::apple {

namespace {

constexpr int32_t kDefaultAneMaxWidth = 800;
constexpr int32_t kAneMaxWidthCap = 8192;

std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool known_tier(const std::string& tier) {
  return std::any_of(std::begin(kRecTiers), std::end(kRecTiers), [&](const char* t) { return tier == t; });
}

// "rec_b" followed by decimal digits only.
bool is_bucket_name(std::string_view name) {
  constexpr std::string_view kPrefix = "rec_b";
  // The name must be longer than the prefix, so a bare "rec_b" is rejected; "rec_b32x" then fails
  // the digit check.
  if (name.size() <= kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string rec_model_dir(const std::string& export_dir) {
  // Any other name is returned unchanged, trailing slashes included.
  if (!is_bucket_name(last_component(export_dir))) return export_dir;
  std::string_view path(export_dir);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::filesystem::path bucket(path);
  // For example, "models/rec/rec_b320/" gives "models/rec".
  if (bucket.has_parent_path()) return bucket.parent_path().string();
  // A bare "rec_b320" is in the working directory, whose name and parent then count.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(bucket, ec);
  // With the working directory /work/rec, "rec_b320" becomes /work/rec/rec_b320, whose parent is
  // /work/rec. If the absolute path cannot be formed, "." is used.
  return ec ? std::string(".") : absolute.parent_path().string();
}

std::string rec_tier_from_name(const std::string& path) {
  const std::string_view name = last_component(path);
  // The order decides ties: a name holding both "small" and "tiny" gives "small". Matching is by
  // substring, so "rec_medium_v2" gives "medium".
  for (const char* tier : {"medium", "small", "tiny"})
    if (name.find(tier) != std::string_view::npos) return tier;
  return {};
}

std::vector<int64_t> parse_rec_bucket_widths(const std::string& text) {
  std::vector<int64_t> widths;
  const char* p = text.c_str();
  for (;;) {
    char* end = nullptr;
    // strtoll skips leading blanks. "320, 480,x" yields 320 and 480, then stops at "x" because
    // nothing is read there.
    const long long v = std::strtoll(p, &end, 10);
    if (end == p) break;
    // Zero and negative numbers are dropped but reading goes on: "0,320" gives {320}.
    if (v > 0) widths.push_back(v);
    p = end;
    if (*p != ',') break;
    ++p;
  }
  std::sort(widths.begin(), widths.end());
  // unique only removes adjacent repeats, so the sort must come first: "800,320,800" gives {320,
  // 800}.
  widths.erase(std::unique(widths.begin(), widths.end()), widths.end());
  return widths;
}

// Whether the whole text is a list of widths above 0 as parse_rec_bucket_widths reads it, with
// nothing it skips or stops at.
bool whole_width_list(const std::string& text) {
  const char* p = text.c_str();
  for (;;) {
    char* end = nullptr;
    const long long v = std::strtoll(p, &end, 10);
    // Unlike the parser, a single width of 0 or less makes the whole text fail. An empty text
    // fails, and so does a trailing comma, since nothing is read after it.
    if (end == p || v <= 0) return false;
    if (*end == '\0') return true;
    if (*end != ',') return false;
    p = end + 1;
  }
}

std::vector<int64_t> rec_bucket_candidates() {
  return env::get_setting<std::vector<int64_t>>(
      "NORVA_APPLE_REC_BUCKETS", {recognition::kRecBucketWidths.begin(), recognition::kRecBucketWidths.end()},
      [](const char* v) { return env::Reading<std::vector<int64_t>>{parse_rec_bucket_widths(v), whole_width_list(v)}; },
      "widths in pixels above 0, separated by commas");
}

int32_t ane_max_width() { return env::get_int_clamped("NORVA_APPLE_ANE_MAXW", kDefaultAneMaxWidth, 0, kAneMaxWidthCap); }

std::string ane_package_dir(const std::string& model_dir) {
  const std::string configured = env::get_string("NORVA_APPLE_COREML_DIR", "");
  if (!configured.empty()) return configured;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir(model_dir);
  // "models/rec/" has no filename, so it becomes "models/rec", and the "coreml" directory is then
  // looked for in "models".
  if (!dir.has_filename()) dir = dir.parent_path();  // "models/rec/" is the directory rec
  const fs::path beside = dir.parent_path() / "coreml";
  // A file-system error counts as "not a directory" and falls through to the HOME default.
  if (fs::is_directory(beside, ec)) return beside.string();
  const std::string home = env::get_string("HOME", "");
  if (!home.empty()) return home + "/.norva_mlc/coreml";
  // Without HOME the default would be a directory at the file-system root.
  static std::atomic<bool> said{false};
  // exchange lets only the first caller, across threads, write the warning; later calls return
  // empty silently.
  if (!said.exchange(true))
    platform::system_log_warning(
        "[apple] HOME is not set: no default ANE package directory (~/.norva_mlc/coreml) — every rec bucket stays on "
        "MPSGraph. Set NORVA_APPLE_COREML_DIR to use Neural Engine packages.");
  return {};
}

std::string resolve_rec_tier(const std::string& model_dir, const std::string& dict_path, size_t label_count) {
  const std::string configured = env::get_string("NORVA_APPLE_REC_TIER", "");
  // An empty setting is not a known tier, so an unset variable falls through without a warning.
  if (known_tier(configured)) return configured;
  // The tier becomes part of package paths: only a tier name may get there.
  if (!configured.empty())
    platform::system_log_warning("[apple] NORVA_APPLE_REC_TIER='%s' is not a tier (tiny, small or medium) — ignoring it",
                         configured.c_str());
  if (std::string tier = rec_tier_from_name(model_dir); !tier.empty()) return tier;
  if (std::string tier = rec_tier_from_name(dict_path); !tier.empty()) return tier;
  // 6906 labels means tiny. Any count other than 6906 or 18710 leaves the tier unknown.
  if (label_count == kTinyLabels) return "tiny";
  if (label_count != kSmallOrMediumLabels) return {};
  const std::string model = env::get_word("OCR_MODEL", "", {"medium", "small"}, "small or medium");
  // get_word accepts only "medium" or "small". When it returns nothing, the result is the
  // ambiguous small_or_medium marker.
  return model.empty() ? kRecTierSmallOrMedium : model;
}

std::vector<std::string> ane_package_candidates(const std::string& dir, const std::string& tier, int width) {
  const std::string w = std::to_string(width);
  // Width 320 gives "rec_ane_320" for tier tiny and "rec_small_ane_320" for tier small; the first
  // candidate is then <dir>/small/rec_ane_320.mlpackage.
  const std::string flat = tier == "tiny" ? "rec_ane_" + w : "rec_" + tier + "_ane_" + w;
  return {dir + "/" + tier + "/rec_ane_" + w + ".mlpackage", dir + "/" + flat + ".mlpackage"};
}

}  // namespace norva_ocr::apple
