/*
 * Decides which layout regions a page reads as part of another region, and reorders the reading
 * blocks so each one follows its owner. detect_child_blocks runs one ChildDetector over the page's
 * regions. Pictures (charts, images, tables) first claim figure titles and one text caption next
 * to them, plus text inside them. Paragraph titles then claim the titles below them, and document
 * titles claim a nearby subtitle and the text inside them. A region claimed once is never claimed
 * again, so this order settles contested regions. The per-region child lists then feed
 * flatten_descendants and splice_child_blocks.
 */
#include "pipeline/unified/child_blocks.hpp"

#include <algorithm>
#include <cstdlib>

#include "pipeline/unified/layout_geometry.hpp"

namespace norva_ocr::layout {
namespace {

// A negative extent from an inverted box counts as 0, so neither side is ever negative.
int64_t long_side(const BBox& b) { return std::max({width_of(b), height_of(b), int64_t{0}}); }
int64_t short_side(const BBox& b) {
  return std::min(std::max<int64_t>(width_of(b), 0), std::max<int64_t>(height_of(b), 0));
}

struct Neighbours {
  std::vector<int32_t> above;  // nearest first
  std::vector<int32_t> below;  // nearest first
};

// Holds the state of one page: the axis-aligned bounds of every region (indexed like `layout_`),
// each region's child list and whether it has an owner yet. run() fills these once and moves the
// links out, so an instance serves a single call.
class ChildDetector {
 public:
  ChildDetector(const std::vector<LayoutBox>& layout, int32_t average_line_height)
      : layout_(layout),
        line_height_(std::max(average_line_height, 1)),
        links_(layout.size()),
        is_child_(layout.size(), false) {
    boxes_.reserve(layout.size());
    for (const auto& r : layout) boxes_.push_back(bounds_of(r.box));
  }

  std::vector<ChildLinks> run() {
    std::vector<int32_t> pictures, doc_titles, figure_titles, paragraph_titles, texts;
    for (size_t i = 0; i < layout_.size(); ++i) {
      const int32_t id = static_cast<int32_t>(i);
      switch (layout_[i].label) {
        case kLabelChart:
        case kLabelImage:
        case kLabelTable: pictures.push_back(id); break;
        case kLabelDocTitle: doc_titles.push_back(id); break;
        case kLabelFigureTitle: figure_titles.push_back(id); break;
        case kLabelParagraphTitle: paragraph_titles.push_back(id); break;
        case kLabelText: texts.push_back(id); break;
        default: break;
      }
    }
    // Figure titles are candidates only for pictures; paragraph and document titles never claim
    // them.
    std::vector<int32_t> vision_candidates = texts;
    vision_candidates.insert(vision_candidates.end(), figure_titles.begin(), figure_titles.end());
    // Pictures walk in layout order, so when two pictures reach the same caption, the one with the
    // lower index keeps it.
    for (int32_t p : pictures) claim_for_picture(p, vision_candidates, texts);
    // Titles are visited in layout order, and one that is already claimed claims nothing itself.
    for (int32_t p : paragraph_titles)
      if (!is_child_[static_cast<size_t>(p)]) claim_for_paragraph_title(p, paragraph_titles);
    for (int32_t p : doc_titles)
      if (!is_child_[static_cast<size_t>(p)]) claim_for_doc_title(p, texts);
    return std::move(links_);
  }

 private:
  const LayoutBox& region(int32_t i) const { return layout_[static_cast<size_t>(i)]; }
  const BBox& box(int32_t i) const { return boxes_[static_cast<size_t>(i)]; }

  // Both records change together; `is_child_` is what every later claim checks before taking a
  // region.
  void link(int32_t parent, int32_t child) {
    links_[static_cast<size_t>(parent)].children.push_back(child);
    is_child_[static_cast<size_t>(child)] = true;
  }

  // The region's own line height, or the page's when it has no lines.
  int64_t line_height_of(int32_t i) const {
    return region(i).line_height >= 1 ? region(i).line_height : line_height_;
  }

