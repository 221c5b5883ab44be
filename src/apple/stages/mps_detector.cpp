/*
 * Detects text boxes on a page held in Metal memory. The GPU resizes and normalizes the page into
 * a canvas; an exported graph, or a CoreML package for one fixed canvas, turns it into a
 * probability map; host DB postprocessing then extracts the boxes. Canvases come either from a
 * fixed set of exports, picked per page by aspect, or in JIT mode from one template specialized
 * per page size and kept in a least-recently-used cache. select_canvas_ sets current_ and the
 * content size that the forward and postprocessing read, so it runs before each forward. Async
 * calls encode on a private queue and postprocess when the future is got.
 */
#include "apple/stages/mps_detector.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <opencv2/core.hpp>

#include "analysis/detection/db_postprocess.hpp"
#include "analysis/detection/ort_paddle_det.hpp"
#include "apple/diagnostics/contention.hpp"
#include "apple/diagnostics/profiler.hpp"
#include "apple/graph_shapes.hpp"
#include "apple/memory/retired_buffers.hpp"
#include "apple/platform/graph.hpp"
#include "apple/platform/system_log.hpp"
#include "backend/norm_presets.hpp"
#include "norva_ocr/env.hpp"

namespace norva_ocr::apple {

namespace {

namespace fs = std::filesystem;

// Pages with a side below 128 are not snapped: they keep the current canvas rather than getting a
// new or nearer one.
constexpr int kMinSnapSide = 128;  // smaller pages keep the canvas they have
constexpr float kMinBoxSize = 3.0f;
constexpr float kMinBoxSizeAfterUnclip = 5.0f;
constexpr double kStretchWarning = 0.15;  // log aspect distance worth a warning

bool has_graph(const fs::path& dir) {
  std::error_code ec;
  // Uses the error_code overload, so a missing or unreadable path counts as having no graph
  // instead of throwing.
  return fs::is_regular_file(dir / "graph.json", ec);
}

// `dir` itself when it holds graph.json; else its det_c<H>x<W>* subdirectories holding one,
// sorted by path.
std::vector<std::string> find_exports(const std::string& dir) {
  if (has_graph(dir)) return {dir};
  std::vector<std::string> exports;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return exports;
  // The loop stops at the first iteration error and keeps the exports found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    int h = 0, w = 0;
    const std::string name = it->path().filename().string();
    // Only the det_c<H>x<W> prefix is checked, so det_c960x960_fast also matches. The parsed sizes
    // are not used, because each canvas takes its size from its own graph.
    if (std::sscanf(name.c_str(), "det_c%dx%d", &h, &w) == 2 && it->is_directory(ec) && has_graph(it->path()))
      exports.push_back(it->path().string());
  }
  // Sorted so that the first export, which serves as the JIT template and the initial fixed
  // canvas, does not depend on directory order.
  std::sort(exports.begin(), exports.end());
  return exports;
}

backend::NormParams det_norm_params() { return backend::imagenet_norm(0); }

// A page the detector could not read: no boxes, and the caller is told so.
backend::PageDetection not_read() { return {{}, true}; }

CanvasSize template_size(const MpsEngine& engine) {
  const std::vector<int> chw = engine.input_chw();
  // An empty size when the export's input is not three dims.
  return chw.size() == 3 ? CanvasSize{chw[1], chw[2]} : CanvasSize{};
}

}  // namespace

MpsDetector::MpsDetector(std::shared_ptr<MetalAllocator> allocator) : allocator_(std::move(allocator)) {}

MpsDetector::~MpsDetector() = default;

bool MpsDetector::canvas_buffers_ready_(DetCanvas& canvas) {
  // Negative sizes count as zero, so the products cannot wrap. A 3x960x960 canvas needs 11,059,200
  // input bytes and a 3,686,400-byte one-channel map.
  const size_t plane = static_cast<size_t>(std::max(canvas.height, 0)) * static_cast<size_t>(std::max(canvas.width, 0));
  return ensure_buffer(canvas.input, allocator_, static_cast<size_t>(std::max(canvas.channels, 0)) * plane * sizeof(float)) &&
         ensure_buffer(canvas.output, allocator_, plane * sizeof(float));
}

