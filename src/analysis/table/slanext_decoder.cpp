/*
 * Runs the table model's structure decoder on the CPU. Each region's encoder features are
 * projected once. Each step then attends over the T positions with the GRU state, advances the GRU
 * on the context and the previous class, and reads a structure class and a cell location from the
 * new state. Decoding stops at the dictionary's last class, after too long a run of one class, or
 * at kSlanextMaxSteps; the recorded scores are then softmaxed and passed to decode_structure. All
 * scratch lives in a per-thread workspace that prepare() resets for each region.
 */
#include "analysis/table/slanext_decoder.hpp"
#include "io/regular_file.hpp"
#include "norva_ocr/log.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>

namespace norva_ocr::table {

namespace {

// Four float lanes through the compiler's vector extension: the hot loops below are written
// on it directly instead of hoping the auto-vectoriser takes them (it leaves the tanh loop and
// the row updates scalar at -O2).
using V4 = float __attribute__((vector_size(16)));
using V4i = int32_t __attribute__((vector_size(16)));

V4 load4(const float* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void store4(float* p, V4 v) { std::memcpy(p, &v, sizeof v); }
V4 splat(float x) { return V4{x, x, x, x}; }
float sum4(V4 v) { return (v[0] + v[2]) + (v[1] + v[3]); }

// Computes e^x as 2^n · e^t. Adding and subtracting 1.5·2^23 rounds y = x·log2(e) to the integer
// n, the remainder t goes through the polynomial, and 2^n is built by writing n + 127 into the
// float's exponent bits. Example: x = 1 gives y ≈ 1.4427, n = 1, t ≈ 0.307, e^t ≈ 1.359, result ≈
// 2.718. The ±87 clamp keeps n within −126..126, a normal exponent.
V4 fast_exp4(V4 x) {
  const V4 round = splat(12582912.0f);  // 1.5 * 2^23: adding it rounds to an integer
  x = x < splat(-87.0f) ? splat(-87.0f) : x;
  x = x > splat(87.0f) ? splat(87.0f) : x;
  const V4 y = x * 1.44269504f;  // log2(e)
  const V4 shifted = y + round;
  const V4 n = shifted - round;
  const V4 t = (y - n) * 0.693147181f;  // e^t = 2^(y - n), |t| <= ln(2) / 2
  // Taylor series of e^t to degree 7: relative error below 1e-8 for |t| <= 0.35.
  V4 p = splat(1.0f / 5040.0f);
  p = p * t + 1.0f / 720.0f;
  p = p * t + 1.0f / 120.0f;
  p = p * t + 1.0f / 24.0f;
  p = p * t + 1.0f / 6.0f;
  p = p * t + 0.5f;
  p = p * t + 1.0f;
  p = p * t + 1.0f;
  // Both operands share one float exponent, so their bit patterns differ by exactly n.
  const V4i exponent = std::bit_cast<V4i>(shifted) - std::bit_cast<V4i>(round);
  return p * std::bit_cast<V4>((exponent + 127) << 23);
}

V4 fast_tanh4(V4 x) {
  // Beyond 9, tanh is 1 to float precision.
  x = x < splat(-9.0f) ? splat(-9.0f) : x;
  x = x > splat(9.0f) ? splat(9.0f) : x;
  const V4 e = fast_exp4(x + x);
  // tanh(x) = (e^(2x) − 1) / (e^(2x) + 1).
  return (e - 1.0f) / (e + 1.0f);
}

}  // namespace

namespace detail {

float fast_exp(float x) { return fast_exp4(splat(x))[0]; }
float fast_tanh(float x) { return fast_tanh4(splat(x))[0]; }

}  // namespace detail

namespace {

constexpr size_t T = kSlanextPositions;
constexpr size_t D = kSlanextChannels;
constexpr size_t N = kSlanextHidden;
constexpr size_t K = kSlanextClasses;
constexpr size_t L = kSlanextLocations;
// attend() steps by four with no scalar tail, so a width that is not a multiple of 4 would read
// past the buffers.
static_assert(N % 4 == 0 && D % 4 == 0, "the attention runs on whole four-lane vectors");
constexpr size_t kGruInputs = D + K;
// At most this many equal classes in a row are recorded; the next one ends decoding.
constexpr int kMaxRepeats = 95;

static_assert(std::endian::native == std::endian::little,
              "the decoder weight file is read as native little-endian float32");

// y = b + x W for an input-major W (rows of `outputs` values); written as row updates so the
// inner loop runs over contiguous memory.
void linear(const float* x, size_t inputs, const float* W, const float* b, size_t outputs,
            float* y) {
  // Starts from the bias, or from zero when b is null, as for the bias-free i2h projection.
  for (size_t o = 0; o < outputs; ++o) y[o] = b != nullptr ? b[o] : 0.0f;
  // Rounds outputs down to a multiple of 4: K = 50 runs 48 lanes vectorised and 2 scalar.
  const size_t vec_end = outputs & ~size_t{3};
  for (size_t i = 0; i < inputs; ++i) {
    const float xi = x[i];
    const float* row = W + i * outputs;
    for (size_t o = 0; o < vec_end; o += 4) store4(y + o, load4(y + o) + xi * load4(row + o));
    for (size_t o = vec_end; o < outputs; ++o) y[o] += xi * row[o];
  }
}

// Two vector partial sums; the sum order differs from a plain loop only in the last bits.
float dot(const float* a, const float* b, size_t n) {
  V4 acc0 = splat(0.0f), acc1 = splat(0.0f);
  // Consumes eight values per iteration; for D = 96 and N = 256 the scalar tail never runs.
  const size_t vec_end = n & ~size_t{7};
  for (size_t i = 0; i < vec_end; i += 8) {
    acc0 += load4(a + i) * load4(b + i);
    acc1 += load4(a + i + 4) * load4(b + i + 4);
  }
  float s = sum4(acc0 + acc1);
  for (size_t i = vec_end; i < n; ++i) s += a[i] * b[i];
  return s;
}

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// exp(v - max) / sum, with NaN ignored when finding the maximum.
void softmax(const float* v, size_t n, float* out) {
  float m = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < n; ++i)
    if (v[i] > m) m = v[i];
  float z = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    out[i] = std::exp(v[i] - m);
    z += out[i];
  }
  // The maximum's own term is exp(0) = 1, so z is at least 1 for finite input.
  for (size_t i = 0; i < n; ++i) out[i] /= z;
}

void prepare(SlanextDecodeWorkspace& ws) {
  ws.projected.resize(T * N);
  // Only the hidden state must start at zero; every other buffer is fully written before it is
  // read.
  ws.hidden.assign(N, 0.0f);
  ws.hidden_proj.resize(N);
  ws.attention.resize(T);
  ws.context.resize(D);
  ws.gates_input.resize(3 * N);
  ws.gates_hidden.resize(3 * N);
  ws.struct_hidden.resize(N);
  ws.class_scores.resize(K);
  ws.loc_hidden.resize(N);
  ws.loc_values.resize(L);
  ws.step_scores.clear();
  // Reserved for the step cap so push_back never reallocates mid-region.
  ws.step_scores.reserve(kSlanextMaxSteps * K);
  ws.step_locations.clear();
  ws.step_locations.reserve(kSlanextMaxSteps * L);
}

// Attention over the encoder positions, conditioned on the hidden state -> context (D).
void attend(const float* features, const SlanextDecoderWeights& w, SlanextDecodeWorkspace& ws) {
  // The query is hidden·h2h_w + h2h_b; it is added to each position's precomputed projection.
  linear(ws.hidden.data(), N, w.h2h_w.data(), w.h2h_b.data(), N, ws.hidden_proj.data());
  const float* q = ws.hidden_proj.data();
  for (size_t t = 0; t < T; ++t) {
    const float* p = ws.projected.data() + t * N;
    V4 acc = splat(0.0f);
    for (size_t j = 0; j < N; j += 4)
      acc += load4(w.score_w.data() + j) * fast_tanh4(load4(p + j) + load4(q + j));
    ws.attention[t] = sum4(acc);
  }
  // Normalises in place; this works because softmax finishes its maximum pass before writing.
  softmax(ws.attention.data(), T, ws.attention.data());
  float* g = ws.context.data();
  for (size_t c = 0; c < D; ++c) g[c] = 0.0f;
  for (size_t t = 0; t < T; ++t) {
    const float u = ws.attention[t];
    const float* f = features + t * D;
    // The context is the attention-weighted sum of the feature rows.
    for (size_t c = 0; c < D; c += 4) store4(g + c, load4(g + c) + load4(f + c) * u);
  }
}

// One GRU step on input [context, one-hot(previous class)].
void gru_step(const SlanextDecoderWeights& w, size_t previous, SlanextDecodeWorkspace& ws) {
  float* xi = ws.gates_input.data();
  float* xh = ws.gates_hidden.data();
  float* h = ws.hidden.data();
  for (size_t r = 0; r < 3 * N; ++r) {
    const float* row = w.gru_w_ih.data() + r * kGruInputs;
    // A one-hot input times the matrix is just column D + previous, so that one value replaces K
    // multiplications.
    xi[r] = w.gru_b_ih[r] + row[D + previous] + dot(row, ws.context.data(), D);
    xh[r] = w.gru_b_hh[r] + dot(w.gru_w_hh.data() + r * N, h, N);
  }
  for (size_t j = 0; j < N; ++j) {
    const float reset = sigmoid(xi[j] + xh[j]);
    const float update = sigmoid(xi[N + j] + xh[N + j]);
    // The reset gate scales only the hidden half of the candidate.
    const float candidate = std::tanh(xi[2 * N + j] + reset * xh[2 * N + j]);
    // Equals (1 − update)·candidate + update·h with one multiply.
    h[j] = candidate + update * (h[j] - candidate);
  }
}

void record_location(const SlanextDecoderWeights& w, SlanextDecodeWorkspace& ws) {
  linear(ws.hidden.data(), N, w.loc_fc1_w.data(), w.loc_fc1_b.data(), N, ws.loc_hidden.data());
  linear(ws.loc_hidden.data(), N, w.loc_fc2_w.data(), w.loc_fc2_b.data(), L, ws.loc_values.data());
  // Each location value is squashed into 0..1 and appended in step order, next to that step's
  // scores.
  for (size_t i = 0; i < L; ++i) ws.step_locations.push_back(sigmoid(ws.loc_values[i]));
}

}  // namespace

