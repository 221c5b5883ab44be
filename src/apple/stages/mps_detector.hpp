#pragma once
// The text detector of the Apple backend: DB detection whose network runs as an exported graph
// on the graph engine, with the DB post-processing on the host. A graph has one input size,
// so pages go into canvases: a fixed set of exported canvases (det_c<H>x<W>/) picked per page
// by aspect ratio, or canvases specialised just in time from one template graph on a
// 128-pixel grid, the most recently used ones kept. The page is resized and normalised on the
// GPU into the canvas, the graph writes the probability map to shared memory, and the host
// extracts the boxes in page coordinates. Asynchronous detection runs on a private queue.
// Optionally (NORVA_APPLE_DET_COREML) one fixed canvas's network runs from a model package
// instead, asynchronous predictions going through the package's serial queue.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "analysis/detection/det_params.hpp"
#include "apple/coreml/coreml_det.hpp"
#include "apple/kernels/metal_kernels.hpp"
#include "apple/memory/metal_allocator.hpp"
#include "apple/mps_engine.hpp"
#include "apple/queue/metal_device_queue.hpp"
#include "apple/stages/det_canvas.hpp"
#include "norva_ocr/backend/stages.hpp"

namespace norva_ocr::apple {

// One graph instance at one input size, with its input and probability-map buffers.
struct DetCanvas {
  std::unique_ptr<MpsEngine> engine;
  int32_t channels = 3;
  int32_t height = 0;
  int32_t width = 0;
  backend::DeviceBuffer input;   // channels x height x width float32
  backend::DeviceBuffer output;  // height x width float32
  uint64_t last_use = 0;         // just-in-time canvases only
};

class MpsDetector final : public backend::IDetector {
 public:
  explicit MpsDetector(std::shared_ptr<MetalAllocator> allocator);
  // Waits for the private queue's work first.
  ~MpsDetector() override;
  MpsDetector(const MpsDetector&) = delete;
  MpsDetector& operator=(const MpsDetector&) = delete;

  // `dir` is an export itself (graph.json) or holds det_c<H>x<W>/ exports. Reads the detection
  // defaults with their DET_ overrides. Meant to run once.
  bool load(const std::string& dir) override;
  // The page's boxes in page pixels; none (with a FAILED line) when the forward or a command
  // buffer of `queue` (a MetalDeviceQueue) failed or the wait timed out.
  std::vector<Box> run(const backend::ImageView& view, int rows, int cols, backend::DeviceQueue& queue) override;
  // Loaded, and NORVA_APPLE_DET_ASYNC (read once per process) is not "0".
  bool supports_async() const override;
  // Detection on the detector's own queue; the caller's queue is not used. At most one
  // request may be outstanding: its future must be got before the next run or enqueue.
  backend::StageFuture<std::vector<Box>> enqueue(const backend::ImageView& view, int rows, int cols,
                                                 backend::DeviceQueue& queue) override;
  bool loaded() const override { return loaded_; }
  // The same with the outcome: a page is failed when `run` or the future would log FAILED,
  // when no canvas could serve it, when it is not in Metal memory or the queue is not a
  // Metal queue, or when the detector is not loaded.
  backend::PageDetection run_page(const backend::ImageView& view, int rows, int cols,
                                  backend::DeviceQueue& queue) override;
  backend::StageFuture<backend::PageDetection> enqueue_page(const backend::ImageView& view, int rows, int cols,
                                                            backend::DeviceQueue& queue) override;
  std::vector<backend::PageDetection> run_batch_pages(const std::vector<backend::ImageView>& pages,
                                                      const std::vector<std::pair<int, int>>& sizes,
                                                      backend::DeviceQueue& queue) override;
  // No batch key (the default, empty): the boxes depend on the detector's own history (a page
  // under 128 pixels keeps the previous page's canvas; a canvas that fails to specialise falls
  // back to the template's size), so two detectors of one export need not agree on a page.

