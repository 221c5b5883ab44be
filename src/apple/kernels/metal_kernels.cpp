/*
 * Runs the backend's kernels on the Apple GPU. Each GPU entry point checks its sizes for overflow,
 * resolves every pointer to a registered Metal buffer and offset, encodes one compute dispatch
 * with a parameter record, and hands the command buffer back to the queue. resize_normalize and
 * warp_crops sample the page through the texture returned by ensure_texture, and a SubmitOnExit
 * guard returns their command buffer on every exit path. Once the sizes fit, a refusal or failed
 * binding zeroes their float destination, while threshold and argmax just return. db_postprocess
 * waits for the queue and finds boxes on the host, reusing the member scratch containers across
 * calls.
 */
#include "apple/kernels/metal_kernels.hpp"

#include <algorithm>
#include <mutex>

#include "analysis/detection/db_postprocess.hpp"
#include "apple/device/buffer_registry.hpp"
#include "apple/device/metal_device.hpp"
#include "apple/kernels/shader_contract.hpp"
#include "apple/memory/texture_registry.hpp"
#include "apple/platform/compute.hpp"
#include "apple/platform/image_decode.hpp"
#include "apple/platform/system_log.hpp"
#include "apple/queue/metal_device_queue.hpp"
#include "backend/kernel_refusal.hpp"

namespace norva_ocr::apple {

namespace {

// count x element bytes; false when it does not fit.
bool byte_size(uint64_t count, uint64_t element, size_t& out) {
  uint64_t bytes = 0;
  // __builtin_mul_overflow catches a wrapped 64-bit product; the SIZE_MAX test matters only where
  // size_t is narrower than 64 bits.
  if (__builtin_mul_overflow(count, element, &bytes) || bytes > SIZE_MAX) return false;
  out = static_cast<size_t>(bytes);
  return true;
}

void zero_floats(float* dst, size_t count) { std::fill_n(dst, count, 0.0f); }

MetalDeviceQueue* metal_queue(backend::DeviceQueue& queue, const char* op) {
  // A queue of any other type gives null, which callers treat as a queue they cannot encode on.
  auto* q = dynamic_cast<MetalDeviceQueue*>(&queue);
  if (q == nullptr) platform::system_log("[apple] %s: the queue is not a Metal queue", op);
  return q;
}

// Hands the command buffer back on every path: ensure_texture may have encoded a page pack
// into it, and a texture marked fresh whose pack never runs would be sampled unpacked.
class SubmitOnExit {
 public:
  SubmitOnExit(MetalDeviceQueue& queue, platform::CommandBufferRef cb)
      : queue_(queue), cb_(std::move(cb)) {}
  // Exceptions are caught here because a destructor that throws while another exception unwinds
  // ends the process; a failed submit is only logged.
  ~SubmitOnExit() {
    try {
      queue_.submit_cb(cb_);
    } catch (const std::exception& e) {
      platform::system_log("[apple] kernel command buffer could not be submitted: %s", e.what());
    }
  }
  SubmitOnExit(const SubmitOnExit&) = delete;
  SubmitOnExit& operator=(const SubmitOnExit&) = delete;