  // The region's line count, estimated from its height when it has no lines.
  int64_t line_count_of(int32_t i) const {
    const LayoutBox& r = region(i);
    // Example: with no lines, a box 95 px tall on a page whose line height is 30 counts 95 / 30 =
    // 3 lines, and a 10 px box still counts 1.
    if (r.line_count >= 1) return r.line_count;
    const int64_t h = std::max<int64_t>(span64(r.box[0][1], r.box[3][1]), 1);
    return std::max<int64_t>(1, h / line_height_);
  }

  // Candidates sharing more than 10 % of the narrower width with the parent, split into
  // those wholly above and wholly below it.
  Neighbours gather_neighbour_candidates(const BBox& parent, const std::vector<int32_t>& candidates) const {
    Neighbours n;
    for (int32_t c : candidates) {
      const BBox& b = box(c);
      // Example: parent x from 100 to 500 and candidate x from 450 to 700 overlap by 50 px, and
      // the narrower width is 250, so the share is 0.2 and the candidate is kept.
      const int64_t overlap = std::min(parent[2], b[2]) - static_cast<int64_t>(std::max(parent[0], b[0]));
      const int64_t narrower = std::min(width_of(parent), width_of(b));
      if (overlap <= 0 || narrower <= 0) continue;
      if (static_cast<float>(overlap) / static_cast<float>(narrower) <= 0.1f) continue;
      // A candidate that overlaps the parent vertically goes into neither list, so a region beside
      // or over the parent is never a neighbour here.
      if (b[3] <= parent[1])
        n.above.push_back(c);
      else if (b[1] >= parent[3])
        n.below.push_back(c);
    }
    // Nearest first means the largest bottom edge above and the smallest top edge below; the
    // stable sort keeps layout order on ties.
    std::stable_sort(n.above.begin(), n.above.end(), [&](int32_t a, int32_t b) { return box(a)[3] > box(b)[3]; });
    std::stable_sort(n.below.begin(), n.below.end(), [&](int32_t a, int32_t b) { return box(a)[1] < box(b)[1]; });
    return n;
  }

  // Whether the walk from a picture goes on after this candidate.
  bool accept_vision_child(int32_t parent, int32_t c, bool& has_caption) {
    // A candidate owned already ends the walk in that direction; it is not skipped over.
    if (is_child_[static_cast<size_t>(c)]) return false;
    const BBox &pb = box(parent), &cb = box(c);
    const int64_t reach = 2 * line_height_of(c);
    const int64_t gap = box_gap(pb, cb);
    // A figure title within two of its own line heights is always taken and the walk goes on, so
    // several can stack; they do not use up the single text caption.
    if (region(c).label == kLabelFigureTitle && gap <= reach) {
      link(parent, c);
      return true;
    }
    if (region(c).label != kLabelText) return false;
    // `has_caption` is shared by the walks above and below, so a picture gets at most one text
    // caption in all.
    if (has_caption || gap > reach || long_side(cb) >= long_side(pb)) return false;
    const int64_t centre_offset =
        std::llabs((static_cast<int64_t>(cb[0]) + cb[2]) / 2 - (static_cast<int64_t>(pb[0]) + pb[2]) / 2);
    // Example: picture [100,100,500,400] and text [250,410,350,430]: long sides 100 < 400 / 2,
    // short sides 20 < 300, centres both at x 300, so the text is centred and small.
    const bool centred_and_small =
        short_side(cb) < short_side(pb) && long_side(cb) < long_side(pb) / 2 && centre_offset < 10;
    const bool aligned_single_line =
        line_count_of(c) == 1 && (abs_diff(cb[0], pb[0]) < 10 || abs_diff(cb[2], pb[2]) < 10);
    // A text that passes neither shape test stops the walk, so nothing farther out in that
    // direction is looked at.
    if (!centred_and_small && !aligned_single_line) return false;
    has_caption = true;
    link(parent, c);
    return true;
  }