bool read_f32_array(std::istream& in, std::vector<float>& array, size_t n) {
  array.resize(n);
  in.read(reinterpret_cast<char*>(array.data()), static_cast<std::streamsize>(n * sizeof(float)));
  return in.good();
}

bool SlanextDecoderWeights::load(const std::string& path) {
  const std::string problem = io::regular_file_problem(path);
  std::ifstream in;
  // Opens only when no problem was found; otherwise the stream stays closed and the problem is
  // logged as the reason.
  if (problem.empty()) in.open(path, std::ios::binary);
  if (!in.is_open()) {
    log::log_msg(log::kError, "table: cannot open decoder blob", "path", path, "reason",
                 problem.empty() ? std::string("cannot be opened") : problem);
    return false;
  }
  // File order of the arrays. Their counts add up to 547,386 floats, which is kSlanextDecoderBytes
  // / 4.
  const std::pair<std::vector<float>*, size_t> arrays[] = {
      {&i2h_w, D * N},        {&h2h_w, N * N},         {&h2h_b, N},
      {&score_w, N},          {&struct_fc1_w, N * N},  {&struct_fc1_b, N},
      {&struct_fc2_w, N * K}, {&struct_fc2_b, K},      {&loc_fc1_w, N * N},
      {&loc_fc1_b, N},        {&loc_fc2_w, N * L},     {&loc_fc2_b, L},
      {&gru_w_ih, 3 * N * kGruInputs}, {&gru_w_hh, 3 * N * N}, {&gru_b_ih, 3 * N},
      {&gru_b_hh, 3 * N}};
  for (const auto& [array, count] : arrays) {
    if (!read_f32_array(in, *array, count)) {
      log::log_msg(log::kError, "table: decoder blob truncated", "path", path);
      return false;
    }
  }
  // Any byte after the last array rejects the file, so a blob whose layout differs is caught
  // unless it is exactly the same size.
  if (in.peek() != std::ifstream::traits_type::eof()) {
    log::log_msg(log::kError, "table: decoder blob has trailing bytes (wrong file?)", "path", path);
    return false;
  }
  return true;
}

