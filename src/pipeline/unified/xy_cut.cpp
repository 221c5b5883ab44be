#include "pipeline/unified/xy_cut.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory_resource>
#include <span>

namespace norva_ocr::layout {
namespace {

// Bin size and bin count for a largest coordinate m (64-bit: m near the int32 limit
// would overflow the rounding).
struct ProfileShape {
  int64_t bin_size = 1;
  int64_t bins = 0;
};

ProfileShape profile_shape(int64_t m) {
  if (m <= 0) return {};
  if (m <= kMaxProfileBins) return {1, m};
  const int64_t s = (m + kMaxProfileBins - 1) >> 12;
  return {s, (m + s - 1) / s};
}

// Negative coordinates count as 0 everywhere: in the profile and when a box is put in a
// strip or band, so a box reaching off the page still lands in the first one.
int64_t clamp0(int v) { return std::max(v, 0); }

// Fills profile[0, bins) with the count of boxes per bin. Each extent marks its start and
// end in a difference array (one extra slot) that a running sum turns into counts, so the
// cost does not grow with box widths.
template <class Boxes, class BoxOf>
void fill_profile(const Boxes& boxes, BoxOf box_of, int axis, int64_t m, const ProfileShape& shape,
                  std::span<int> profile) {
  std::fill(profile.begin(), profile.begin() + static_cast<std::ptrdiff_t>(shape.bins + 1), 0);
  for (const auto& entry : boxes) {
    const BBox& b = box_of(entry);
    const int64_t lo = clamp0(b[axis]), hi = std::min<int64_t>(b[axis + 2], m);
    if (lo >= hi) continue;
    const int64_t lo_bin = lo / shape.bin_size, hi_bin = (hi + shape.bin_size - 1) / shape.bin_size;
    if (lo_bin >= hi_bin) continue;
    ++profile[static_cast<size_t>(lo_bin)];
    --profile[static_cast<size_t>(hi_bin)];
  }
  int running = 0;
  for (int64_t i = 0; i < shape.bins; ++i) {
    running += profile[static_cast<size_t>(i)];
    profile[static_cast<size_t>(i)] = running;
  }
}

// Calls emit(start, end) for each run of bins above min_value.
template <class Emit>
void for_each_interval(std::span<const int> profile, int min_value, int min_gap, Emit emit) {
  int64_t start = -1, last = -1;
  for (size_t i = 0; i < profile.size(); ++i) {
    if (profile[i] <= min_value) continue;
    const int64_t idx = static_cast<int64_t>(i);
    if (start < 0) {
      start = idx;
    } else if (idx - last > min_gap) {
      emit(start, last + 1);
      start = idx;
    }
    last = idx;
  }
  if (start >= 0) emit(start, last + 1);
}

struct Entry {
  BBox box;
  int index;
};

using EntrySpan = std::span<Entry>;
using PixelInterval = std::pair<int64_t, int64_t>;

// Stable merge sort over caller scratch, so the cut needs no allocation beyond its arena.
template <class Less>
void stable_sort_entries(EntrySpan a, EntrySpan scratch, Less less) {
  if (a.size() <= 16) {
    for (size_t i = 1; i < a.size(); ++i) {
      Entry e = a[i];
      size_t j = i;
      for (; j > 0 && less(e, a[j - 1]); --j) a[j] = a[j - 1];
      a[j] = e;
    }
    return;
  }
  const size_t mid = a.size() / 2;
  stable_sort_entries(a.first(mid), scratch.first(mid), less);
  stable_sort_entries(a.subspan(mid), scratch.subspan(mid), less);
  std::merge(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(mid), a.begin() + static_cast<std::ptrdiff_t>(mid),
             a.end(), scratch.begin(), less);
  std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(a.size()), a.begin());
}

class XyCutter {
 public:
  XyCutter(std::pmr::memory_resource* arena, size_t count, int max_coord, int min_gap, std::vector<int>& out)
      : arena_(arena),
        scratch_(count, arena),
        profile_(static_cast<size_t>(std::clamp(max_coord, 0, kMaxProfileBins)) + 1, 0, arena),
        min_gap_(min_gap),
        out_(out) {}

  void cut(EntrySpan entries, int depth) {
    if (entries.empty()) return;
    if (entries.size() == 1 || depth >= kMaxCutDepth) return append(entries);

    stable_sort_entries(entries, scratch_span(entries.size()), [](const Entry& a, const Entry& b) {
      return a.box[0] < b.box[0];
    });
    std::pmr::vector<PixelInterval> strips(arena_);
    project_and_split(entries, 0, 1, strips);
    if (strips.empty()) return append(entries);

    // Entries are in min-x order, so each strip is a contiguous run.
    size_t cursor = 0;
    for (const auto& [xs, xe] : strips) {
      EntrySpan chunk = take_run(entries, cursor, 0, xs, xe);
      if (chunk.empty()) continue;
      cut_strip(chunk, depth);
    }
  }

