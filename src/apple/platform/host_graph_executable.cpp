// Host graph: compiling a graph for fixed feeds and targets (constant folding, views, memory
// planning) and running the executable on caller memory.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

#if defined(NORVA_HOST_GRAPH_AVX2)
#include <cpuid.h>
#endif

#include "apple/platform/graph.hpp"
#include "apple/platform/host_graph_kernels.hpp"
#include "apple/platform/host_graph_run.hpp"

namespace norva_ocr::apple::platform {

using detail::Node;
using detail::OpKind;
using detail::Shape;

namespace detail {

namespace {

// Memory from std::aligned_alloc is returned with std::free, not delete[].
struct FreeDeleter {
  void operator()(float* p) const { std::free(p); }
};
using AlignedFloats = std::unique_ptr<float[], FreeDeleter>;

// aligned_alloc wants a size that is a multiple of the alignment, so the byte count is rounded up
// to 64. A request for 0 floats still gets 64 bytes, and 100 floats (400 bytes) become 448.
AlignedFloats allocate_floats(int64_t count) {
  const size_t bytes = (static_cast<size_t>(std::max<int64_t>(count, 1)) * sizeof(float) + 63) / 64 * 64;
  auto* p = static_cast<float*>(std::aligned_alloc(64, bytes));
  if (p == nullptr) throw std::runtime_error("graph: cannot allocate " + std::to_string(bytes) + " bytes");
  return AlignedFloats(p);
}

// Half-precision copies of constants, shared by every executable compiled over the same
// weights (one per batch size otherwise holds its own copy of the whole model).
std::shared_ptr<const std::vector<float>> shared_half_copy(const void* data, int64_t count) {
  // Keyed by source address and element count. The cache holds only weak references, so a copy is
  // freed once the last executable holding it is gone, and expired entries are swept on every
  // miss.
  static std::mutex mutex;
  static std::map<std::pair<const void*, int64_t>, std::weak_ptr<const std::vector<float>>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = cache.find({data, count}); it != cache.end())
    if (auto kept = it->second.lock()) return kept;
  for (auto it = cache.begin(); it != cache.end();) it = it->second.expired() ? cache.erase(it) : std::next(it);
  auto copy = std::make_shared<std::vector<float>>(static_cast<size_t>(count));
  if (count > 0) std::memcpy(copy->data(), data, static_cast<size_t>(count) * sizeof(float));
  round_to_half(copy->data(), count);
  cache[{data, count}] = copy;
  return copy;
}

// Working memory of runs. Every executable lays its values out in one arena, and arenas are
// lent per run from this process-wide pool: memory follows the largest run in flight, not the
// sum over executables (an engine compiles one per batch size and input width).
class ArenaPool {
 public:
  // Never destroyed: runs on threads that are never joined (the model services' workers) may
  // still be in flight while the process exits.
  static ArenaPool& instance() {
    static auto* pool = new ArenaPool;
    return *pool;
  }

  // Best fit among idle arenas: the smallest one that fits, or the largest one when none fits,
  // which is then regrown. With idle arenas of 100, 300 and 500 floats, a request for 250 takes
  // 300, and a request for 600 takes 500 and regrows it to 600. When every arena is busy, a new
  // empty one is added.
  float* acquire(int64_t floats, size_t& slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    int best = -1;
    for (size_t i = 0; i < arenas_.size(); ++i) {
      if (arenas_[i].busy) continue;
      const bool fits = arenas_[i].floats >= floats;
      const bool best_fits = best >= 0 && arenas_[best].floats >= floats;
      if (best < 0 || (fits && (!best_fits || arenas_[i].floats < arenas_[best].floats)) ||
          (!fits && !best_fits && arenas_[i].floats > arenas_[best].floats))
        best = static_cast<int>(i);
    }
    if (best < 0) {
      arenas_.push_back({});
      best = static_cast<int>(arenas_.size() - 1);
    }
    Arena& a = arenas_[best];
    if (a.floats < floats) {  // grows, never shrinks
      // The old block is freed before the new one is allocated, so growing never holds both at
      // once.
      a.data.reset();
      a.floats = 0;  // stays empty when the allocation below throws
      a.data = allocate_floats(floats);
      a.floats = floats;
    }
    // The arena stays busy until release, so no other run is lent the same memory.
    a.busy = true;
    slot = static_cast<size_t>(best);
    return a.data.get();
  }