  // Text printed inside the parent: more than 90 % of the smaller area is shared.
  void claim_inside_text(int32_t parent, const std::vector<int32_t>& texts) {
    const BBox& pb = box(parent);
    for (int32_t t : texts) {
      if (is_child_[static_cast<size_t>(t)]) continue;
      const BBox& tb = box(t);
      const BBox inter{std::max(pb[0], tb[0]), std::max(pb[1], tb[1]), std::min(pb[2], tb[2]),
                       std::min(pb[3], tb[3])};
      if (width_of(inter) <= 0 || height_of(inter) <= 0) continue;
      const uint64_t smaller = std::min(bounds_area(tb), bounds_area(pb));
      if (smaller == 0) continue;
      // Example: a text of 100 x 20 px (area 2000) with 1900 px² inside the parent shares 0.95 and
      // is linked. Captions were linked just before this, so they are skipped here.
      if (static_cast<double>(bounds_area(inter)) / static_cast<double>(smaller) > 0.9) link(parent, t);
    }
  }

  void claim_for_picture(int32_t parent, const std::vector<int32_t>& candidates, const std::vector<int32_t>& texts) {
    const Neighbours n = gather_neighbour_candidates(box(parent), candidates);
    bool has_caption = false;
    // The walk stops at the first refusal, so a caption must be reached with no refused neighbour
    // between it and the picture.
    for (int32_t c : n.above)
      if (!accept_vision_child(parent, c, has_caption)) break;
    for (int32_t c : n.below)
      if (!accept_vision_child(parent, c, has_caption)) break;
    claim_inside_text(parent, texts);
  }

  // Walks the paragraph titles under the parent; each accepted title must be left-aligned with
  // the parent and close under it, measured in the smaller of the two line heights.
  void accept_title_children(int32_t parent, int64_t parent_line_height, const std::vector<int32_t>& list) {
    for (int32_t c : list) {
      if (c == parent) continue;
      // The first title that is owned already ends the walk, so titles past it stay free.
      if (is_child_[static_cast<size_t>(c)]) return;
      // Example: line heights 20 and 30 give b = 20, so left edges must differ by less than 40 px
      // and the gap may be at most 30 px.
      const int64_t b = std::min(line_height_of(c), parent_line_height);
      if (abs_diff(box(c)[0], box(parent)[0]) >= 2 * b) return;
      if (box_gap(box(parent), box(c)) > 3 * b / 2) return;
      link(parent, c);
    }
  }

  void claim_for_paragraph_title(int32_t parent, const std::vector<int32_t>& titles) {
    const int64_t h = line_height_of(parent);
    // Only the titles under it: a child is read after its parent, so a title that owned the
    // heading above it (a section heading claiming its chapter heading) would be read first.
    const Neighbours n = gather_neighbour_candidates(box(parent), titles);
    // Each title is measured against this parent, not against the previous one it took, so every
    // title accepted here becomes a sibling under the same parent.
    accept_title_children(parent, h, n.below);
  }

  void accept_doc_title_child(int32_t parent, int32_t c) {
    if (is_child_[static_cast<size_t>(c)]) return;
    const BBox &pb = box(parent), &cb = box(c);
    const int64_t parent_long = long_side(pb), child_long = long_side(cb);
    const bool narrow = short_side(cb) < 4 * short_side(pb) / 5;
    // Example: title 600 x 60 and text 400 x 30 below it: 30 < 48 makes it narrow, 400 < 600 makes
    // its length distinct, and one line within two line heights makes it a subtitle.
    const bool distinct_length = child_long < parent_long || child_long > parent_long * 3 / 2;
    const bool few_lines = line_count_of(c) <= 2;
    const bool close = box_gap(pb, cb) < 2 * line_height_of(c);
    if (narrow && distinct_length && few_lines && close) link(parent, c);
  }

  void claim_for_doc_title(int32_t parent, const std::vector<int32_t>& texts) {
    const Neighbours n = gather_neighbour_candidates(box(parent), texts);
    // Only the nearest text on each side is tried; the next one out is never considered.
    if (!n.above.empty()) accept_doc_title_child(parent, n.above.front());
    if (!n.below.empty()) accept_doc_title_child(parent, n.below.front());
    claim_inside_text(parent, texts);
  }