 private:
  MetalDeviceQueue& queue_;
  platform::CommandBufferRef cb_;
};

// The recognizer's normalisation, the only one the warp function has: byte x 2 / 255 - 1,
// planes R, G, B.
bool is_warp_normalisation(const backend::NormParams& n) {
  // With inv_scale 1/255, mean 0.5 and inv_std 2.0 give (byte/255 - 0.5) x 2, so byte 255 maps to
  // 1.0 and byte 0 maps to -1.0.
  for (int p = 0; p < 3; ++p)
    if (n.mean[p] != 0.5f || n.inv_std[p] != 2.0f) return false;
  // The floats are compared exactly, so any other value is refused. order 1 selects planes R, G,
  // B.
  return n.inv_scale == 1.0f / 255.0f && n.order == 1 && !n.letterbox;
}

// A buffer and the byte offset of the bound pointer inside it, which is the pair that set_buffer
// takes.
struct Bound {
  platform::BufferRef buffer;
  size_t offset = 0;
};

// The registered buffer holding `bytes` bytes at `p`.
bool bind(const void* p, size_t bytes, Bound& out) {
  // A binding succeeds only when a buffer comes back. The offset then lets the kernel address p
  // rather than the buffer's start.
  out.buffer = resolve_range(p, bytes, &out.offset);
  return out.buffer != nullptr;
}

}  // namespace

backend::KernelCaps MetalKernels::caps() const {
  backend::KernelCaps c;
  // The same kind the Metal allocator reports for its memory.
  c.kind = backend::kAppleShared;
  const bool flags[17] = {true, true,  true, true,  false, true,  false, true, true,
                          false, true, false, true, false, false, true,  false};
  std::copy(std::begin(flags), std::end(flags), c.flags);
  return c;
}

backend::ImageView MetalKernels::decode_image(const uint8_t* data, size_t length,
                                              backend::DeviceQueue&) {
  // The page is built in a temporary, so a failed decode leaves decoded_ and any view handed out
  // before it untouched.
  const cv::Mat page = platform::decode_bgr(data, length);
  if (page.empty()) return backend::ImageView{};
  MetalImage image = MetalImage::from_host_bgr(page);
  if (image.view().data == nullptr) return backend::ImageView{};
  // decoded_ is created once and reused. Move-assigning releases the previous page and unregisters
  // its texture, so older views stop being valid.
  if (!decoded_) decoded_ = std::make_unique<MetalImage>();
  *decoded_ = std::move(image);
  return decoded_->view();
}

void MetalKernels::resize_normalize(const backend::ImageView& src, float* dst, int width,
                                    int height, const backend::NormParams& norm,
                                    backend::DeviceQueue& queue) {
  // Content equal to the destination size means the whole destination, which the callee encodes as
  // 0 x 0.
  resize_normalize_content(src, dst, width, height, width, height, norm, queue);
}

void MetalKernels::resize_normalize_content(const backend::ImageView& src, float* dst, int width,
                                            int height, int content_width, int content_height,
                                            const backend::NormParams& norm,
                                            backend::DeviceQueue& queue) {
  // With a null destination or an empty size there is nothing to write or zero.
  if (dst == nullptr || width <= 0 || height <= 0) return;
  // For example, 640 x 640 gives 1,228,800 floats, which is 4,915,200 bytes.
  const size_t floats = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
  size_t bytes = 0;
  if (!byte_size(floats, sizeof(float), bytes)) {
    platform::system_log("[apple] resize_normalize: destination size overflows");
    return;
  }
  // Letterboxing is refused because the dispatched record always carries letterbox 0.
  if (norm.letterbox) {
    backend::report_kernel_refusal("MetalKernels::resize_normalize", "NormParams::letterbox");
    zero_floats(dst, floats);
    return;
  }
  MetalDeviceQueue* q = metal_queue(queue, "resize_normalize");
  if (q == nullptr) return zero_floats(dst, floats);
  platform::CommandBufferRef cb = q->acquire_cb();
  // The guard is created before ensure_texture, so the zero-fill returns below also submit
  // whatever pack that call encoded.
  SubmitOnExit submit(*q, cb);
  // The command buffer is passed in because preparing the texture may encode work into it ahead of
  // this dispatch.
  platform::TextureRef page = ensure_texture(src, cb.get());
  if (!page) {
    platform::system_log("[apple] resize_normalize: no source texture");
    return zero_floats(dst, floats);
  }
  Bound out;
  if (!bind(dst, bytes, out)) {
    platform::system_log("[apple] resize_normalize: dst not a Metal buffer");
    return zero_floats(dst, floats);
  }

  ResizeNormalizeArgs args;
  args.dst_width = width;
  args.dst_height = height;
  args.src_width = static_cast<uint32_t>(src.cols);
  args.src_height = static_cast<uint32_t>(src.rows);
  std::copy(norm.mean, norm.mean + 3, args.mean);
  std::copy(norm.inv_std, norm.inv_std + 3, args.inv_std);
  // Any nonzero order becomes 1, which means planes R, G, B; 0 means planes B, G, R.
  args.order = norm.order != 0 ? 1 : 0;
  args.letterbox = 0;
  // For a 320 x 48 destination, content 200 x 48 is sent as 200, 48, while content 320 x 48 is
  // sent as 0, 0.
  const bool whole = content_width == width && content_height == height;
  args.content_width = whole ? 0 : content_width;
  args.content_height = whole ? 0 : content_height;

  platform::ComputeEncoder enc(*cb);
  enc.set_pipeline(mtl_pipeline(kFnResizeNormalize));
  enc.set_texture(page, 0);
  enc.set_buffer(out.buffer, out.offset, 0);
  enc.set_bytes(&args, sizeof args, 1);
  // One thread per destination pixel, in 16 x 16 threadgroups.
  enc.dispatch_threads({static_cast<uint64_t>(width), static_cast<uint64_t>(height), 1},
                       {16, 16, 1});
  enc.end_encoding();
}

void MetalKernels::warp_crops(const backend::ImageView& src, const float* matrices,
                              const int* widths, float* dst, int count, int height, int width,
                              const backend::NormParams& norm, backend::DeviceQueue& queue) {
  if (dst == nullptr || count <= 0 || height <= 0 || width <= 0) return;
  // For a height of 48, a width of 320 and 10 crops: 46,080 floats per crop, 460,800 floats and
  // 1,843,200 bytes in all, 360 bytes of matrices and 40 bytes of widths.
  const uint64_t crop_floats = static_cast<uint64_t>(height) * static_cast<uint64_t>(width) * 3;
  size_t floats = 0, dst_bytes = 0, matrix_bytes = 0, width_bytes = 0;
  if (!byte_size(crop_floats, static_cast<uint64_t>(count), floats) ||
      !byte_size(floats, sizeof(float), dst_bytes) ||
      !byte_size(static_cast<uint64_t>(count) * 9, sizeof(float), matrix_bytes) ||
      !byte_size(static_cast<uint64_t>(count), sizeof(int32_t), width_bytes)) {
    platform::system_log("[apple] warp_crops: destination size overflows");
    return;
  }
  if (!is_warp_normalisation(norm)) {
    // The reason names letterbox when it is set; otherwise it names the baked-in constants.
    backend::report_kernel_refusal(
        "MetalKernels::warp_crops",
        norm.letterbox ? "NormParams::letterbox"
                       : "NormParams::mean/inv_std/inv_scale (this backend's warp path bakes "
                         "its constants in)");
    zero_floats(dst, floats);
    return;
  }
  MetalDeviceQueue* q = metal_queue(queue, "warp_crops");
  if (q == nullptr) return zero_floats(dst, floats);
  platform::CommandBufferRef cb = q->acquire_cb();
  SubmitOnExit submit(*q, cb);
  platform::TextureRef page = ensure_texture(src, cb.get());
  if (!page) {
    platform::system_log("[apple] warp_crops: no source texture");
    return zero_floats(dst, floats);
  }
  Bound out, mats, crop_widths;
  // All three pointers must lie in registered buffers. Any single failure zeroes the whole
  // destination.
  if (!bind(dst, dst_bytes, out) || !bind(matrices, matrix_bytes, mats) ||
      !bind(widths, width_bytes, crop_widths)) {
    platform::system_log("[apple] warp_crops: buffer resolve failed");
    return zero_floats(dst, floats);
  }

  // channels is fixed at 3, the plane count used in the size above.
  const WarpCropsArgs args{count, 3, height, width};
  platform::ComputeEncoder enc(*cb);
  enc.set_pipeline(mtl_pipeline(kFnWarpCrops));
  enc.set_texture(page, 0);
  enc.set_buffer(out.buffer, out.offset, 0);
  enc.set_buffer(mats.buffer, mats.offset, 1);
  enc.set_bytes(&args, sizeof args, 2);
  // The widths take slot 3, after the record in slot 2, in the order the shader contract lists.
  enc.set_buffer(crop_widths.buffer, crop_widths.offset, 3);
  // x and y cover each crop's pixels, and z selects the crop.
  enc.dispatch_threads({static_cast<uint64_t>(width), static_cast<uint64_t>(height),
                        static_cast<uint64_t>(count)},
                       {16, 8, 1});
  enc.end_encoding();
}

void MetalKernels::threshold(const float* prob, uint8_t* mask, int width, int height, int count,
                             float thresh, backend::DeviceQueue& queue) {
  // Here nothing is written on any early return, so the mask keeps its old contents.
  if (width <= 0 || height <= 0 || count <= 0) return;
  uint64_t n = 0;
  // width x height of two positive ints stays below 2^62, so only the multiplication by count is
  // checked. The cap is INT32_MAX because the count reaches the shader as an int32; for example,
  // 960 x 960 x 1 gives 921,600.
  if (__builtin_mul_overflow(static_cast<uint64_t>(width) * static_cast<uint64_t>(height),
                             static_cast<uint64_t>(count), &n) ||
      n > static_cast<uint64_t>(INT32_MAX)) {
    platform::system_log("[apple] threshold: element count overflows");
    return;
  }
  Bound map, out;
  // Since n is at most INT32_MAX, n x 4 bytes for the map cannot overflow.
  if (!bind(prob, n * sizeof(float), map) || !bind(mask, n, out)) {
    platform::system_log("[apple] threshold: buffer resolve failed");
    return;
  }
  MetalDeviceQueue* q = metal_queue(queue, "threshold");
  if (q == nullptr) return;
  const int32_t elements = static_cast<int32_t>(n);
  // No guard is needed here, because no return lies between acquiring this buffer and submitting
  // it.
  platform::CommandBufferRef cb = q->acquire_cb();
  platform::ComputeEncoder enc(*cb);
  enc.set_pipeline(mtl_pipeline(kFnThresholdU8));
  enc.set_buffer(map.buffer, map.offset, 0);
  enc.set_buffer(out.buffer, out.offset, 1);
  enc.set_bytes(&thresh, sizeof thresh, 2);
  enc.set_bytes(&elements, sizeof elements, 3);
  // One thread per element, in groups of 256.
  enc.dispatch_threads({n, 1, 1}, {256, 1, 1});
  enc.end_encoding();
  q->submit_cb(cb);
}

std::vector<Box> MetalKernels::db_postprocess(const float* prob, const uint8_t* bitmap, int width,
                                              int height, const backend::DbPostParams& params,
                                              backend::DeviceQueue& queue) {
  constexpr const char* kOp = "MetalKernels::db_postprocess";
  // Only oriented boxes are produced; an unoriented request is refused with no boxes.
  if (!params.oriented) {
    backend::report_kernel_refusal(kOp, "DbPostParams::oriented=false");
    return {};
  }
  // The shared check reports and rejects any other parameter this path cannot honour.
  if (!backend::db_post_params_supported(kOp, params)) return {};
  if (prob == nullptr || bitmap == nullptr || width <= 0 || height <= 0) return {};
  // The host reads prob and bitmap in place, so GPU work still pending on the queue must finish
  // first.
  queue.synchronize();
  // Shared memory, read in place; contour finding leaves its input as it was.
  const cv::Mat map(height, width, CV_32F, const_cast<float*>(prob));
  cv::Mat mask(height, width, CV_8U, const_cast<uint8_t*>(bitmap));
  // The member scratch containers are reused across calls instead of being reallocated.
  return detection::extract_boxes_from_bitmap(map, mask, height, width, height, width,
                                              params.box_thresh, params.unclip_ratio,
                                              params.min_size, params.min_size_after,
                                              score_points_, score_mask_, contours_, hierarchy_);
}

void MetalKernels::argmax(const float* logits, int* indices, float* values, int a, int b,
                          int classes, backend::DeviceQueue& queue) {
  // A classes value of zero or below is treated as zero classes; the index and value outputs are
  // still bound.
  if (a <= 0 || b <= 0) return;
  const uint64_t rows = static_cast<uint64_t>(a) * static_cast<uint64_t>(b);
  // For a = 1, b = 40 and 6,625 classes: 40 rows and 265,000 logits, which is 1,060,000 bytes of
  // logits and 160 bytes per output.
  const uint64_t per_row = classes > 0 ? static_cast<uint64_t>(classes) : 0;
  size_t logit_bytes = 0, row_bytes = 0;
  uint64_t logit_count = 0;
  if (__builtin_mul_overflow(rows, per_row, &logit_count) ||
      !byte_size(logit_count, sizeof(float), logit_bytes) ||
      !byte_size(rows, sizeof(int32_t), row_bytes)) {
    platform::system_log("[apple] argmax: logits size overflows");
    return;
  }
  // With no classes there is nothing to read: the logits need not be bound at all.
  Bound in, idx, val;
  if ((per_row > 0 && !bind(logits, logit_bytes, in)) || !bind(indices, row_bytes, idx) ||
      !bind(values, row_bytes, val)) {
    platform::system_log("[apple] argmax: buffer resolve failed");
    return;
  }
  MetalDeviceQueue* q = metal_queue(queue, "argmax");
  if (q == nullptr) return;
  const ArgmaxArgs args{a, b, classes};
  platform::CommandBufferRef cb = q->acquire_cb();
  platform::ComputeEncoder enc(*cb);
  enc.set_pipeline(mtl_pipeline(kFnArgmax));
  // Slot 0 stays unbound when there are no classes.
  if (in.buffer) enc.set_buffer(in.buffer, in.offset, 0);
  enc.set_buffer(idx.buffer, idx.offset, 1);
  enc.set_buffer(val.buffer, val.offset, 2);
  enc.set_bytes(&args, sizeof args, 3);
  // x runs over b and y over a, with one thread per row of logits.
  enc.dispatch_threads({static_cast<uint64_t>(b), static_cast<uint64_t>(a), 1}, {64, 1, 1});
  enc.end_encoding();
  q->submit_cb(cb);
}

void MetalKernels::preprocess_region(const backend::ImageView&, const backend::Rect&,
                                     backend::PreprocKind, float*, backend::DeviceQueue&) {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::system_log(
        "[apple] preprocess_region not implemented (TODO(apple-fused-region-preproc))");
  });
}

}  // namespace norva_ocr::apple
