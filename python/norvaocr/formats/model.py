"""One page of results as the writers see it: blocks of lines of words, in reading order, in
page pixels. Built from plain data (a result's to_dict(), or the items run() gives), so that a
result read earlier, saved as JSON, or made by another process writes the same."""
import math
from dataclasses import dataclass, field


@dataclass
class Word:
    text: str
    quad: list          # four [x, y] corners: top-left, top-right, bottom-right, bottom-left as it reads
    confidence: float   # 0..1


@dataclass
class Line:
    text: str
    quad: list
    confidence: float
    words: list = field(default_factory=list)


@dataclass
class Block:
    lines: list
    label: str = ""     # the layout region's label; "" without layout


@dataclass
class OcrPage:
    """A read page: its size in pixels, its blocks in reading order, and where it came from."""
    width: int
    height: int
    blocks: list
    number: int = 1     # 1-based
    image: str = ""     # the file the page was read from, when known

    @property
    def lines(self):
        return [line for block in self.blocks for line in block.lines]

    def bbox(self, quad):
        """(x0, y0, x1, y1) ints: the quad's bounds, kept on the page."""
        xs = [p[0] for p in quad]
        ys = [p[1] for p in quad]
        return (min(max(int(math.floor(min(xs))), 0), self.width), min(max(int(math.floor(min(ys))), 0), self.height),
                min(max(int(math.ceil(max(xs))), 0), self.width), min(max(int(math.ceil(max(ys))), 0), self.height))


def union(boxes):
    boxes = list(boxes)
    return (min(b[0] for b in boxes), min(b[1] for b in boxes), max(b[2] for b in boxes), max(b[3] for b in boxes))


def make_page(result, size, *, number=1, image=""):
    """An OcrPage from what run() or run_with_layout() gave (objects or their to_dict()), or a
    record of the norvaocr command's JSON output. `size` is the image's (width, height)."""
    width, height = (int(v) for v in size)
    if width <= 0 or height <= 0:
        raise ValueError(f"page size must be positive, got {width} x {height}")
    data = _plain(result)
    items = data.get("items", [])
    lines = [_line(item) for item in items]
    regions = data.get("layout") or []
    # A page on which the layout model found no region has the supplementary one alone: its
    # lines are grouped by their gaps as without layout, not made one block.
    found = any(r.get("label") != "SupplementaryRegion" for r in regions)
    if found and any(item.get("layout_id", -1) >= 0 for item in items):
        blocks = _blocks_by_region(items, lines, regions, data.get("reading_order") or [])
    else:
        blocks = _blocks_by_gaps(lines)
    return OcrPage(width, height, blocks, number=number, image=image)


def _plain(result):
    if hasattr(result, "to_dict"):
        return result.to_dict()
    if isinstance(result, dict):
        return result
    # run()'s list of items, as objects or dicts
    return {"items": [r.to_dict() if hasattr(r, "to_dict") else r for r in result]}


def _quad(box):
    quad = [[float(p[0]), float(p[1])] for p in box]
    if len(quad) != 4:
        raise ValueError(f"a box has four corners, got {len(quad)}")
    return quad


def _confidence(value):
    # NaN (JSON written by other tools may carry it) compares false both ways, so no clamp
    # catches it; as unknown it counts as no confidence at all.
    value = float(value)
    return 0.0 if math.isnan(value) else value


def _line(item):
    quad = _quad(item["box"])
    confidence = _confidence(item.get("confidence", 0.0))
    text = item.get("text", "")
    if item.get("words"):
        words = [Word(w["text"], _quad(w["box"]), _confidence(w.get("confidence", confidence))) for w in item["words"]
                 if w.get("text", "").strip()]
    else:
        words = split_words(text, quad, confidence)
    return Line(text, quad, confidence, words)


def _lerp(a, b, t):
    return [a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t]


def split_words(text, quad, confidence):
    """Words of a line read without word boxes: the line's quad cut along its reading direction
    in proportion to character counts, each word covering its own characters only, so that the
    gap of a space stays between words."""
    n = len(text)
    words = []
    tl, tr, br, bl = quad
    start = 0
    for token in text.split():
        begin = text.index(token, start)
        end = begin + len(token)
        start = end
        a, b = begin / n, end / n
        words.append(Word(token, [_lerp(tl, tr, a), _lerp(tl, tr, b), _lerp(bl, br, b), _lerp(bl, br, a)], confidence))
    return words


def _blocks_by_region(items, lines, regions, order):
    """One block per layout region, blocks and their lines in the reading order; lines the
    order leaves out follow, in the order run() gave them."""
    seen = set(order)
    order = [i for i in order if 0 <= i < len(items)] + [i for i in range(len(items)) if i not in seen]
    blocks, by_region = [], {}
    for i in order:
        region = items[i].get("layout_id", -1)
        key = region if region >= 0 else ("alone", i)
        if key not in by_region:
            label = regions[region].get("label", "") if 0 <= region < len(regions) else ""
            by_region[key] = Block([], label)
            blocks.append(by_region[key])
        by_region[key].lines.append(lines[i])
    return blocks


def _height(quad):
    tl, tr, br, bl = quad
    return (math.dist(tl, bl) + math.dist(tr, br)) / 2


def _blocks_by_gaps(lines):
    """Without layout, lines in the order given make one block while each starts less than a
    line height below the last and overlaps it across; otherwise a new block starts."""
    blocks = []
    last = None
    for line in lines:
        xs = [p[0] for p in line.quad]
        ys = [p[1] for p in line.quad]
        box = (min(xs), min(ys), max(xs), max(ys))
        if last is not None:
            height = max(_height(line.quad), _height(last[1]), 1.0)
            gap = box[1] - last[0][3]
            overlap = min(box[2], last[0][2]) - max(box[0], last[0][0])
            if -height < gap < height and overlap > 0:
                blocks[-1].lines.append(line)
                last = (box, line.quad)
                continue
        blocks.append(Block([line]))
        last = (box, line.quad)
    return blocks