  const std::vector<LayoutBox>& layout_;
  int64_t line_height_;  // the page's, at least 1
  std::vector<BBox> boxes_;
  std::vector<ChildLinks> links_;
  std::vector<bool> is_child_;
};

}  // namespace

std::vector<ChildLinks> detect_child_blocks(const std::vector<LayoutBox>& layout, int32_t average_line_height) {
  // With no page line height every region gets an empty record, which keeps one record per region.
  if (average_line_height <= 0) return std::vector<ChildLinks>(layout.size());
  return ChildDetector(layout, average_line_height).run();
}

std::vector<int32_t> flatten_descendants(int32_t region, const std::vector<ChildLinks>& links,
                                         const std::vector<LayoutBox>& layout) {
  std::vector<int32_t> out;
  // A bad region index or links that do not match the layout one to one give no descendants.
  if (!is_region_index(region, layout.size()) || links.size() != layout.size()) return out;
  std::vector<bool> visited(layout.size(), false);
  // Marking the start visited keeps a link cycle from emitting it, and `visited` emits each
  // descendant once even when two parents name it.
  visited[static_cast<size_t>(region)] = true;

  // Explicit stack: chains of stacked titles can be long. Children are pushed in reverse
  // position order so the first one is walked first.
  std::vector<int32_t> stack;
  auto push_children = [&](int32_t parent) {
    std::vector<int32_t> kids;
    for (int32_t c : links[static_cast<size_t>(parent)].children)
      if (is_region_index(c, layout.size())) kids.push_back(c);
    std::stable_sort(kids.begin(), kids.end(), [&](int32_t a, int32_t b) {
      const BBox ba = bounds_of(layout[static_cast<size_t>(a)].box), bb = bounds_of(layout[static_cast<size_t>(b)].box);
      return ba[1] != bb[1] ? ba[1] < bb[1] : ba[0] < bb[0];
    });
    stack.insert(stack.end(), kids.rbegin(), kids.rend());
  };
  push_children(region);
  while (!stack.empty()) {
    const int32_t c = stack.back();
    stack.pop_back();
    // Pushed children can repeat through several parents; only the first pop counts.
    if (visited[static_cast<size_t>(c)]) continue;
    visited[static_cast<size_t>(c)] = true;
    out.push_back(c);
    push_children(c);
  }
  return out;
}

void splice_child_blocks(std::vector<UnsortedBlock>& blocks, const std::vector<ChildLinks>& links,
                         const std::vector<LayoutBox>& layout) {
  // Links that do not match the layout leave `blocks` unchanged.
  if (links.size() != layout.size()) return;
  std::vector<bool> is_child(layout.size(), false), reached(layout.size(), false);
  for (const auto& l : links)
    for (int32_t c : l.children)
      if (is_region_index(c, layout.size())) is_child[static_cast<size_t>(c)] = true;

  auto region_block = [&](int32_t r) {
    const LayoutBox& region = layout[static_cast<size_t>(r)];
    // The descendant's block is rebuilt from the layout as an ordinary block with the region's
    // bounds and label, whatever kind the dropped block had.
    return UnsortedBlock{r, bounds_of(region.box), kOrdinaryBlock, region.label};
  };
  std::vector<UnsortedBlock> spliced;
  spliced.reserve(blocks.size());
  for (const auto& b : blocks) {
    const bool region = is_region_index(b.id, layout.size());
    // A child's own block is dropped here and reappears behind its owner.
    if (region && is_child[static_cast<size_t>(b.id)]) continue;
    spliced.push_back(b);
    // A block whose id is not a region index is kept where it is and has no descendants.
    if (!region) continue;
    for (int32_t d : flatten_descendants(b.id, links, layout)) {
      spliced.push_back(region_block(d));
      reached[static_cast<size_t>(d)] = true;
    }
  }
  // Children whose owners have no kept block are still placed, at the end and in index order.
  for (size_t r = 0; r < layout.size(); ++r)
    if (is_child[r] && !reached[r]) spliced.push_back(region_block(static_cast<int32_t>(r)));
  blocks = std::move(spliced);
}

}  // namespace norva_ocr::layout