  // Only clears the flag; the memory stays allocated for the next run.
  void release(size_t slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    arenas_[slot].busy = false;
  }

 private:
  struct Arena {
    AlignedFloats data;
    int64_t floats = 0;
    bool busy = false;
  };
  std::mutex mutex_;
  std::vector<Arena> arenas_;
};

// Holds one arena for one run and gives it back in its destructor, even when the run throws.
// Copying is deleted so a slot is never released twice.
class ArenaLease {
 public:
  // slot_ is declared before data_, so its default of 0 is in place before acquire writes the real
  // slot through the reference.
  explicit ArenaLease(int64_t floats) : data_(ArenaPool::instance().acquire(floats, slot_)) {}
  ~ArenaLease() { ArenaPool::instance().release(slot_); }
  ArenaLease(const ArenaLease&) = delete;
  ArenaLease& operator=(const ArenaLease&) = delete;
  float* data() const { return data_; }

 private:
  size_t slot_ = 0;
  float* data_;
};

// Arena offsets keep every value on its own 64-byte line.
int64_t aligned_floats(int64_t floats) { return (std::max<int64_t>(floats, 1) + 15) / 16 * 16; }

// Consulted only for float16 nodes. Every kind not listed, kCast and kMean among them, produces
// new values, and those are rounded after they are computed.
bool output_needs_rounding(OpKind op) {
  switch (op) {
    case OpKind::kMaximum: case OpKind::kMinimum: case OpKind::kRelu: case OpKind::kTranspose:
    case OpKind::kBroadcast: case OpKind::kConcat: case OpKind::kSlice: case OpKind::kMaxPool:
    case OpKind::kReduceMax: case OpKind::kArgmax: case OpKind::kReshape:
      return false;  // they only move or select values that are already half precision
    default:
      return true;
  }
}

// Working floats an operation needs beyond its output. kMean's figure of twice the input count
// covers the two halves that mean_kernel alternates between.
int64_t scratch_floats(const std::vector<Node>& nodes, const Node& n) {
  const auto shape_of = [&](size_t i) -> const Shape& { return nodes[n.inputs[i]].shape; };
  switch (n.op) {
    case OpKind::kConv: return conv2d_scratch(shape_of(0), shape_of(1), n.shape, n.conv);
    case OpKind::kConvTranspose: return conv_transpose2d_scratch(shape_of(0), shape_of(1), n.conv);
    case OpKind::kMean: return 2 * element_count(shape_of(0));
    case OpKind::kBatchNorm: return 2 * element_count(n.shape);
    default: return 0;
  }
}

}  // namespace

// Computes one node from its inputs' data into `out`.
void execute_node(const std::vector<Node>& nodes, const Node& n, const std::vector<const float*>& in,
                  float* out, float* scratch) {
  const auto shape_of = [&](size_t i) -> const Shape& { return nodes[n.inputs[i]].shape; };
  const int64_t count = element_count(n.shape);
  switch (n.op) {
    case OpKind::kPlaceholder:
    case OpKind::kConstant:
      // Placeholders and constants never become steps: compile binds them as feeds or folds them.
      throw std::logic_error("graph: sources are not executed");
    case OpKind::kScalar:
      out[0] = static_cast<float>(n.scalar);
      break;
    case OpKind::kCast:
    case OpKind::kReshape:
      // Copies the four-byte elements unchanged; a float16 cast is rounded at the end of the
      // function. The copy is skipped when output and input are the same memory.
      if (count > 0 && out != in[0]) std::memcpy(out, in[0], static_cast<size_t>(count) * sizeof(float));
      break;
    case OpKind::kAdd: case OpKind::kSubtract: case OpKind::kMultiply: case OpKind::kDivide:
    case OpKind::kPower: case OpKind::kMaximum: case OpKind::kMinimum:
      binary_kernel(n.op, in[0], shape_of(0), in[1], shape_of(1), out, n.shape);
      break;
    case OpKind::kErf: case OpKind::kSqrt: case OpKind::kRelu: case OpKind::kSigmoid:
      unary_kernel(n.op, in[0], out, count);
      break;
    case OpKind::kSoftmax: softmax_kernel(in[0], n.shape, n.axis, out); break;
    case OpKind::kMatmul: matmul_kernel(in[0], shape_of(0), in[1], shape_of(1), out, n.shape); break;
    case OpKind::kBatchNorm: {
      const float* params[4] = {in[1], in[2], in[3], in[4]};
      const Shape* shapes[4] = {&shape_of(1), &shape_of(2), &shape_of(3), &shape_of(4)};
      batch_norm_kernel(in[0], n.shape, params, shapes, n.epsilon, out, scratch);
      break;
    }
    case OpKind::kConv:
      conv2d_kernel(in[0], shape_of(0), in[1], shape_of(1), n.conv, out, n.shape, scratch);
      break;
    case OpKind::kConvTranspose:
      conv_transpose2d_kernel(in[0], shape_of(0), in[1], shape_of(1), n.conv, out, n.shape, scratch);
      break;
    case OpKind::kMaxPool: case OpKind::kAvgPool:
      pool2d_kernel(n.op == OpKind::kMaxPool, in[0], shape_of(0), n.pool, out, n.shape);
      break;
    case OpKind::kMean: mean_kernel(in[0], shape_of(0), n.ints, out, scratch); break;
    case OpKind::kReduceMax: case OpKind::kArgmax:
      reduce_max_kernel(in[0], shape_of(0), n.axis, n.op == OpKind::kArgmax, out);
      break;
    case OpKind::kTranspose: transpose_kernel(in[0], shape_of(0), n.ints, out); break;
    case OpKind::kBroadcast: broadcast_kernel(in[0], shape_of(0), out, n.shape); break;
    case OpKind::kConcat: {
      std::vector<Shape> shapes;
      for (size_t i = 0; i < n.inputs.size(); ++i) shapes.push_back(shape_of(i));
      concat_kernel(in, shapes, n.axis, out);
      break;
    }
    case OpKind::kSlice: slice_kernel(in[0], shape_of(0), n.axis, n.start, n.length, out); break;
  }
  // Every float16 result is rounded after its operation, so host arithmetic done in float sees the
  // values that half-precision storage would hold.
  if (n.dtype == DataType::kFloat16 && output_needs_rounding(n.op)) round_to_half(out, count);
}

struct ExecutableState {
  enum class Where { kFeed, kConstant, kArena };
  struct Value {
    Where where = Where::kArena;
    int32_t index = -1;           // feed index, or buffer index into buffer_offsets
    const float* data = nullptr;  // constants
  };