 private:
  void cut_strip(EntrySpan chunk, int depth) {
    // One box spans at most one band: no profile needed.
    if (chunk.size() == 1) return append(chunk);
    stable_sort_entries(chunk, scratch_span(chunk.size()), [](const Entry& a, const Entry& b) {
      return a.box[1] < b.box[1];
    });
    std::pmr::vector<PixelInterval> bands(arena_);
    project_and_split(chunk, 1, min_gap_, bands);
    if (bands.size() <= 1) return append(chunk);
    // Consecutive bands that stand in the same columns are cut as one, so that each column
    // is read through before the next: a block spanning the columns (a title, a figure)
    // parts them, a gap that happens to run across both columns (headings on one row) does
    // not. Bands join while each has the same number of strips, at least two, as the bands
    // taken together. A band that lies within one column of the group (a heading between
    // two paragraphs, with a gap beside it in the other column) joins when the band under
    // it does; at the foot of the columns it may be the page's foot, and stays apart.
    struct Run {
      size_t begin, end, strips;
    };
    std::pmr::vector<Run> runs(arena_);
    size_t cursor = 0;
    for (const auto& [ys, ye] : bands) {
      const size_t band_begin = cursor;
      const EntrySpan band = take_run(chunk, cursor, 1, ys, ye);
      if (!band.empty()) runs.push_back({band_begin, cursor, strip_count(band)});
    }
    if (runs.empty()) return append(chunk);
    size_t group_begin = runs.front().begin, group_strips = runs.front().strips;
    for (size_t k = 1; k < runs.size(); ++k) {
      const Run& r = runs[k];
      const EntrySpan group = chunk.subspan(group_begin, r.begin - group_begin);
      bool joins = group_strips >= 2 && r.strips == group_strips &&
                   same_columns(group, chunk.subspan(r.begin, r.end - r.begin), group_strips);
      if (!joins && group_strips >= 2 && r.strips < group_strips && k + 1 < runs.size()) {
        const EntrySpan with_band = chunk.subspan(group_begin, r.end - group_begin);
        const Run& next = runs[k + 1];
        joins = strip_count(with_band) == group_strips && next.strips == group_strips &&
                same_columns(with_band, chunk.subspan(next.begin, next.end - next.begin), group_strips);
      }
      if (!joins) {
        cut(group, depth + 1);
        group_begin = r.begin;
        group_strips = r.strips;
      }
    }
    cut(chunk.subspan(group_begin, runs.back().end - group_begin), depth + 1);
  }

  // Whether two runs of entries, one above the other, stand in the same `n` columns: taken
  // together they still part into n strips; in at least one strip the left edges of the two
  // runs lie within a twentieth of the strip's width of each other (text columns are
  // aligned at the left; a grid of centred blocks, such as a paper's authors, is not), and
  // in each other strip one run lies within the other's width, centred in it (a figure
  // centred in its column under text).
  bool same_columns(EntrySpan upper, EntrySpan lower, size_t n) {
    std::pmr::vector<Entry> both(arena_);
    both.reserve(upper.size() + lower.size());
    both.insert(both.end(), upper.begin(), upper.end());
    both.insert(both.end(), lower.begin(), lower.end());
    std::pmr::vector<PixelInterval> strips(arena_);
    project_and_split(EntrySpan(both.data(), both.size()), 0, 1, strips);
    if (strips.size() != n) return false;
    size_t aligned = 0;
    for (const auto& [xs, xe] : strips) {
      int64_t left[2] = {INT64_MAX, INT64_MAX}, right[2] = {INT64_MIN, INT64_MIN};
      for (int k = 0; k < 2; ++k)
        for (const Entry& e : k == 0 ? upper : lower) {
          const int64_t x = clamp0(e.box[0]);
          if (x < xs || x >= xe) continue;
          left[k] = std::min(left[k], x);
          right[k] = std::max<int64_t>(right[k], e.box[2]);
        }
      if (left[0] == INT64_MAX || left[1] == INT64_MAX) return false;
      const int64_t slack = (xe - xs) / 20;
      if (std::llabs(left[0] - left[1]) <= slack) {
        ++aligned;
        continue;
      }
      // A figure or table narrower than its column, centred in it (within a tenth of the
      // strip's width); a date set flush right under a column is not.
      const bool inside = (left[1] >= left[0] && right[1] <= right[0] + slack) ||
                          (left[0] >= left[1] && right[0] <= right[1] + slack);
      const int64_t centres = std::llabs(left[0] + right[0] - left[1] - right[1]);  // doubled
      if (!inside || 5 * centres > xe - xs) return false;
    }
    return aligned > 0;
  }

