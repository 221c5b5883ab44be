#pragma once
// Table recognizer on the host: finds and loads the encoder model, decoder weights and
// structure dictionary, and turns each table region of a page into a TableResult.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "analysis/table/ort_slanext_encoder.hpp"
#include "analysis/table/ruled_table.hpp"
#include "norva_ocr/backend/device.hpp"
#include "norva_ocr/backend/records.hpp"
#include "norva_ocr/backend/stages.hpp"
#include "norva_ocr/types.hpp"

namespace norva_ocr::table {

// Relative to the working directory.
inline constexpr const char* kDefaultEncoder =
    "models/table/slanext_encoder/SLANeXt_wired_encoder.onnx";

// `path` when not empty; else the default when it exists; else the installed model when there
// is one; else "" after an error log line.
std::string resolve_slanext_encoder(const std::string& path);

class OrtSlanextTableRecognizer {
 public:
  // Paths from TABLE_SLANEXT_ENCODER_ONNX, TABLE_SLANEXT_DECODER_BIN and TABLE_SLANEXT_DICT
  // (the last two default to files beside the encoder; the built-in dictionary serves only
  // when no dictionary is configured or beside it). False on any failure, a dictionary that
  // is there but unreadable included; when the encoder file is missing the previous encoder
  // stays, otherwise the recognizer is left without one.
  // Ruled tables (TABLE_RULED, on unless set to an off word): the classifier and rule model of
  // TABLE_RULED_CLASSIFIER_ONNX and TABLE_RULE_MASK_ONNX, by default beside the encoder, the
  // rule model seeing crops TABLE_RULE_MASK_SIDE pixels on their longer side; when they cannot
  // be loaded the load still succeeds and model_warning() says why.
  bool load();

  // One result per region, in region order; a region that fails gets an empty result.
  // `page` wraps the same pixels as `view`; view and queue only reach the cell recognizer.
  std::vector<backend::TableResult> run(const cv::Mat& page, const backend::ImageView& view,
                                        const std::vector<Box>& regions,
                                        const std::vector<OCRResultItem>& items,
                                        backend::DeviceQueue& queue);

  // Not owned; re-reads cells that no text item filled.
  void set_cell_recognizer(backend::IRecognizer* recognizer) { cell_recognizer_ = recognizer; }
  bool is_ready() const { return encoder_ != nullptr; }
  bool ruled_ready() const { return ruled_.ready(); }
  const std::string& model_warning() const { return model_warning_; }

  // Called between the regions of a run, where throwing abandons the run (no result comes
  // back); null: none. Stays set until changed.
  void set_between_runs(const std::function<void()>* hook) { between_runs_ = hook; }

 private:
  std::unique_ptr<OrtSlanextEncoder> encoder_;
  RuledTableModels ruled_;
  std::string model_warning_;
  float ruled_threshold_ = 0.5f;
  int rule_mask_side_ = 512;
  backend::IRecognizer* cell_recognizer_ = nullptr;
  const std::function<void()>* between_runs_ = nullptr;
};

namespace detail {
// The encoder path with its last "_encoder.onnx" made "_decoder.bin" (unchanged without one).
std::string default_decoder_path(const std::string& encoder);
// "SLANeXt_dict_infer.txt" in the encoder's directory.
std::string default_dict_path(const std::string& encoder);
// The table of a ruled region from its crop (BGR), or none when the crop shows under two
// vertical or horizontal runs of ink, when neither the classifier (at `threshold`) nor four
// horizontal runs of ink call it ruled, or when its rules do not hold the table.
std::optional<backend::TableResult> read_ruled(const RuledTableModels& models, const cv::Mat& page, const Box& region,
                                               const std::vector<OCRResultItem>& items, float threshold, int side);
}  // namespace detail

}  // namespace norva_ocr::table