  std::shared_ptr<const GraphState> graph;
  std::vector<Value> values;  // by node id; only the needed ones are filled
  // Ids of the nodes computed at run time, in increasing id order.
  std::vector<int32_t> steps;
  // Placeholder ids in the order the feeds were bound, which matches the order of the run's feed
  // vector.
  std::vector<int32_t> feeds;
  // Target ids in result order.
  std::vector<int32_t> targets;
  // Keeps folded and copied constant data alive as long as this state lives.
  std::vector<std::shared_ptr<const std::vector<float>>> owned_constants;
  std::vector<int64_t> buffer_offsets;  // floats into the arena
  // Start of the scratch area. It is placed after every buffer and shared by all steps, since the
  // steps run one at a time.
  int64_t scratch_offset = 0;
  int64_t arena_floats = 0;

  // Resolves a node to its data for one run. Feeds point into the caller's memory, constants at
  // compile-time data, and everything else at its buffer in this run's arena.
  const float* read_pointer(int32_t id, const std::vector<HostTensorData>& fed, const float* arena) const {
    const Value& v = values[id];
    switch (v.where) {
      case Where::kFeed: return static_cast<const float*>(fed[v.index].data);
      case Where::kConstant: return v.data;
      case Where::kArena: return arena + buffer_offsets[v.index];
    }
    return nullptr;
  }
};

namespace {

// compile works in a fixed order. Feeds are bound first so that place can tell fed placeholders
// apart. Reachability and constness are marked next, needed nodes are placed in id order, and
// buffers are planned last, once every step and view is known.
class Compiler {
 public:
  // nodes_ binds to the graph's nodes before the pointer is moved into the state. The move keeps
  // the same object, so the reference stays valid.
  Compiler(std::shared_ptr<const GraphState> graph, ExecutableState& out)
      : nodes_(graph->nodes), state_(out) {
    state_.graph = std::move(graph);
    state_.values.resize(nodes_.size());
  }