StructureResult slanext_host_decode(const float* features, const SlanextDecoderWeights& w,
                                    const CharDict& dict, int crop_width, int crop_height) {
  // One workspace per thread, reused by later calls on that thread.
  thread_local SlanextDecodeWorkspace ws;
  prepare(ws);
  // Features do not change between steps, so their i2h projection is done once per region.
  for (size_t t = 0; t < T; ++t)
    linear(features + t * D, D, w.i2h_w.data(), nullptr, N, ws.projected.data() + t * N);

  // The dictionary's last entry ends the sequence; it is never recorded.
  const size_t end_class = dict.size() - 1;
  size_t previous = 0;  // "sos"
  size_t last = SIZE_MAX;
  int run = 0;
  size_t steps = 0;
  while (steps < kSlanextMaxSteps) {
    attend(features, w, ws);
    gru_step(w, previous, ws);
    linear(ws.hidden.data(), N, w.struct_fc1_w.data(), w.struct_fc1_b.data(), N,
           ws.struct_hidden.data());
    linear(ws.struct_hidden.data(), N, w.struct_fc2_w.data(), w.struct_fc2_b.data(), K,
           ws.class_scores.data());
    const size_t cls = detail::top_class(ws.class_scores.data(), K);
    if (cls == end_class) break;
    // run counts consecutive recorded steps of one class. After 95 in a row, a 96th equal class
    // stops decoding before it is recorded.
    if (cls == last) {
      if (run >= kMaxRepeats) break;
      ++run;
    } else {
      run = 1;
      last = cls;
    }
    previous = cls;
    ws.step_scores.insert(ws.step_scores.end(), ws.class_scores.begin(), ws.class_scores.end());
    record_location(w, ws);
    ++steps;
  }

  // steps may be zero, in which case decode_structure receives no steps.
  ws.step_probs.resize(steps * K);
  for (size_t s = 0; s < steps; ++s)
    softmax(ws.step_scores.data() + s * K, K, ws.step_probs.data() + s * K);
  // Locations come out relative to the 488 × 488 encoder input and are scaled to the crop size.
  return decode_structure(ws.step_probs.data(), ws.step_locations.data(), steps, K, dict,
                          kSlanextInputSide, kSlanextInputSide, crop_width, crop_height);
}

}  // namespace norva_ocr::table