void MpsDetector::retire_canvas_(DetCanvas& canvas, const backend::ImageView& view, MetalDeviceQueue& queue) {
  // Hands both canvas buffers to the timed-out work, so the next forward allocates fresh ones.
  retire_after_timeout(queue, {&canvas.input, &canvas.output}, view.data);
}

std::vector<CanvasSize> MpsDetector::canvas_sizes() const {
  std::vector<CanvasSize> sizes;
  for (const auto& c : canvases_) sizes.push_back({c->height, c->width});
  return sizes;
}

CanvasSize MpsDetector::coreml_canvas() const {
  return coreml_canvas_ != nullptr ? CanvasSize{coreml_canvas_->height, coreml_canvas_->width} : CanvasSize{};
}

CanvasSize MpsDetector::current_canvas() const {
  return current_ != nullptr ? CanvasSize{current_->height, current_->width} : CanvasSize{};
}

// Returns null after logging when the page or the queue is not Metal; callers then report the page
// as not read.
MetalDeviceQueue* MpsDetector::metal_queue_(const backend::ImageView& view, backend::DeviceQueue& queue) const {
  if (view.kind != backend::kAppleShared) {
    // The resize samples the page's texture; host memory has none, and a zero canvas would
    // still give a map.
    platform::system_log("[apple] det: the page is not in Metal memory — returning no boxes");
    return nullptr;
  }
  auto* metal = dynamic_cast<MetalDeviceQueue*>(&queue);
  if (metal == nullptr) platform::system_log("[apple] det: the queue is not a Metal queue — returning no boxes");
  return metal;
}

bool MpsDetector::fill_canvas_(DetCanvas& canvas, int height, int width) {
  // The sizes come from the export, read in full: a fixed canvas allocates before its graph is
  // ever built, so its input [1, C, H, W] is held to the graph checks' own tensor limit first.
  const std::vector<int64_t>& shape = canvas.engine->input_shape();
  const bool chw = shape.size() >= 4;
  // Shapes with fewer than four dims fall back to three channels and the given size. Fixed
  // canvases pass 0x0, so such an export is refused there.
  const int64_t c = chw ? shape[1] : 3, h = chw ? shape[2] : height, w = chw ? shape[3] : width;
  if (c < 1 || h < 1 || w < 1 || !within_tensor_limit({1, c, h, w})) {
    platform::system_log_warning("[apple] det canvas input [%lld,%lld,%lld] is empty or exceeds %lld elements — skipping it",
                         static_cast<long long>(c), static_cast<long long>(h), static_cast<long long>(w),
                         static_cast<long long>(platform::kMaxTensorElements));
    return false;
  }
  canvas.channels = static_cast<int32_t>(c);
  canvas.height = static_cast<int32_t>(h);
  canvas.width = static_cast<int32_t>(w);
  return canvas_buffers_ready_(canvas);
}

// Everything is reset before anything can fail, so a failed load leaves loaded_ false with no
// stale canvas or CoreML state.
bool MpsDetector::load(const std::string& dir) {
  loaded_ = false;
  current_ = nullptr;
  coreml_.reset();
  coreml_canvas_ = nullptr;
  canvases_.clear();
  template_.reset();
  // Resize and DB settings are read from the environment once per load and reused for every page.
  resize_ = detection::detail::det_resize_from_env(detection::detail::det_resize_base_slot(), &limit_settings_);
  db_ = detection::detail::det_db_from_env(detection::detail::det_db_base_slot());

  const std::vector<std::string> exports = find_exports(dir);
  if (exports.empty()) {
    platform::system_log("[apple] det: no export (graph.json or det_c<H>x<W>/) under %s", dir.c_str());
    return false;
  }
  // A package serves one fixed canvas, so it switches the just-in-time canvases off.
  const std::string coreml_package = env::get_string("NORVA_APPLE_DET_COREML", "");
  jit_ = coreml_package.empty() && env::flag_unless_zero("NORVA_APPLE_DET_JIT", true);
  // The canvas cache cap defaults to 6 and is clamped to the range 2 to 32.
  cache_cap_ = static_cast<size_t>(env::get_int_clamped("NORVA_APPLE_DET_CANVAS_CACHE", 6, 2, 32));

  if (jit_) {
    template_ = std::make_unique<MpsEngine>();
    // In JIT mode only the first export is loaded; no canvas is compiled until the first page
    // picks a size.
    if (template_->load(exports.front())) {
      const CanvasSize t = template_size(*template_);
      platform::system_log_info(
          "[apple] det: JIT canvas mode (shared 128-grid snap per page; template %dx%d from %s; cache cap %zu). "
          "One-time compile per new canvas, then shape-independent speed. NORVA_APPLE_DET_JIT=0 restores the "
          "fixed canvas set.",
          t.height, t.width, exports.front().c_str(), cache_cap_);
      loaded_ = true;
      return true;
    }
    platform::system_log_warning("[apple] det: JIT source %s failed to load — falling back to the fixed canvas set",
                         exports.front().c_str());
    template_.reset();
    jit_ = false;
  }
  // Fixed mode, reached either by choice or as a fallback after the template failed to load.
  if (!load_fixed_(exports)) return false;
  if (!coreml_package.empty()) load_coreml_(coreml_package);
  loaded_ = true;
  return true;
}