  void compile(const std::vector<Feed>& feeds, const std::vector<Tensor>& targets) {
    bind_feeds(feeds);
    for (const Tensor& t : targets) {
      if (!t.valid() || t.id() >= static_cast<int32_t>(nodes_.size()))
        throw std::runtime_error("graph: compile target is not a tensor of this graph");
      state_.targets.push_back(t.id());
    }
    mark_needed();
    for (size_t id = 0; id < nodes_.size(); ++id)
      if (needed_[id]) place(static_cast<int32_t>(id));
    plan_buffers();
  }

 private:
  void bind_feeds(const std::vector<Feed>& feeds) {
    for (const Feed& f : feeds) {
      if (!f.placeholder.valid() || f.placeholder.id() >= static_cast<int32_t>(nodes_.size()) ||
          nodes_[f.placeholder.id()].op != OpKind::kPlaceholder)
        throw std::runtime_error("graph: a feed is not a placeholder of this graph");
      const Node& p = nodes_[f.placeholder.id()];
      // A feed's shape must equal the placeholder's shape exactly; there is no broadcasting or
      // reshaping here.
      if (f.shape != p.shape)
        throw std::runtime_error("graph: feed '" + p.name + "' shaped " + shape_text(f.shape) +
                                 " for a placeholder of " + shape_text(p.shape));
      auto& v = state_.values[f.placeholder.id()];
      v.where = ExecutableState::Where::kFeed;
      v.index = static_cast<int32_t>(state_.feeds.size());
      state_.feeds.push_back(f.placeholder.id());
    }
  }

  // Needed nodes are found by a walk from the targets over their inputs. A node is constant when
  // it is not a placeholder and all its inputs are constant, so a node with no inputs counts as
  // constant. The single forward pass relies on inputs having lower ids than their users.
  void mark_needed() {
    needed_.assign(nodes_.size(), false);
    constant_.assign(nodes_.size(), false);
    std::vector<int32_t> stack(state_.targets.begin(), state_.targets.end());
    while (!stack.empty()) {
      const int32_t id = stack.back();
      stack.pop_back();
      if (needed_[id]) continue;
      needed_[id] = true;
      for (int32_t in : nodes_[id].inputs) stack.push_back(in);
    }
    for (size_t id = 0; id < nodes_.size(); ++id) {
      const Node& n = nodes_[id];
      if (n.op == OpKind::kPlaceholder) continue;
      bool c = true;
      for (int32_t in : n.inputs) c = c && constant_[in];
      constant_[id] = c;
    }
  }

  // A needed node goes one of four ways: a placeholder must be fed, a constant node is folded now,
  // a reshape becomes a view of its root, and anything else becomes a step.
  void place(int32_t id) {
    const Node& n = nodes_[id];
    auto& v = state_.values[id];
    if (n.op == OpKind::kPlaceholder) {
      if (v.where != ExecutableState::Where::kFeed)
        throw std::runtime_error("graph: placeholder '" + n.name + "' is needed but not fed");
      return;
    }
    if (constant_[id]) return fold(id);
    if (n.op == OpKind::kReshape) {
      // Taking the input's root makes chains of reshapes map straight to the node that owns the
      // memory. The copied record is corrected in plan_buffers when that node lives in the arena.
      alias_[id] = root(n.inputs[0]);
      v = state_.values[n.inputs[0]];
      return;
    }
    state_.steps.push_back(id);
  }

