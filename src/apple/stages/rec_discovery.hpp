#pragma once
// Where the Apple recognizer finds its models: the width buckets (rec_b<W>/ exports), the
// widest bucket the Neural Engine may take, the directory of Neural Engine packages, the
// dictionary tier a package must be built for (a package carries a fixed dictionary, so
// another tier's package would decode every line against the wrong labels), and the package
// paths tried per bucket.

#include <cstdint>
#include <string>
#include <vector>

namespace norva_ocr::apple {

// The tiers packages are built for; NORVA_APPLE_REC_TIER accepts only these.
inline constexpr const char* kRecTiers[] = {"tiny", "small", "medium"};
// What a dictionary of the small and the medium models' size says: either of the two.
inline constexpr const char* kRecTierSmallOrMedium = "small_or_medium";
inline constexpr size_t kSmallOrMediumLabels = 18710;
inline constexpr size_t kTinyLabels = 6906;

// The directory of the recognizer model an export directory belongs to: the parent of a
// bucket directory rec_b<W> (a model exported with one bucket resolves to that bucket), else
// the export directory itself. Its name tells the tier; its parent holds the "coreml" packages.
std::string rec_model_dir(const std::string& export_dir);

// The first of "medium", "small", "tiny" found in the last component of `path` (the
// recognizer's own directory or file name; the directories above it say nothing about the
// model); empty when none.
std::string rec_tier_from_name(const std::string& path);

// Widths of a bucket list: decimal numbers separated by commas, blanks before a number
// allowed; reading stops where no number can be read; numbers of 0 or less are skipped.
// Sorted, without repeats.
std::vector<int64_t> parse_rec_bucket_widths(const std::string& text);

// Candidate bucket widths: NORVA_APPLE_REC_BUCKETS when set, else the default widths.
std::vector<int64_t> rec_bucket_candidates();

// NORVA_APPLE_ANE_MAXW: the widest bucket that may run on the Neural Engine; 0 (none) to
// 8192, default 800.
int32_t ane_max_width();

// NORVA_APPLE_COREML_DIR when set; else "coreml" beside the model directory `model_dir`
// (rec_model_dir) when that is a directory; else ~/.norva_mlc/coreml. Empty when HOME is
// needed and unset (said once per process): there is then no package directory.
std::string ane_package_dir(const std::string& model_dir);

// The dictionary tier: NORVA_APPLE_REC_TIER when it names a tier (anything else is said and
// ignored); else the tier in the name of `model_dir` (rec_model_dir), then of `dict_path`;
// else from the label count, the ambiguous small-or-medium size settled by OCR_MODEL
// ("small" or "medium"). Empty, or kRecTierSmallOrMedium, when it cannot be told.
std::string resolve_rec_tier(const std::string& model_dir, const std::string& dict_path, size_t label_count);

// The packages tried for a bucket of `width`, in order: <dir>/<tier>/rec_ane_<W>.mlpackage,
// then <dir>/rec_ane_<W>.mlpackage for the tier "tiny" or <dir>/rec_<tier>_ane_<W>.mlpackage.
std::vector<std::string> ane_package_candidates(const std::string& dir, const std::string& tier, int width);

}  // namespace norva_ocr::apple