bool MpsDetector::load_fixed_(const std::vector<std::string>& exports) {
  // An export that fails to load, or whose input is refused, is skipped; the load fails only when
  // no canvas is left.
  for (const std::string& path : exports) {
    auto canvas = std::make_unique<DetCanvas>();
    canvas->engine = std::make_unique<MpsEngine>();
    if (!canvas->engine->load(path)) {
      platform::system_log_warning("[apple] det canvas failed to load, skipping: %s", path.c_str());
      continue;
    }
    if (fill_canvas_(*canvas, 0, 0)) canvases_.push_back(std::move(canvas));
  }
  if (canvases_.empty()) return false;
  // The first surviving export is the canvas until a page selects another.
  current_ = canvases_.front().get();
  if (canvases_.size() > 1) {
    std::string list;
    for (const auto& c : canvases_) list += std::to_string(c->height) + "x" + std::to_string(c->width) + " ";
    platform::system_log_info("[apple] det canvases: %s(picked per page by the shared aspect policy)", list.c_str());
  }
  return true;
}

void MpsDetector::load_coreml_(const std::string& package) {
  // The package is tried against each fixed canvas in order and bound to the first one that loads;
  // if none loads, no canvas uses CoreML.
  for (const auto& canvas : canvases_) {
    coreml_ = load_coreml_det(package, canvas->channels, canvas->height, canvas->width);
    if (!coreml_) continue;
    coreml_canvas_ = canvas.get();
    platform::system_log_info("[apple] det forward on CoreML(GPU) for canvas %dx%d: %s", canvas->height, canvas->width,
                         package.c_str());
    return;
  }
}

void MpsDetector::evict_for_new_canvas_() {
  // Evicts the least recently used canvases until there is room, but never the current or the
  // CoreML canvas, whose pointers are held. When only those two remain, it returns and the cache
  // grows past the cap.
  while (canvases_.size() >= cache_cap_) {
    auto victim = canvases_.end();
    for (auto it = canvases_.begin(); it != canvases_.end(); ++it) {
      if (it->get() == current_ || it->get() == coreml_canvas_) continue;
      if (victim == canvases_.end() || (*it)->last_use < (*victim)->last_use) victim = it;
    }
    if (victim == canvases_.end()) return;
    platform::system_log_warning(
        "[apple] det canvas cache full (%zu/%zu): evicting %dx%d (NORVA_APPLE_DET_CANVAS_CACHE raises the cap)",
        canvases_.size(), cache_cap_, (*victim)->height, (*victim)->width);
    canvases_.erase(victim);
  }
}