  int32_t root(int32_t id) const {
    auto it = alias_.find(id);
    return it == alias_.end() ? id : it->second;
  }

  // Constants are computed once here; the executable only reads them.
  void fold(int32_t id) {
    const Node& n = nodes_[id];
    auto& v = state_.values[id];
    v.where = ExecutableState::Where::kConstant;
    const int64_t count = element_count(n.shape);
    // Constant data aligned for float is read where it lies; unaligned data falls through and is
    // copied.
    if (n.op == OpKind::kConstant && reinterpret_cast<uintptr_t>(n.data) % alignof(float) == 0) {
      v.data = static_cast<const float*>(n.data);
      return;
    }
    if (n.op == OpKind::kReshape) {
      v.data = state_.values[n.inputs[0]].data;
      return;
    }
    // A float16 cast of a raw constant shares one rounded copy with every other executable over
    // the same data.
    if (n.op == OpKind::kCast && n.dtype == DataType::kFloat16 && nodes_[n.inputs[0]].op == OpKind::kConstant) {
      auto copy = shared_half_copy(nodes_[n.inputs[0]].data, count);
      v.data = copy->data();
      state_.owned_constants.push_back(std::move(copy));
      return;
    }
    // At least one float is allocated, so data() points at storage even for an empty shape.
    auto data = std::make_shared<std::vector<float>>(static_cast<size_t>(std::max<int64_t>(count, 1)));
    if (n.op == OpKind::kConstant) {
      if (count > 0) std::memcpy(data->data(), n.data, static_cast<size_t>(count) * sizeof(float));
    } else {
      std::vector<const float*> in;
      for (int32_t i : n.inputs) in.push_back(state_.values[i].data);
      std::vector<float> scratch(static_cast<size_t>(scratch_floats(nodes_, n)));
      // Any other constant node is computed once, here, by the same kernels the runs use; its
      // inputs were folded earlier because their ids are lower.
      execute_node(nodes_, n, in, data->data(), scratch.data());
    }
    v.data = data->data();
    state_.owned_constants.push_back(std::move(data));
  }

  // Greedy reuse: a buffer is free again once the last step reading it (directly or through
  // a view) has run; targets stay until the end.
  void plan_buffers() {
    const int32_t kForever = std::numeric_limits<int32_t>::max();
    std::map<int32_t, int32_t> last_use;
    // Last use is counted per root, so readers of a view keep the base buffer alive.
    for (size_t s = 0; s < state_.steps.size(); ++s)
      for (int32_t in : nodes_[state_.steps[s]].inputs) {
        int32_t& l = last_use[root(in)];
        l = std::max(l, static_cast<int32_t>(s));
      }
    for (int32_t t : state_.targets) last_use[root(t)] = kForever;

    std::vector<int64_t> capacity;
    std::vector<std::pair<int32_t, int32_t>> busy;  // (last use, buffer)
    std::vector<int32_t> free_list;
    int64_t scratch = 0;
    for (size_t s = 0; s < state_.steps.size(); ++s) {
      // A buffer becomes free only when its last use lies before step s, so a step's inputs are
      // never handed out as its own output. Example: A is made at step 0 and read last at step 1,
      // so it is free at step 2, where C can reuse it.
      for (auto it = busy.begin(); it != busy.end();) {
        if (it->first < static_cast<int32_t>(s)) {
          free_list.push_back(it->second);
          it = busy.erase(it);
        } else {
          ++it;
        }
      }
      const int32_t id = state_.steps[s];
      const int64_t need = element_count(nodes_[id].shape);
      scratch = std::max(scratch, scratch_floats(nodes_, nodes_[id]));
      const int32_t buffer = take_buffer(free_list, capacity, need);
      state_.values[id].where = ExecutableState::Where::kArena;
      state_.values[id].index = buffer;
      auto it = last_use.find(id);
      // A node that nothing reads and that is not a target stays busy only for its own step.
      busy.emplace_back(it == last_use.end() ? static_cast<int32_t>(s) : it->second, buffer);
    }
    // Views of a computed node share its buffer.
    for (auto [view, base] : alias_)
      if (state_.values[base].where == ExecutableState::Where::kArena) state_.values[view] = state_.values[base];
    // Buffers are laid out back to back, each rounded to whole 64-byte lines. One scratch area,
    // sized for the largest need, follows them all.
    int64_t offset = 0;
    for (int64_t c : capacity) {
      state_.buffer_offsets.push_back(offset);
      offset += aligned_floats(c);
    }
    state_.scratch_offset = offset;
    state_.arena_floats = offset + aligned_floats(scratch);
  }