  // Introspection for the backend's diagnostics and the tests.
  bool just_in_time() const { return jit_; }
  // The canvas whose forward runs on the model package; zero when none.
  CanvasSize coreml_canvas() const;
  size_t canvas_cache_cap() const { return cache_cap_; }
  std::vector<CanvasSize> canvas_sizes() const;
  // The canvas of the latest page and the part of it the page filled; zero before any.
  CanvasSize current_canvas() const;
  CanvasSize content_size() const { return {content_rows_, content_cols_}; }

 private:
  // Allocates whichever of the canvas's buffers is missing (a wait that timed out retires
  // them, since the work it gave up on may still use them).
  bool canvas_buffers_ready_(DetCanvas& canvas);
  void retire_canvas_(DetCanvas& canvas, const backend::ImageView& view, MetalDeviceQueue& queue);
  // The current canvas's buffers, or false with a line.
  bool canvas_ready_(int rows, int cols);
  // The canvas's buffers for its engine's input (C, H, W; `height` x `width` when the input
  // is not of that form); false when a buffer cannot be had, and false before allocating
  // (said) when a size is below 1 or [1, C, H, W], read in 64 bits, is beyond the tensor limit
  // of the graph checks (within_tensor_limit).
  bool fill_canvas_(DetCanvas& canvas, int height, int width);
  bool load_fixed_(const std::vector<std::string>& exports);
  // The first fixed canvas the package at `package` can serve becomes the CoreML canvas.
  void load_coreml_(const std::string& package);
  void select_canvas_(int rows, int cols);
  DetCanvas* jit_canvas_(int height, int width);
  void evict_for_new_canvas_();
  void check_canvas_policy_(int rows, int cols);
  // Encodes the resize into the current canvas and the forward; waits for nothing.
  bool submit_forward_(const backend::ImageView& view, MetalDeviceQueue& queue);
  // Encodes the resize of the page into the whole of the CoreML canvas.
  void resize_for_coreml_(const backend::ImageView& view, MetalDeviceQueue& queue);
  // The package's prediction from the canvas input into its map.
  bool predict_coreml_(const DetCanvas& canvas);
  // Resize on the private queue, prediction on the package's serial queue.
  backend::StageFuture<backend::PageDetection> enqueue_coreml_(const backend::ImageView& view, int rows, int cols);
  // The boxes in page pixels, with the scale at which the canvas held the page.
  backend::PageDetection db_postprocess_(const DetCanvas& canvas, int content_rows, int content_cols, int rows,
                                         int cols);
  // `queue` as a Metal queue when the page is in Metal memory; else null, with a line.
  MetalDeviceQueue* metal_queue_(const backend::ImageView& view, backend::DeviceQueue& queue) const;

  std::shared_ptr<MetalAllocator> allocator_;
  MetalKernels kernels_;
  std::vector<std::unique_ptr<DetCanvas>> canvases_;
  DetCanvas* current_ = nullptr;
  std::unique_ptr<MpsEngine> template_;
  bool jit_ = false;
  uint64_t use_counter_ = 0;
  size_t cache_cap_ = 6;
  int32_t content_rows_ = 0;
  int32_t content_cols_ = 0;
  detection::DetResizeParams resize_ = detection::kDetResizeDefault;
  detection::detail::DetLimitSettings limit_settings_;
  detection::DbParams db_;
  // Declared after the canvases: destroyed first, so its outstanding work ends before them.
  std::unique_ptr<MetalDeviceQueue> private_queue_;
  // Declared last: destroyed first, its serial queue finishing a posted prediction, which
  // uses the private queue and the canvas, while both still exist.
  std::unique_ptr<CoremlDetForward> coreml_;
  DetCanvas* coreml_canvas_ = nullptr;
  bool loaded_ = false;

  // Post-processing scratch, reused from page to page.
  cv::Mat bitmap_;
  std::vector<cv::Point> score_points_;
  cv::Mat score_mask_;
  std::vector<std::vector<cv::Point>> contours_;
  std::vector<cv::Vec4i> hierarchy_;
};

}  // namespace norva_ocr::apple