  size_t strip_count(EntrySpan entries) {
    std::pmr::vector<PixelInterval> strips(arena_);
    project_and_split(entries, 0, 1, strips);
    return strips.size();
  }

  // Profile along `axis`, split with min_value 0, bounds returned in pixels. The gap is
  // given in pixels and scaled to bins for coarse profiles (at least one bin).
  void project_and_split(EntrySpan entries, int axis, int gap, std::pmr::vector<PixelInterval>& out) {
    int64_t m = 0;
    for (const auto& e : entries) m = std::max<int64_t>(m, e.box[axis + 2]);
    const ProfileShape shape = profile_shape(m);
    if (shape.bins == 0) return;
    fill_profile(entries, [](const Entry& e) -> const BBox& { return e.box; }, axis, m, shape, profile_);
    std::span<const int> profile(profile_.data(), static_cast<size_t>(shape.bins));
    const int bin_gap = axis == 0 ? 1
                        : shape.bin_size < 2
                            ? gap
                            : std::max(1, static_cast<int>(gap / shape.bin_size));
    out.reserve(entries.size());
    for_each_interval(profile, 0, bin_gap, [&](int64_t s, int64_t e) {
      out.emplace_back(s * shape.bin_size, e * shape.bin_size);
    });
  }

  // The run starting at `cursor` whose clamped min coordinate on `axis` lies in [lo, hi);
  // entries before it fall in no interval and are skipped.
  static EntrySpan take_run(EntrySpan sorted, size_t& cursor, int axis, int64_t lo, int64_t hi) {
    while (cursor < sorted.size() && clamp0(sorted[cursor].box[axis]) < lo) ++cursor;
    const size_t begin = cursor;
    while (cursor < sorted.size() && clamp0(sorted[cursor].box[axis]) < hi) ++cursor;
    return sorted.subspan(begin, cursor - begin);
  }

  EntrySpan scratch_span(size_t n) { return EntrySpan(scratch_.data(), n); }

  void append(EntrySpan entries) {
    for (const auto& e : entries) out_.push_back(e.index);
  }

  std::pmr::memory_resource* arena_;
  std::pmr::vector<Entry> scratch_;
  // One profile buffer serves every projection of the call: each profile is consumed into
  // intervals before the next is built, so the arena is not spent on dead profiles.
  std::pmr::vector<int> profile_;
  int min_gap_;
  std::vector<int>& out_;
};

}  // namespace

std::vector<int> projection_by_bboxes(const std::vector<BBox>& boxes, int axis) {
  if (axis != 0 && axis != 1) return {};
  int64_t m = 0;
  for (const auto& b : boxes) m = std::max<int64_t>(m, b[axis + 2]);
  const ProfileShape shape = profile_shape(m);
  std::vector<int> profile(static_cast<size_t>(shape.bins) + 1, 0);
  fill_profile(boxes, [](const BBox& b) -> const BBox& { return b; }, axis, m, shape, profile);
  profile.pop_back();
  return profile;
}

std::vector<Interval> split_projection_profile(const std::vector<int>& profile, int min_value, int min_gap) {
  std::vector<Interval> intervals;
  for_each_interval(profile, min_value, min_gap, [&](int64_t s, int64_t e) {
    intervals.emplace_back(static_cast<int>(s), static_cast<int>(e));
  });
  return intervals;
}

void recursive_xy_cut(const std::vector<BBox>& boxes, const std::vector<int>& indices,
                      std::vector<int>& out, int min_gap) {
  if (indices.empty()) return;
  // Ordinary pages are cut inside this stack arena; larger ones spill to the heap.
  alignas(std::max_align_t) std::array<std::byte, 64 * 1024> buffer;
  std::pmr::monotonic_buffer_resource arena(buffer.data(), buffer.size());

  std::pmr::vector<Entry> entries(&arena);
  entries.reserve(indices.size());
  int max_coord = 0;
  for (int i : indices) {
    if (!is_region_index(i, boxes.size())) continue;
    const BBox& b = boxes[static_cast<size_t>(i)];
    entries.push_back({b, i});
    max_coord = std::max({max_coord, b[2], b[3]});
  }
  XyCutter cutter(&arena, entries.size(), max_coord, min_gap, out);
  cutter.cut(entries, 0);
}

}  // namespace norva_ocr::layout