  // Uses the same best fit as the arena pool. With free capacities 10 and 40, a need of 30 takes
  // 40, and a need of 50 takes 40 and grows it to 50. With no free buffer, a new one of exactly
  // the need is added.
  static int32_t take_buffer(std::vector<int32_t>& free_list, std::vector<int64_t>& capacity, int64_t need) {
    int best = -1;
    for (size_t i = 0; i < free_list.size(); ++i) {
      const int64_t c = capacity[free_list[i]];
      const int64_t b = best < 0 ? -1 : capacity[free_list[best]];
      const bool fits = c >= need, best_fits = b >= need;
      if (best < 0 || (fits && (!best_fits || c < b)) || (!fits && !best_fits && c > b)) best = static_cast<int>(i);
    }
    if (best < 0) {
      capacity.push_back(need);
      return static_cast<int32_t>(capacity.size() - 1);
    }
    const int32_t buffer = free_list[best];
    free_list.erase(free_list.begin() + best);
    capacity[buffer] = std::max(capacity[buffer], need);
    return buffer;
  }

  const std::vector<Node>& nodes_;
  ExecutableState& state_;
  std::vector<bool> needed_, constant_;
  std::map<int32_t, int32_t> alias_;  // view -> the node whose memory it shows
};

bool check_binding(const char* what, size_t i, const HostTensorData& d, const Shape& shape, DataType dtype,
                   std::string& error) {
  const std::string which = std::string(what) + " " + std::to_string(i);
  if (d.data == nullptr) {
    error = which + " has no memory";
    return false;
  }
  if (d.shape != shape) {
    error = which + " shaped " + shape_text(d.shape) + ", compiled for " + shape_text(shape);
    return false;
  }
  if (d.dtype != dtype) {
    error = which + " is " + data_type_name(d.dtype) + ", compiled for " + data_type_name(dtype);
    return false;
  }
  // The size check counts four bytes per element, whatever the dtype.
  const size_t need = static_cast<size_t>(element_count(shape)) * sizeof(float);
  if (d.bytes < need) {
    error = which + " holds " + std::to_string(d.bytes) + " bytes, needs " + std::to_string(need);
    return false;
  }
  return true;
}

#if defined(NORVA_HOST_GRAPH_AVX2)
// Asked of cpuid itself: __builtin_cpu_supports reads the compiler runtime's CPU model, which a
// module linked with a static C++ runtime (the portable wheel) cannot reach.
bool cpu_has_avx2_fma() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // CPUID leaf 1 reports FMA in ECX bit 12, OSXSAVE in bit 27 and AVX in bit 28.
  const bool fma = c & (1u << 12), osxsave = c & (1u << 27), avx = c & (1u << 28);
  if (!fma || !osxsave || !avx) return false;
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 6u) != 6u) return false;  // the OS saves XMM and YMM state
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  // CPUID leaf 7, subleaf 0, reports AVX2 in EBX bit 5.
  return b & (1u << 5);
}
#endif

}  // namespace
}  // namespace detail

Executable Graph::compile(const std::vector<Feed>& feeds, const std::vector<Tensor>& targets,
                           const GraphDevice*) const {
#if defined(NORVA_HOST_GRAPH_AVX2)
  // The kernels were built for AVX2/FMA/F16C (every AVX2 processor has F16C); refuse here
  // rather than fault on the first run.
  static const bool cpu_fits = detail::cpu_has_avx2_fma();
  // cpu_fits is computed once per process; every compile after that only reads it.
  if (!cpu_fits) throw std::runtime_error("graph: this build's host graph needs a CPU with AVX2, FMA and F16C");
#endif
  auto state = std::make_shared<detail::ExecutableState>();
  // A copy of the graph as it stands: the graph may grow afterwards while runs of this
  // executable are in flight on a queue's worker, as a device executable is fixed once made.
  detail::Compiler(std::make_shared<const detail::GraphState>(*state_), *state).compile(feeds, targets);
  return Executable(std::move(state));
}