// Reuses a cached canvas of the same size and marks it used. Otherwise it specializes a new one
// from the template, times the compile, gives it buffers and adds it. On any failure nothing is
// added and null is returned.
DetCanvas* MpsDetector::jit_canvas_(int height, int width) {
  for (const auto& c : canvases_) {
    if (c->height != height || c->width != width) continue;
    c->last_use = ++use_counter_;
    return c.get();
  }
  evict_for_new_canvas_();
  auto canvas = std::make_unique<DetCanvas>();
  canvas->engine = std::make_unique<MpsEngine>();
  if (!canvas->engine->load_shared(*template_, height, width)) return nullptr;
  const auto start = std::chrono::steady_clock::now();
  if (!canvas->engine->prepare(1)) {
    platform::system_log("[apple] det canvas %dx%d failed to specialize", height, width);
    return nullptr;
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!fill_canvas_(*canvas, height, width)) {
    platform::system_log("[apple] det canvas %dx%d: buffer allocation failed", height, width);
    return nullptr;
  }
  platform::system_log_info("[apple] det canvas %dx%d specialized in %.0f ms (one-time; cache %zu/%zu)", canvas->height,
                       canvas->width, ms, canvases_.size() + 1, cache_cap_);
  canvas->last_use = ++use_counter_;
  canvases_.push_back(std::move(canvas));
  return canvases_.back().get();
}

void MpsDetector::select_canvas_(int rows, int cols) {
  const bool snap = rows >= kMinSnapSide && cols >= kMinSnapSide;
  if (jit_) {
    // A small page in JIT mode gets the template-size canvas when none is current, else keeps the
    // current one, and fills it whole.
    if (!snap) {
      if (current_ == nullptr) {
        const CanvasSize t = template_size(*template_);
        current_ = jit_canvas_(t.height, t.width);
      }
      content_rows_ = current_ != nullptr ? current_->height : 0;
      content_cols_ = current_ != nullptr ? current_->width : 0;
      return;
    }
    const CanvasSize target = det_resize_target(rows, cols, resize_);
    // The resize target is rounded to a JIT canvas size under the side cap, and the page fills
    // only the target's part of it. For example, a 700x900 target on a 768x1024 canvas gives
    // content 700x900, and postprocessing reads only that part.
    const CanvasSize size = det_jit_canvas_size(target, det_jit_side_cap(resize_.max_side_limit));
    DetCanvas* canvas = jit_canvas_(size.height, size.width);
    if (canvas == nullptr) {
      // When the wanted size cannot be specialized, the template size is tried; if that also
      // fails, current_ and the content size stay as they were.
      const CanvasSize t = template_size(*template_);
      canvas = jit_canvas_(t.height, t.width);
    }
    if (canvas == nullptr) return;
    current_ = canvas;
    // A canvas smaller than the target, from the cap or the fallback, takes the page stretched
    // over its whole size.
    const bool holds = canvas->height >= target.height && canvas->width >= target.width;
    content_rows_ = holds ? target.height : canvas->height;
    content_cols_ = holds ? target.width : canvas->width;
    return;
  }
  // In fixed mode, a snapped page with more than one canvas to choose from gets the nearest canvas
  // under the shared resize policy; otherwise the current canvas stays.
  if (snap && canvases_.size() > 1) {
    const CanvasSize nearest = nearest_det_canvas(rows, cols, canvas_sizes(), detection::kDetResizeDefault);
    for (const auto& c : canvases_) {
      if (c->height != nearest.height || c->width != nearest.width) continue;
      current_ = c.get();
      break;
    }
  }
  // The page is stretched to the whole canvas.
  content_rows_ = current_ != nullptr ? current_->height : 0;
  content_cols_ = current_ != nullptr ? current_->width : 0;
}

void MpsDetector::check_canvas_policy_(int rows, int cols) {
  // Warns at most once per process across threads: exchange lets only the first caller past the
  // threshold log.
  static std::atomic<bool> warned{false};
  if (jit_ || rows < kMinSnapSide || cols < kMinSnapSide || warned.load()) return;
  const std::vector<CanvasSize> sizes = canvas_sizes();
  const CanvasSize nearest = nearest_det_canvas(rows, cols, sizes, detection::kDetResizeDefault);
  const CanvasSize target = det_resize_target(
      rows, cols, detection::detail::det_resize_from_env(detection::detail::det_resize_base_slot()));
  // off is the log distance between aspects: a nearest canvas of 960x960 (aspect 1.0) against a
  // 640x960 target (aspect 1.5) gives ln 1.5 ≈ 0.41, which is above 0.15, so it warns. The target
  // here comes from the environment's resize settings, not from resize_.
  const double off = std::fabs(std::log((static_cast<double>(nearest.width) / std::max(nearest.height, 1)) /
                                        (static_cast<double>(target.width) / target.height)));
  if (!(off > kStretchWarning) || warned.exchange(true)) return;
  platform::system_log_warning(
      "[apple] nearest det canvas %dx%d is %.0f%% off the shared resize policy's %dx%d for this page shape (loaded "
      "canvases: %zu). MPSGraph is single-shape per canvas, so the page is stretched. Export a closer canvas "
      "(tools/modelgen/apple/) if this corpus has varied aspects.",
      nearest.height, nearest.width, off * 100.0, target.height, target.width, sizes.size());
}

