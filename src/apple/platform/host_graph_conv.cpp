// Host graph kernels: matrix product, batch normalisation, convolution, transposed
// convolution and pooling. The dense work is Eigen's GEMM; depthwise convolutions (one input
// channel per group, common in these models) run directly, row by row.
#include <algorithm>
#include <cstring>
#include <limits>

#include <Eigen/Core>

#include "apple/platform/host_graph_kernels.hpp"

namespace norva_ocr::apple::platform::detail {

namespace {

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MatrixMap = Eigen::Map<RowMatrix, 0, Eigen::OuterStride<>>;
using ConstMatrixMap = Eigen::Map<const RowMatrix, 0, Eigen::OuterStride<>>;
using ArrayMap = Eigen::Map<Eigen::ArrayXf>;
using ConstArrayMap = Eigen::Map<const Eigen::ArrayXf>;

// im2col chunks stay near this many floats so that the column block stays in cache.
constexpr int64_t kColumnChunk = int64_t{1} << 17;

// out (M x N, row stride ldo) = a (M x K) * b (K x N, row stride ldb).
void gemm(const float* a, int64_t m, int64_t k, const float* b, int64_t n, int64_t ldb, float* out,
          int64_t ldo) {
  // The output is mapped with row stride ldo, so the product can land in a sub-block of a larger
  // buffer, such as one group's channels or one chunk of output rows.
  MatrixMap o(out, m, n, Eigen::OuterStride<>(ldo));
  // With k == 0 the product is all zeros, so it is written directly instead of multiplying empty
  // maps.
  if (k == 0) {
    o.setZero();
    return;
  }
  // `a` is dense with stride k, while b may be strided. noalias lets Eigen write straight into
  // out, which must not overlap a or b.
  o.noalias() = ConstMatrixMap(a, m, k, Eigen::OuterStride<>(k)) * ConstMatrixMap(b, k, n, Eigen::OuterStride<>(ldb));
}

// The range of output positions o for which o * stride - pad + tap lies in [0, in).
void valid_range(int64_t out, int64_t in, int64_t stride, int64_t pad, int64_t tap, int64_t& lo, int64_t& hi) {
  // Example: in=5, stride=2, pad=1, tap=0, out=3. first=1 gives lo=(1+1)/2=1; last=5 gives
  // hi=min(3, 5/2+1)=3. o=1 and o=2 read inputs 1 and 3, while o=0 would read -1.
  const int64_t first = pad - tap;  // o * stride >= first
  // Ceiling division: the smallest o with o*stride >= first.
  lo = first <= 0 ? 0 : (first + stride - 1) / stride;
  const int64_t last = in - 1 + pad - tap;  // o * stride <= last
  // A negative `last` means the tap never lands inside the input, giving hi=0.
  hi = last < 0 ? 0 : std::min(out, last / stride + 1);
  // An empty range becomes lo == hi, so callers zero the whole row and copy nothing.
  lo = std::min(lo, hi);
}

// The number of output rows per im2col chunk, so k*rows*out_w stays near kColumnChunk, clamped to
// [1, out_h]. E.g. k=27, out_w=64: per_row=1728, and 131072/1728 gives 75 rows.
int64_t chunk_rows(int64_t k, int64_t out_h, int64_t out_w) {
  const int64_t per_row = std::max<int64_t>(k * out_w, 1);
  return std::clamp<int64_t>(kColumnChunk / per_row, 1, out_h);
}

// A 1x1 kernel with stride 1 and no padding needs no im2col: the input planes already are the
// column matrix. Dilation does not matter for a 1x1 kernel.
bool is_pointwise(const Shape& w_shape, const Conv2dDesc& d) {
  return w_shape[2] == 1 && w_shape[3] == 1 && d.stride_y == 1 && d.stride_x == 1 && d.pad_top == 0 &&
         d.pad_left == 0 && d.pad_bottom == 0 && d.pad_right == 0;
}

// Each group holds one input channel, and the weights are [out channels, 1, kh, kw].
bool is_depthwise(const Shape& x_shape, const Shape& w_shape, const Conv2dDesc& d) {
  return d.groups > 1 && d.groups == x_shape[1] && w_shape[1] == 1;
}

// Rows [row0, row1) of the output, as im2col columns of one group's channels.
void im2col(const float* x, int64_t channels, int64_t h, int64_t w, const Shape& w_shape, const Conv2dDesc& d,
            int64_t out_w, int64_t row0, int64_t row1, float* col) {
  // Column row index (c*kh+ky)*kw+kx matches the flattened [cg][kh][kw] layout of one output
  // channel's weights, so gemm pairs them directly; columns are the chunk's output positions.
  const int64_t kh = w_shape[2], kw = w_shape[3];
  const int64_t cols = (row1 - row0) * out_w;
  for (int64_t c = 0; c < channels; ++c) {
    const float* plane = x + c * h * w;
    for (int64_t ky = 0; ky < kh; ++ky) {
      for (int64_t kx = 0; kx < kw; ++kx) {
        float* dst = col + ((c * kh + ky) * kw + kx) * cols;
        int64_t lo, hi;
        valid_range(out_w, w, d.stride_x, d.pad_left, kx * d.dilation_x, lo, hi);
        for (int64_t oy = row0; oy < row1; ++oy, dst += out_w) {
          const int64_t iy = oy * d.stride_y - d.pad_top + ky * d.dilation_y;
          // Rows that fall into the top or bottom padding contribute zeros.
          if (iy < 0 || iy >= h) {
            std::fill(dst, dst + out_w, 0.0f);
            continue;
          }
          // src is offset so that src[ox*stride_x] is input column ox*stride_x - pad_left +
          // kx*dilation_x; it is only read for ox in [lo, hi).
          const float* src = plane + iy * w - d.pad_left + kx * d.dilation_x;
          std::fill(dst, dst + lo, 0.0f);
          if (d.stride_x == 1) {
            // With stride 1 the valid span is contiguous and is copied with a single memcpy.
            std::memcpy(dst + lo, src + lo, static_cast<size_t>(hi - lo) * sizeof(float));
          } else {
            for (int64_t ox = lo; ox < hi; ++ox) dst[ox] = src[ox * d.stride_x];
          }
          std::fill(dst + hi, dst + out_w, 0.0f);
        }
      }
    }
  }
}

// Output channel oc reads input channel oc/multiplier; e.g. 32 input channels and 64 output
// channels give multiplier 2, so oc 5 reads channel 2.
void depthwise_conv(const float* x, const Shape& xs, const float* w, const Shape& ws, const Conv2dDesc& d,
                    float* out, const Shape& os) {
  const int64_t channels = xs[1], h = xs[2], wd = xs[3];
  const int64_t multiplier = ws[0] / channels, kh = ws[2], kw = ws[3];
  const int64_t oh = os[2], ow = os[3];
  for (int64_t n = 0; n < xs[0]; ++n) {
    for (int64_t oc = 0; oc < ws[0]; ++oc) {
      const float* plane = x + (n * channels + oc / multiplier) * h * wd;
      const float* kernel = w + oc * kh * kw;
      float* dst_plane = out + (n * ws[0] + oc) * oh * ow;
      // The plane is zeroed, then each kernel tap adds its weighted shifted input row; padded taps
      // are skipped, which is the same as adding zero.
      std::fill(dst_plane, dst_plane + oh * ow, 0.0f);
      for (int64_t oy = 0; oy < oh; ++oy) {
        float* dst = dst_plane + oy * ow;
        for (int64_t ky = 0; ky < kh; ++ky) {
          const int64_t iy = oy * d.stride_y - d.pad_top + ky * d.dilation_y;
          if (iy < 0 || iy >= h) continue;
          for (int64_t kx = 0; kx < kw; ++kx) {
            const float weight = kernel[ky * kw + kx];
            int64_t lo, hi;
            valid_range(ow, wd, d.stride_x, d.pad_left, kx * d.dilation_x, lo, hi);
            if (hi <= lo) continue;
            const float* src = plane + iy * wd - d.pad_left + kx * d.dilation_x;
            if (d.stride_x == 1) {
              // Stride 1: the span is contiguous, so Eigen adds it as one array expression.
              ArrayMap(dst + lo, hi - lo) += weight * ConstArrayMap(src + lo, hi - lo);
            } else {
              const int64_t s = d.stride_x;
              for (int64_t ox = lo; ox < hi; ++ox) dst[ox] += weight * src[ox * s];
            }
          }
        }
      }
    }
  }
}

}  // namespace

// Floats of scratch conv2d_kernel needs for one im2col chunk, k*rows*out_w, using the same
// chunk_rows as the kernel so the sizes agree. Depthwise and pointwise convolutions use no scratch
// and get 0.
int64_t conv2d_scratch(const Shape& x_shape, const Shape& w_shape, const Shape& out_shape, const Conv2dDesc& d) {
  if (is_depthwise(x_shape, w_shape, d) || is_pointwise(w_shape, d)) return 0;
  const int64_t k = w_shape[1] * w_shape[2] * w_shape[3];
  return k * chunk_rows(k, out_shape[2], out_shape[3]) * out_shape[3];
}

void conv2d_kernel(const float* x, const Shape& xs, const float* w, const Shape& ws, const Conv2dDesc& d,
                   float* out, const Shape& os, float* scratch) {
  // Returns before any indexing when the output has no elements.
  if (element_count(os) == 0) return;
  if (is_depthwise(xs, ws, d)) return depthwise_conv(x, xs, w, ws, d, out, os);
  // cg input and og output channels per group. Each group's weights are og rows of k = cg*kh*kw
  // floats.
  const int64_t groups = d.groups, cg = xs[1] / groups, og = ws[0] / groups;
  const int64_t k = ws[1] * ws[2] * ws[3];
  const int64_t plane_in = xs[2] * xs[3], plane_out = os[2] * os[3];
  const bool pointwise = is_pointwise(ws, d);
  const int64_t rows = chunk_rows(k, os[2], os[3]);
  for (int64_t n = 0; n < xs[0]; ++n) {
    for (int64_t g = 0; g < groups; ++g) {
      const float* xg = x + (n * xs[1] + g * cg) * plane_in;
      const float* wg = w + g * og * k;
      float* og_out = out + (n * os[1] + g * og) * plane_out;
      if (pointwise) {
        // Pointwise: out(og x plane) = W(og x cg) * X(cg x plane). k equals cg for a 1x1 kernel,
        // and plane_in equals plane_out with stride 1 and no padding.
        gemm(wg, og, k, xg, plane_in, plane_in, og_out, plane_out);
        continue;
      }
      for (int64_t r0 = 0; r0 < os[2]; r0 += rows) {
        const int64_t r1 = std::min(os[2], r0 + rows);
        // Each chunk fills scratch with its columns, and gemm writes the chunk's rows at offset
        // r0*ow inside the group's output planes, whose row stride is plane_out.
        im2col(xg, cg, xs[2], xs[3], ws, d, os[3], r0, r1, scratch);
        const int64_t cols = (r1 - r0) * os[3];
        gemm(wg, og, k, scratch, cols, cols, og_out + r0 * os[3], plane_out);
      }
    }
  }
}

// Holds cols for one group: og*kh*kw rows by h*w input pixels.
int64_t conv_transpose2d_scratch(const Shape& x_shape, const Shape& w_shape, const Conv2dDesc& /*d*/) {
  return w_shape[1] * w_shape[2] * w_shape[3] * x_shape[2] * x_shape[3];
}

// Per group: columns = W^T x, then each column entry is added to the output pixel it feeds.
void conv_transpose2d_kernel(const float* x, const Shape& xs, const float* w, const Shape& ws,
                             const Conv2dDesc& d, float* out, const Shape& os, float* scratch) {
  if (element_count(os) == 0) return;
  // The output is zeroed first because the scatter below only adds into it.
  std::fill(out, out + element_count(os), 0.0f);
  // Transposed weights are [in channels][og][kh][kw], so ws[1] is the number of output channels
  // per group.
  const int64_t groups = d.groups, cg = xs[1] / groups, og = ws[1];
  const int64_t kh = ws[2], kw = ws[3], h = xs[2], wd = xs[3], oh = os[2], ow = os[3];
  const int64_t rows = og * kh * kw, plane = h * wd;
  for (int64_t n = 0; n < xs[0]; ++n) {
    for (int64_t g = 0; g < groups; ++g) {
      const float* xg = x + (n * xs[1] + g * cg) * plane;
      const float* wg = w + g * cg * rows;
      // cols = Wg^T (rows x cg) times Xg (cg x plane): each entry is one input pixel's
      // contribution through one (oc, ky, kx) tap.
      MatrixMap cols(scratch, rows, plane, Eigen::OuterStride<>(plane));
      // With no input channels the product is zero, so cols is set to zero directly.
      if (cg == 0) cols.setZero();
      else cols.noalias() = ConstMatrixMap(wg, cg, rows, Eigen::OuterStride<>(rows)).transpose() *
                            ConstMatrixMap(xg, cg, plane, Eigen::OuterStride<>(plane));
      for (int64_t oc = 0; oc < og; ++oc) {
        float* dst_plane = out + (n * os[1] + g * og + oc) * oh * ow;
        for (int64_t ky = 0; ky < kh; ++ky) {
          for (int64_t kx = 0; kx < kw; ++kx) {
            const float* src = scratch + ((oc * kh + ky) * kw + kx) * plane;
            for (int64_t iy = 0; iy < h; ++iy) {
              // The input row maps forward to output row iy*stride - pad + ky*dilation;
              // contributions that land outside the output are dropped.
              const int64_t oy = iy * d.stride_y - d.pad_top + ky * d.dilation_y;
              if (oy < 0 || oy >= oh) continue;
              float* dst = dst_plane + oy * ow;
              for (int64_t ix = 0; ix < wd; ++ix) {
                const int64_t ox = ix * d.stride_x - d.pad_left + kx * d.dilation_x;
                if (ox >= 0 && ox < ow) dst[ox] += src[iy * wd + ix];
              }
            }
          }
        }
      }
    }
  }
}

// Windows are clipped to the input, so padded cells are ignored. An average divides by the cells
// actually taken, e.g. a 3x3 window at a corner with pad 1 covers 4 cells and divides by 4. An
// empty window gives -infinity for max and 0 for average.
void pool2d_kernel(bool is_max, const float* x, const Shape& xs, const Pool2dDesc& d, float* out, const Shape& os) {
  const int64_t h = xs[2], w = xs[3], oh = os[2], ow = os[3];
  for (int64_t p = 0; p < xs[0] * xs[1]; ++p) {
    const float* plane = x + p * h * w;
    float* dst = out + p * oh * ow;
    for (int64_t oy = 0; oy < oh; ++oy) {
      const int64_t y0 = std::max<int64_t>(oy * d.stride_y - d.pad_top, 0);
      const int64_t y1 = std::min(oy * d.stride_y - d.pad_top + d.kernel_h, h);
      for (int64_t ox = 0; ox < ow; ++ox) {
        const int64_t x0 = std::max<int64_t>(ox * d.stride_x - d.pad_left, 0);
        const int64_t x1 = std::min(ox * d.stride_x - d.pad_left + d.kernel_w, w);
        float acc = is_max ? -std::numeric_limits<float>::infinity() : 0.0f;
        for (int64_t y = y0; y < y1; ++y)
          for (int64_t xx = x0; xx < x1; ++xx) acc = is_max ? std::max(acc, plane[y * w + xx]) : acc + plane[y * w + xx];
        const int64_t taken = (y1 - y0) * (x1 - x0);
        dst[oy * ow + ox] = is_max ? acc : (taken > 0 ? acc / static_cast<float>(taken) : 0.0f);
      }
    }
  }
}

// m and n come from the output shape and k from a's last dimension; the batch count is the product
// of the output's leading dimensions.
void matmul_kernel(const float* a, const Shape& as, const float* b, const Shape& bs, float* out, const Shape& os) {
  const size_t rank = os.size();
  const int64_t m = os[rank - 2], n = os[rank - 1], k = as[as.size() - 1];
  int64_t batches = 1;
  for (size_t d = 0; d + 2 < rank; ++d) batches *= os[d];
  // An empty output needs no work, and this also keeps gemm from seeing zero rows or columns.
  if (batches == 0 || m == 0 || n == 0) return;
  // A plain weight matrix on the right: all of A's rows are one product.
  if (bs.size() == 2 && static_cast<int64_t>(element_count(as)) == batches * m * k) {
    gemm(a, batches * m, k, b, n, n, out, n);
    return;
  }
  // General case: walk the broadcast batch index.
  Shape batch_shape(os.begin(), os.end() - 2);
  // Strides are aligned from the right against the batch shape. A size-1 dimension gets stride 0,
  // so the same matrix is reused, and dimensions the operand lacks stay 0.
  const auto batch_strides = [&](const Shape& s, int64_t matrix) {
    std::vector<int64_t> strides(batch_shape.size(), 0);
    int64_t stride = matrix;
    for (size_t i = 0; i + 2 < s.size(); ++i) {
      const size_t src = s.size() - 3 - i, dst = batch_shape.size() - 1 - i;
      strides[dst] = s[src] == 1 ? 0 : stride;
      stride *= s[src];
    }
    return strides;
  };
  const auto sa = batch_strides(as, m * k), sb = batch_strides(bs, k * n);
  std::vector<int64_t> index(batch_shape.size(), 0);
  for (int64_t i = 0; i < batches; ++i) {
    int64_t oa = 0, ob = 0;
    for (size_t d = 0; d < index.size(); ++d) {
      oa += index[d] * sa[d];
      ob += index[d] * sb[d];
    }
    gemm(a + oa, m, k, b + ob, n, n, out + i * m * n, n);
    // Odometer step: the last batch index increments first, matching the contiguous output order
    // i*m*n.
    for (size_t d = index.size(); d-- > 0;) {
      if (++index[d] < batch_shape[d]) break;
      index[d] = 0;
    }
  }
}

// Scratch must hold 2*count floats, scale and then shift, where count is the element count of the
// broadcast parameter shape p; parameter shapes are aligned right against x's.
void batch_norm_kernel(const float* x, const Shape& xs, const float* const params[4], const Shape* const shapes[4],
                       float epsilon, float* out, float* scratch) {
  // Parameters broadcast among themselves to p (within x's shape); scale and shift are
  // computed once on p, then applied to x.
  Shape p(xs.size(), 1);
  for (int i = 0; i < 4; ++i)
    for (size_t k = 0; k < shapes[i]->size(); ++k) {
      const size_t d = xs.size() - shapes[i]->size() + k;
      p[d] = std::max(p[d], (*shapes[i])[k]);
    }
  const int64_t count = element_count(p);
  float* scale = scratch;
  float* shift = scratch + count;
  const float eps[1] = {epsilon};
  const Shape one = {1};
  // shift briefly holds sqrt(variance + eps) before it is reused for the final shift.
  binary_kernel(OpKind::kAdd, params[1], *shapes[1], eps, one, shift, p);  // variance + eps
  ArrayMap(shift, count) = ArrayMap(shift, count).sqrt();
  binary_kernel(OpKind::kDivide, params[2], *shapes[2], shift, p, scale, p);  // gamma / sqrt
  binary_kernel(OpKind::kMultiply, params[0], *shapes[0], scale, p, shift, p);  // mean * scale
  binary_kernel(OpKind::kSubtract, params[3], *shapes[3], shift, p, shift, p);  // beta - mean * scale
  // These two steps give out = (x - mean) * gamma / sqrt(variance + eps) + beta, with scale and
  // shift broadcast over x.
  binary_kernel(OpKind::kMultiply, x, xs, scale, p, out, xs);
  binary_kernel(OpKind::kAdd, out, xs, shift, p, out, xs);
}

}  // namespace norva_ocr::apple::platform::detail