// An empty executable reports no targets.
size_t Executable::target_count() const { return state_ ? state_->targets.size() : 0; }

// at() makes an out-of-range target index throw std::out_of_range.
const std::vector<int64_t>& Executable::target_shape(size_t i) const {
  return state_->graph->nodes.at(state_->targets.at(i)).shape;
}

DataType Executable::target_dtype(size_t i) const {
  return state_->graph->nodes.at(state_->targets.at(i)).dtype;
}

namespace detail {

struct ExecutableAccess {
  static const ExecutableState* state(const Executable& e) { return e.state_.get(); }
};

namespace {

// Input pointers are resolved again for each run, because arena and feed addresses change from run
// to run. Each target is then copied out. A target that is a feed or constant is copied from that
// memory, and the copy is skipped when the result is bound to the very memory the value already
// lies in.
void compute(const ExecutableState& state, const std::vector<HostTensorData>& feeds,
             const std::vector<HostTensorData>& results, float* base) {
  const auto& nodes = state.graph->nodes;
  std::vector<const float*> in;
  for (int32_t id : state.steps) {
    const Node& n = nodes[id];
    in.clear();
    for (int32_t i : n.inputs) in.push_back(state.read_pointer(i, feeds, base));
    float* out = base + state.buffer_offsets[state.values[id].index];
    execute_node(nodes, n, in, out, base + state.scratch_offset);
  }
  for (size_t i = 0; i < results.size(); ++i) {
    const int32_t id = state.targets[i];
    const size_t bytes = static_cast<size_t>(element_count(nodes[id].shape)) * sizeof(float);
    const float* src = state.read_pointer(id, feeds, base);
    if (bytes > 0 && src != results[i].data) std::memmove(results[i].data, src, bytes);
  }
}

}  // namespace

// Counts are compared first, then each feed and each result in order. The first mismatch sets
// error and stops the check.
bool check_bindings(const Executable& executable, const std::vector<HostTensorData>& feeds,
                    const std::vector<HostTensorData>& results, std::string& error) {
  const ExecutableState* state = ExecutableAccess::state(executable);
  if (state == nullptr) {
    error = "graph: executable is empty";
    return false;
  }
  const auto& nodes = state->graph->nodes;
  if (feeds.size() != state->feeds.size() || results.size() != state->targets.size()) {
    error = "graph: " + std::to_string(feeds.size()) + " feeds and " + std::to_string(results.size()) +
            " results bound, compiled for " + std::to_string(state->feeds.size()) + " and " +
            std::to_string(state->targets.size());
    return false;
  }
  for (size_t i = 0; i < feeds.size(); ++i) {
    const Node& p = nodes[state->feeds[i]];
    if (!check_binding("feed", i, feeds[i], p.shape, p.dtype, error)) return false;
  }
  for (size_t i = 0; i < results.size(); ++i) {
    const Node& t = nodes[state->targets[i]];
    if (!check_binding("result", i, results[i], t.shape, t.dtype, error)) return false;
  }
  return true;
}

bool run_on_host(const Executable& executable, const std::vector<HostTensorData>& feeds,
                 const std::vector<HostTensorData>& results, std::string& error) {
  if (!check_bindings(executable, feeds, results, error)) return false;
  const ExecutableState& state = *ExecutableAccess::state(executable);
  // Nothing may escape a run (it executes on a queue's worker thread): an arena that cannot
  // be allocated is a failed run.
  try {
    // The lease returns the arena when this scope ends, whether compute finishes or throws.
    const ArenaLease arena(state.arena_floats);
    compute(state, feeds, results, arena.data());
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  return true;
}

}  // namespace detail

}  // namespace norva_ocr::apple::platform