bool MpsDetector::canvas_ready_(int rows, int cols) {
  // Buffers are ensured again for each page because a timed-out forward retires them.
  if (canvas_buffers_ready_(*current_)) return true;
  platform::system_log("[apple] det: buffers of canvas %dx%d could not be allocated — returning no boxes for %dx%d",
                       current_->height, current_->width, rows, cols);
  return false;
}

bool MpsDetector::submit_forward_(const backend::ImageView& view, MetalDeviceQueue& queue) {
  static Stat encode_stat("det_encode");
  StatTimer timer(encode_stat);
  DetCanvas& canvas = *current_;
  BatchScope batch(queue);
  // A content size below 1 means the whole canvas.
  const int content_cols = content_cols_ < 1 ? canvas.width : content_cols_;
  const int content_rows = content_rows_ < 1 ? canvas.height : content_rows_;
  kernels_.resize_normalize_content(view, static_cast<float*>(canvas.input.data), canvas.width, canvas.height,
                                    content_cols, content_rows, det_norm_params(), queue);
  const std::vector<std::string>& names = canvas.engine->input_names();
  std::vector<backend::OutputLease> leases;
  // The input name falls back to empty when the export names none; the output map is one channel
  // at canvas size.
  return canvas.engine->run(
      {{names.empty() ? std::string() : names[0], canvas.input.data, backend::kAppleShared, 0, 0,
        {1, canvas.channels, canvas.height, canvas.width}}},
      {{"", canvas.output.data, backend::kAppleShared, 0, 0, {1, 1, canvas.height, canvas.width}}}, leases, queue);
}

void MpsDetector::resize_for_coreml_(const backend::ImageView& view, MetalDeviceQueue& queue) {
  DetCanvas& canvas = *coreml_canvas_;
  BatchScope batch(queue);
  // Resizes to the whole canvas, which matches the content size that fixed mode sets for this
  // canvas.
  kernels_.resize_normalize(view, static_cast<float*>(canvas.input.data), canvas.width, canvas.height,
                            det_norm_params(), queue);
}

bool MpsDetector::predict_coreml_(const DetCanvas& canvas) {
  static Stat stat("det_coreml");
  StatTimer timer(stat);
  ProfileScope scope("det.coreml(predict)");
  return coreml_det_predict(*coreml_, {static_cast<float*>(canvas.input.data), canvas.input.bytes,
                                       static_cast<float*>(canvas.output.data), canvas.output.bytes, canvas.channels,
                                       canvas.height, canvas.width});
}

backend::PageDetection MpsDetector::db_postprocess_(const DetCanvas& canvas, int content_rows, int content_cols,
                                                    int rows, int cols) {
  static Stat post_stat("det_dbpost");
  StatTimer timer(post_stat);
  ProfileScope scope("det.dbpost(host)");
  // The read region is clamped to the canvas; a content size below 1 means the whole canvas.
  const int h = content_rows < 1 ? canvas.height : std::min(canvas.height, content_rows);
  const int w = content_cols < 1 ? canvas.width : std::min(canvas.width, content_cols);
  if (h < 1 || w < 1) return {};
  backend::PageDetection page;
  // The page filled h x w of the canvas: stretched to it on a fixed canvas, so the two axes
  // may differ; text height goes with the rows.
  page.scale = static_cast<float>(h) / static_cast<float>(rows);
  const detection::detail::ShrinkLimit limit = detection::detail::det_shrink_limit(rows, cols, resize_, limit_settings_);
  page.limit = limit.setting;
  page.limit_value = limit.value;
  // Wraps the output buffer without copying, then takes the top-left h x w where the page was
  // drawn.
  const cv::Mat map(canvas.height, canvas.width, CV_32F, canvas.output.data);
  const cv::Mat region = map(cv::Rect(0, 0, w, h));
  // Only pixels strictly above the DB threshold enter the bitmap. bitmap_ and the contour scratch
  // are members reused on every page, so two postprocesses must not overlap.
  cv::compare(region, db_.thresh, bitmap_, cv::CMP_GT);
  page.boxes = detection::extract_boxes_from_bitmap(region, bitmap_, rows, cols, h, w, db_.box_thresh,
                                                    db_.unclip_ratio, kMinBoxSize, kMinBoxSizeAfterUnclip,
                                                    score_points_, score_mask_, contours_, hierarchy_);
  return page;
}

// Returns the boxes only; the not-read flag is dropped.
std::vector<Box> MpsDetector::run(const backend::ImageView& view, int rows, int cols, backend::DeviceQueue& queue) {
  return run_page(view, rows, cols, queue).boxes;
}

std::vector<backend::PageDetection> MpsDetector::run_batch_pages(const std::vector<backend::ImageView>& pages,
                                                                 const std::vector<std::pair<int, int>>& sizes,
                                                                 backend::DeviceQueue& queue) {
  return run_page_each_(pages, sizes, queue);
}

backend::PageDetection MpsDetector::run_page(const backend::ImageView& view, int rows, int cols,
                                             backend::DeviceQueue& queue) {
  if (!loaded_) return not_read();
  // An empty request returns a default PageDetection rather than not_read().
  if (view.empty() || view.rows <= 0 || view.cols <= 0 || rows <= 0 || cols <= 0) return {};
  MetalDeviceQueue* metal = metal_queue_(view, queue);
  if (metal == nullptr) return not_read();
  select_canvas_(rows, cols);
  if (current_ == nullptr) {
    platform::system_log("[apple] det: no usable canvas for %dx%d — returning no boxes", rows, cols);
    return not_read();
  }
  check_canvas_policy_(rows, cols);
  if (!canvas_ready_(rows, cols)) return not_read();

  // On the CoreML path, the GPU resize is waited for before the package predicts from the same
  // input buffer.
  if (current_ == coreml_canvas_) {
    const uint64_t mark = metal->failure_count();
    bool synced = false;
    {
      ProfileScope scope("det.coreml(resize+sync)");
      resize_for_coreml_(view, *metal);
      synced = metal->sync_ok(mark);
    }
    // A timed-out resize retires the canvas buffers before the page is given up.
    if (!synced) retire_canvas_(*current_, view, *metal);
    if (!synced || !predict_coreml_(*current_)) {
      platform::system_log(
          "[apple] det CoreML forward FAILED — returning no boxes for this page (out_buf_ holds the previous page's "
          "prob map)");
      return not_read();
    }
    return db_postprocess_(*current_, content_rows_, content_cols_, rows, cols);
  }

  // Per-process timings: one for encode plus wait, one for the wait alone.
  static Stat gpu_stat("det_gpu");
  static Stat sync_stat("det_sync");
  const uint64_t mark = metal->failure_count();
  bool submitted = false, synced = false;
  {
    ProfileScope scope("det.gpu(resize+fwd+sync)");
    StatTimer timer(gpu_stat);
    submitted = submit_forward_(view, *metal);
    StatTimer sync_timer(sync_stat);
    synced = metal->sync_ok(mark);
  }
  if (!synced) retire_canvas_(*current_, view, *metal);
  if (!submitted || !synced) {
    platform::system_log(
        "[apple] det forward FAILED — returning no boxes for this page (out_buf_ holds the previous page's prob map)");
    return not_read();
  }
  return db_postprocess_(*current_, content_rows_, content_cols_, rows, cols);
}

backend::StageFuture<backend::PageDetection> MpsDetector::enqueue_coreml_(const backend::ImageView& view,
                                                                          int rows, int cols) {
  check_canvas_policy_(rows, cols);
  // The mark and the resize use the private queue, so failures counted on the caller's queue do
  // not touch this page.
  const uint64_t mark = private_queue_->failure_count();
  resize_for_coreml_(view, *private_queue_);
  // The prediction waits for the resize on the package's own queue; the future waits for it.
  DetCanvas* canvas = coreml_canvas_;
  // The result flag and the done signal live in coreml_ and are shared by every call, so each
  // future must be got before the next CoreML page is enqueued.
  coreml_->queue->async([this, canvas, mark] {
    coreml_->ok = private_queue_->sync_ok(mark) && predict_coreml_(*canvas);
    coreml_->done->signal();
  });
  // The content size is copied now, because the next select_canvas_ overwrites these members.
  const int content_rows = content_rows_, content_cols = content_cols_;
  return backend::StageFuture<backend::PageDetection>(
      [this, canvas, view, content_rows, content_cols, rows, cols]() -> backend::PageDetection {
        {
          ProfileScope scope("det.coreml(wait)");
          coreml_->done->wait();
        }
        if (!coreml_->ok) {
          retire_canvas_(*canvas, view, *private_queue_);
          platform::system_log("[apple] det CoreML forward FAILED (async) — returning no boxes");
          return not_read();
        }
        return db_postprocess_(*canvas, content_rows, content_cols, rows, cols);
      });
}

bool MpsDetector::supports_async() const {
  // Read once per process; setting NORVA_APPLE_DET_ASYNC=0 makes every enqueue run synchronously.
  static const bool enabled = env::flag_unless_zero("NORVA_APPLE_DET_ASYNC", true);
  return loaded_ && enabled;
}

backend::StageFuture<std::vector<Box>> MpsDetector::enqueue(const backend::ImageView& view, int rows, int cols,
                                                            backend::DeviceQueue& queue) {
  return boxes_of_(enqueue_page(view, rows, cols, queue));
}

backend::StageFuture<backend::PageDetection> MpsDetector::enqueue_page(const backend::ImageView& view, int rows,
                                                                     int cols, backend::DeviceQueue& queue) {
  using Future = backend::StageFuture<backend::PageDetection>;
  // With async off or an empty request, the page runs now and the future comes back ready.
  if (!supports_async() || view.empty() || view.rows <= 0 || view.cols <= 0 || rows <= 0 || cols <= 0)
    return Future::ready(run_page(view, rows, cols, queue));
  // A page outside Metal memory also runs synchronously, where run_page logs it and reports it not
  // read.
  if (view.kind != backend::kAppleShared) return Future::ready(run_page(view, rows, cols, queue));
  // Async work is encoded on the detector's own queue, created on first use, not on `queue`.
  if (!private_queue_) private_queue_ = std::make_unique<MetalDeviceQueue>();
  select_canvas_(rows, cols);
  if (current_ == nullptr) {
    platform::system_log("[apple] det: no usable canvas for %dx%d — returning no boxes", rows, cols);
    return Future::ready(not_read());
  }
  if (!canvas_ready_(rows, cols)) return Future::ready(not_read());
  if (current_ == coreml_canvas_) return enqueue_coreml_(view, rows, cols);
  const uint64_t mark = private_queue_->failure_count();
  const bool submitted = submit_forward_(view, *private_queue_);
  // What the map is read with is fixed now, whatever the detector does before the future is got.
  DetCanvas* canvas = current_;
  const int content_rows = content_rows_, content_cols = content_cols_;
  // The future captures this and the canvas pointer, so the detector and that cached canvas must
  // outlive it. When got, it waits for the private queue and then postprocesses.
  return Future([this, canvas, view, mark, submitted, content_rows, content_cols, rows, cols]() -> backend::PageDetection {
    bool synced = false;
    {
      ProfileScope scope("det.async(wait)");
      synced = private_queue_->sync_ok(mark);
    }
    if (!synced) retire_canvas_(*canvas, view, *private_queue_);
    if (!submitted || !synced) {
      platform::system_log("[apple] det forward FAILED (async) — returning no boxes");
      return not_read();
    }
    return db_postprocess_(*canvas, content_rows, content_cols, rows, cols);
  });
}

}  // namespace norva_ocr::apple
