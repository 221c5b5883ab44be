#!/usr/bin/env python3
"""A corpus of real pages with their reading order, from the PDFs that Debian packages install.

    .deps/venv/bin/python bench/reading_order_corpus.py [--out DIR] [--workers N] [--show N]
        [--scan-cache FILE] [--listing FILE]

Documents: the PDFs that the packages in PACKAGES install (`dpkg -L`; scripts/setup_bench.sh
installs them), at most SCAN_PER_GROUP of each source folder. A first pass reads three pages of each and gives it a leading kind; the
documents of rare kinds are all taken, the others in the order of a hash of their name, until the
budget of documents is met. Of each chosen document at most PAGES_PER_DOC pages are read, spread
over the document (and its last pages, where indexes sit).

Truth of a page: the text lines of `pdftotext -bbox-layout` (their boxes and words), ordered by
where their first word comes in the PDF's content stream (`pdftotext -raw -bbox`), which for
typeset documents is the order they were set in. Left out of the truth: lone numbers (page
numbers, footnote marks, where they go is taste, not reading) and up to two lines set vertically
(margin labels). A margin note (a line wholly left of where four fifths of the lines start, or
right of where they end, beside a body line on its row; "margin": true) is moved to just before
the first body line on its row: read with what it annotates, not inside it.

Drop rule: a page is dropped, with its reason, when its stream order is not a reading order or
its text is not a page of reading:
  - "few lines":     fewer than MIN_LINES lines;
  - "rotated":       more than two lines set vertically (a table or page turned sideways);
  - "overlap":       more than max(1, 2%) of the pairs of neighbouring lines overlap by over a
                     third of the smaller box (text over text: drawings, overprinting);
  - "labels":        over a quarter of the lines hold three characters or fewer (a drawing's
                     labels, a diagram, a chess board), or over 40% hold no three letters in a
                     row and are no list of page numbers (a font's glyph chart, code points);
  - "jumps back":    more than MAX_BACK_JUMPS steps of the order go back up the page to a line
                     above the previous one in the same column, or above and to the left of it
                     (a column or block read before the one it follows);
  - "across columns": on a page of two or three columns of prose, more than max(2, 10%) of the
                     steps go sideways from a line of one column to one of another on the same row
                     (the columns read row by row);
  - "scattered":     over 15% of the lines have their words far apart in the stream (a line
                     put together from pieces drawn at different times);
  - "no text":       pdftotext fails or finds no text layer;
  - "invisible":     fewer than MIN_LINES lines left once the lines whose box shows no text in
                     the rendered page (hidden or nearly transparent text, such as a slide's
                     overlays still to come: under 40 grey levels between its darkest and lightest
                     pixel) are left out of the truth.

Kind of a kept page (first rule that holds):
  - "slides":        the page is landscape (width at least 1.2 x height) and at most 800 pt wide
                     (larger landscape sheets are posters or two pages side by side);
  - "indexes":       the page has two or more columns and over half its lines end in page
                     numbers (or are "see" references);
  - "three columns", "two columns", "one column": the number of columns, counted from the gaps
                     that the page's narrow lines (under 60% of the text width) leave free: a gap
                     at least 1% of the text wide that at most 3% of those lines and 30% of all
                     lines cross, with at least 15% of the narrow lines, 10% of all lines and 4 lines
                     wholly on each side (a few margin notes make no column);
  - "others":        four or more columns; columns of a table, not of prose (a column under 20%
                     of the text width, or its median line under half the column's width); or a page whose
                     lines stand side by side within one column (over a quarter of them share a
                     row with a line of the same column: tables, forms, figures with labels).

Split by document group (the documents of one source folder, e.g. a package's manual in two
languages, go together): within each leading kind, the groups in the order of the SHA-1 of their
name go to test, dev, train, train, train in turn (so each part holds every kind). Documents that
earlier benchmarks of the project were tuned on (TUNED_ON) always go to train. The test part is
measured once, at the end, and never looked into.

Output (default .deps/bench_data/reading_order_corpus, or $NORVA_BENCH_DATA/reading_order_corpus,
or --out): <part>/<doc>/page_<n>.png (150 dpi) and page_<n>.json: {"doc", "part", "kind",
"source": {"package", "pdf", "page"}, "dpi", "width", "height", "lines": [{"text", "box":
[x0, y0, x1, y1] in pixels, "order", "block", "margin"}]} with lines listed in reading order ("order" is
their rank, "block" the pdftotext block they belong to). The listing (documents, parts, kinds,
counts, drops, pages checked by eye) is written to bench/reading_order_corpus.json, committed so
the split is fixed. --show N draws the truth (boxes and order numbers) onto N kept pages of each
kind into <out>/show/ for a check by eye.

Other scripts: `from reading_order_corpus import load_pages; for page in load_pages("dev"): ...`
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
from collections import Counter, defaultdict
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEPS = Path(os.environ.get("NORVA_DEPS_DIR", ROOT / ".deps"))
LISTING = Path(__file__).resolve().parent / "reading_order_corpus.json"
DPI = 150

# Sources of the corpus. Documents are taken only from the files these packages list (dpkg -L).
PACKAGES = [
    "texlive-latex-extra-doc", "texlive-pictures-doc", "texlive-latex-base-doc", "texlive-bibtex-extra",
    "texlive-pstricks-doc", "texlive-fonts-extra-doc", "texlive-metapost-doc", "texlive-lang-english",
    "texlive-lang-french", "texlive-lang-german", "texlive-lang-european", "texlive-lang-other",
    "texlive-games", "texlive-music", "r-doc-pdf", "gnuplot-doc",
]
# Packages kept for judging the engine on documents it was never built on: never a source here.
RESERVED = {
    "texlive-publishers-doc", "texlive-latex-recommended-doc", "texlive-latex-recommended",
    "texlive-plain-generic", "texlive-base", "texlive-fonts-recommended-doc", "texlive-science-doc",
    "texlive-humanities-doc", "fonts-lmodern", "freefem-doc", "pari-doc", "glpk-doc", "octave-doc",
    "asymptote-doc", "auto-multiple-choice-doc-pdf", "docbook-xsl-doc-pdf", "lilypond-doc-pdf",
}
assert not RESERVED & set(PACKAGES), "a package kept for judging is listed as a source"
# Documents the earlier reading-order rules were made on (bench/reading_order_pages.py): train only.
TUNED_ON = ("/usr/share/R/doc/manual/", "/usr/share/doc/gnuplot/gnuplot.pdf")

KINDS = ("one column", "two columns", "three columns", "slides", "indexes", "others")
PARTS = ("train", "dev", "test")
MIN_LINES = 6
MAX_BACK_JUMPS = 2
PAGES_PER_DOC = 24
MAX_DOCS = 240
MAX_PDF_PAGES = 3000
SCAN_PER_GROUP = 3

LINE_RE = re.compile(r'<line xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">(.*?)</line>', re.S)
BLOCK_RE = re.compile(r"<block [^>]*>(.*?)</block>", re.S)
WORD_RE = re.compile(r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">(.*?)</word>', re.S)
PAGE_RE = re.compile(r'<page width="([\d.]+)" height="([\d.]+)"')
NUMBER_ONLY_RE = re.compile(r"\d{1,4}")
WORDISH_RE = re.compile(r"[^\W\d_]{3}")  # three letters in a row
PAGE_LIST_RE = re.compile(r"[\d\s,.\-\u2013]+")  # an index entry's page numbers, continued
INDEX_LINE_RE = re.compile(r"(.*(^|\D)[ ,.]?\s*\d{1,5}(\s*[-\u2013]\s*\d{1,5})?[a-z]?[,.]?\s*$)|(.*\b(see|see also)\b.*)",
                           re.I)


def data_dir(out=None):
    if out:
        return Path(out)
    if os.environ.get("NORVA_BENCH_DATA"):
        return Path(os.environ["NORVA_BENCH_DATA"]) / "reading_order_corpus"
    return DEPS / "bench_data" / "reading_order_corpus"


def load_pages(part, root=None):
    """The pages of one part, in a fixed order: dicts as in the page JSON, plus "png" (a Path)."""
    if part not in PARTS:
        raise ValueError(f"part must be one of {PARTS}, not {part!r}")
    base = data_dir(root) / part
    pages = []
    for js in sorted(base.glob("*/page_*.json"), key=lambda p: (p.parent.name, int(p.stem.split("_")[1]))):
        page = json.loads(js.read_text())
        page["png"] = js.with_suffix(".png")
        pages.append(page)
    return pages


def unescape(text):
    return text.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"').replace("&apos;", "'") \
        .replace("&amp;", "&")


def pdftotext(args, pdf, page):
    return subprocess.run(["pdftotext", *args, "-f", str(page), "-l", str(page), str(pdf), "-"],
                          capture_output=True, text=True, timeout=120, errors="replace").stdout


def layout_lines(pdf, page):
    """Lines of pdftotext -bbox-layout in points: [(x0, y0, x1, y1, words, block)], page size."""
    xml = pdftotext(["-bbox-layout"], pdf, page)
    m = PAGE_RE.search(xml)
    if not m:
        return [], 0.0, 0.0
    w, h = float(m.group(1)), float(m.group(2))
    lines = []
    for b, block in enumerate(BLOCK_RE.finditer(xml)):
        for lm in LINE_RE.finditer(block.group(1)):
            words = [(float(a), float(c), float(d), float(e), unescape(t)) for a, c, d, e, t in
                     WORD_RE.findall(lm.group(5))]
            if words:
                lines.append((*(float(v) for v in lm.groups()[:4]), words, b))
    return lines, w, h


def stream_words(pdf, page):
    """Words in content-stream order: [(x0, y0, x1, y1, text)] in points."""
    xml = pdftotext(["-raw", "-bbox"], pdf, page)
    return [(float(a), float(b), float(c), float(d), unescape(t)) for a, b, c, d, t in WORD_RE.findall(xml)]


def stream_ranks(lines, words):
    """Per line: (first stream position of its words, whether its words lie far apart in the stream)."""
    pos = defaultdict(list)
    for k, (x0, y0, x1, y1, t) in enumerate(words):
        pos[(round(x0, 1), round(y0, 1), t)].append(k)
    out = []
    for ln in lines:
        ks = []
        for x0, y0, x1, y1, t in ln[4]:
            cand = pos.get((round(x0, 1), round(y0, 1), t))
            if cand:
                ks.append(cand[0])
        if not ks:
            out.append((None, False))
            continue
        # A line whose words come from places more than a few words apart was assembled out of order.
        out.append((min(ks), max(ks) - min(ks) > len(ln[4]) + 3))
    return out


def overlap_area(a, b):
    ow = min(a[2], b[2]) - max(a[0], b[0])
    oh = min(a[3], b[3]) - max(a[1], b[1])
    return ow * oh if ow > 0 and oh > 0 else 0.0


def area(a):
    return max(a[2] - a[0], 0.0) * max(a[3] - a[1], 0.0)


def back_jumps(boxes):
    """Steps of the order that go back up: to a line above the previous one in the same column
    (their x ranges overlap), or above and wholly to its left."""
    n = 0
    for a, b in zip(boxes, boxes[1:]):
        if b[3] > a[1]:
            continue  # not wholly above
        ow = min(a[2], b[2]) - max(a[0], b[0])
        if ow > 0.3 * min(a[2] - a[0], b[2] - b[0]) or b[2] <= a[0]:
            n += 1
    return n


def column_gutters(boxes):
    """Gaps between columns as (x0, x1): crossed by at most 3% of the lines narrower than 60% of
    the text width (a title or abstract over both columns may cross) and by at most 30% of all lines
    (a table inside one column of prose is no column), with a share of the lines on each side."""
    if not boxes:
        return []
    left, right = min(b[0] for b in boxes), max(b[2] for b in boxes)
    span = right - left
    narrow = [b for b in boxes if b[2] - b[0] < 0.6 * span]
    if len(narrow) < 8:
        return []
    width = int(span) + 1
    cover, cover_all = [0] * width, [0] * width
    for b in boxes:
        counts = (cover, cover_all) if b[2] - b[0] < 0.6 * span else (cover_all,)
        for x in range(int(b[0] - left), min(int(b[2] - left) + 1, width)):
            for c in counts:
                c[x] += 1
    limit, limit_all = 0.03 * len(narrow), 0.3 * len(boxes)
    runs, start = [], None
    for x in range(width + 1):
        free = x < width and cover[x] <= limit and cover_all[x] <= limit_all
        if free and start is None:
            start = x
        elif not free and start is not None:
            runs.append((start + left, x + left))
            start = None
    min_gap = max(0.01 * span, 4.0)
    gaps = [r for r in runs if r[1] - r[0] >= min_gap and r[0] > left + 0.1 * span and r[1] < right - 0.1 * span]
    # Each column between two gaps must hold a share of the lines, else the gap is only ragged text.
    kept = []
    for g in gaps:
        lo = kept[-1][1] if kept else -1e9
        between = sum(1 for b in narrow if b[0] >= lo - 1 and b[2] <= g[0] + 1)
        beyond = sum(1 for b in narrow if b[0] >= g[1] - 1)
        need = max(4, 0.15 * len(narrow), 0.1 * len(boxes))
        if between >= need and beyond >= need:
            kept.append(g)
    return kept


def column_of(box, gutters):
    return sum(1 for g in gutters if (box[0] + box[2]) / 2 > g[0])


def prose_columns(boxes, gutters):
    """Whether the lines of each column mostly fill it (prose), not stand in it as cells do."""
    left, right = min(b[0] for b in boxes), max(b[2] for b in boxes)
    edges = [left] + [x for g in gutters for x in g] + [right]
    for c in range(len(gutters) + 1):
        band = edges[2 * c + 1] - edges[2 * c]
        if band < 0.2 * (right - left):
            return False  # a table's column, not one of prose
        widths = sorted(b[2] - b[0] for b in boxes if column_of(b, gutters) == c and b[2] - b[0] < 1.05 * band)
        if not widths or widths[len(widths) // 2] < 0.5 * band:
            return False
    return True


def sideways_steps(boxes, gutters):
    """Steps of the order from a line of one column to a line of another on the same row."""
    n = 0
    for a, b in zip(boxes, boxes[1:]):
        oh = min(a[3], b[3]) - max(a[1], b[1])
        if column_of(a, gutters) != column_of(b, gutters) and oh >= 0.5 * min(a[3] - a[1], b[3] - b[1]):
            n += 1
    return n


def side_by_side_share(boxes, gutters):
    """The share of lines that share a row with another line of the same column."""
    col = [column_of(b, gutters) for b in boxes]
    beside = 0
    for i, a in enumerate(boxes):
        for j, b in enumerate(boxes):
            if i != j and col[i] == col[j]:
                oh = min(a[3], b[3]) - max(a[1], b[1])
                if oh >= 0.5 * min(a[3] - a[1], b[3] - b[1]) and (b[0] >= a[2] or a[0] >= b[2]):
                    beside += 1
                    break
    return beside / max(len(boxes), 1)


def page_kind(boxes, texts, width, height, gutters):
    # Slides are small landscape pages; a large landscape sheet is a poster or two pages side by side.
    if width >= 1.2 * height and width <= 800 * DPI / 72:
        return "slides"
    cols = len(gutters) + 1
    if cols >= 2 and sum(1 for t in texts if INDEX_LINE_RE.fullmatch(t)) > 0.5 * len(texts):
        return "indexes"
    if cols >= 4 or (cols >= 2 and not prose_columns(boxes, gutters)) or side_by_side_share(boxes, gutters) > 0.25:
        return "others"
    return ("one column", "two columns", "three columns")[cols - 1]


def margin_notes(boxes):
    """Lines in the margin: wholly left of where four fifths of the lines start, or wholly right of
    where four fifths end, beside a line of the body on the same row (at most a fifth of the lines)."""
    x0s, x1s = sorted(b[0] for b in boxes), sorted(b[2] for b in boxes)
    body_left, body_right = x0s[len(x0s) // 5] - 4, x1s[(4 * len(x1s)) // 5] + 4
    out = []
    for i, m in enumerate(boxes):
        if m[2] > body_left and m[0] < body_right:
            continue
        beside = any(j != i and min(m[3], b[3]) - max(m[1], b[1]) >= 0.5 * min(m[3] - m[1], b[3] - b[1])
                     and b[0] < body_right and b[2] > body_left for j, b in enumerate(boxes))
        if beside:
            out.append(i)
    return out if len(out) <= 0.2 * len(boxes) else []


def place_margin_notes(boxes, notes):
    """The order with each margin note moved before the first body line on its row (or, failing
    that, the first one below its top): the note is read with what it annotates, not inside it."""
    notes = set(notes)
    body = [i for i in range(len(boxes)) if i not in notes]
    before = defaultdict(list)
    for m in sorted(notes):
        mb = boxes[m]
        row = [i for i in body if min(mb[3], boxes[i][3]) - max(mb[1], boxes[i][1])
               >= 0.5 * min(mb[3] - mb[1], boxes[i][3] - boxes[i][1])]
        below = [i for i in body if boxes[i][1] >= mb[1]]
        target = row[0] if row else (min(below, key=lambda i: boxes[i][1]) if below else None)
        before[target].append(m)
    order = []
    for i in body:
        order.extend(before.pop(i, []))
        order.append(i)
    order.extend(before.pop(None, []))
    return order


def truth_page(pdf, page):
    """(lines in reading order, kind, page size in pixels) or (None, reason, None)."""
    try:
        lines, w, h = layout_lines(pdf, page)
        words = stream_words(pdf, page)
    except (subprocess.SubprocessError, OSError):
        return None, "no text", None
    return judge(lines, words, w, h)


def judge(lines, words, w, h):
    """The drop and kind rules on one page's layout lines and stream words (points, as from
    layout_lines and stream_words): (truth lines, kind, size in pixels) or (None, reason, None)."""
    if not lines or not words:
        return None, "no text", None
    ranks = stream_ranks(lines, words)
    kept, vertical = [], 0
    for ln, (rank, scattered) in zip(lines, ranks):
        text = " ".join(wd[4] for wd in ln[4]).strip()
        if not text or NUMBER_ONLY_RE.fullmatch(text) or rank is None:
            continue
        if ln[3] - ln[1] > ln[2] - ln[0] and len(text) > 1:
            vertical += 1
            continue
        kept.append((rank, scattered, ln, text))
    if vertical > 2:
        return None, "rotated", None
    if len(kept) < MIN_LINES:
        return None, "few lines", None
    kept.sort(key=lambda t: t[0])
    s = DPI / 72.0
    boxes = [tuple(round(v * s, 1) for v in k[2][:4]) for k in kept]
    texts = [k[3] for k in kept]
    by_top = sorted(range(len(boxes)), key=lambda i: boxes[i][1])
    overlaps = 0
    for a_i, a in enumerate(by_top):
        for b in by_top[a_i + 1:a_i + 8]:
            small = min(area(boxes[a]), area(boxes[b]))
            if small > 0 and overlap_area(boxes[a], boxes[b]) > small / 3:
                overlaps += 1
    if overlaps > max(1, 0.02 * len(boxes)):
        return None, "overlap", None
    if sum(1 for t in texts if len(t.replace(" ", "")) <= 3) > 0.25 * len(texts) or \
            sum(1 for t in texts if not WORDISH_RE.search(t) and not PAGE_LIST_RE.fullmatch(t)) > 0.4 * len(texts):
        return None, "labels", None
    if back_jumps(boxes) > MAX_BACK_JUMPS:
        return None, "jumps back", None
    if sum(1 for k in kept if k[1]) > 0.15 * len(kept):
        return None, "scattered", None
    slides = w >= 1.2 * h and w <= 800
    notes = margin_notes(boxes) if not slides else []
    body = [b for i, b in enumerate(boxes) if i not in notes]
    gutters = column_gutters(body)
    kind = page_kind(body, [t for i, t in enumerate(texts) if i not in notes], w * s, h * s, gutters)
    if kind in ("two columns", "three columns") and sideways_steps(body, gutters) > max(2, 0.1 * len(body)):
        return None, "across columns", None
    out = [{"text": texts[i], "box": list(boxes[i]), "order": r, "block": kept[i][2][5], "margin": i in notes}
           for r, i in enumerate(place_margin_notes(boxes, notes))]
    return out, kind, (round(w * s), round(h * s))


def pdf_info(pdf):
    try:
        out = subprocess.run(["pdfinfo", str(pdf)], capture_output=True, text=True, timeout=60,
                             errors="replace").stdout
    except (subprocess.SubprocessError, OSError):
        return 0, 0.0, 0.0
    pages = re.search(r"^Pages:\s+(\d+)", out, re.M)
    size = re.search(r"^Page size:\s+([\d.]+) x ([\d.]+)", out, re.M)
    if not pages or not size or re.search(r"^Encrypted:\s+yes", out, re.M):
        return 0, 0.0, 0.0
    return int(pages.group(1)), float(size.group(1)), float(size.group(2))


def package_pdfs(package):
    try:
        out = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True, check=True).stdout
    except (subprocess.SubprocessError, OSError):
        return []
    return [Path(p) for p in out.splitlines() if p.endswith(".pdf") and Path(p).is_file()]


def doc_name(pdf):
    """A short stable name: the path below the package's documentation folder, as a slug."""
    rel = str(pdf)
    for prefix in ("/usr/share/doc/texlive-doc/", "/usr/share/doc/", "/usr/share/"):
        if rel.startswith(prefix):
            rel = rel[len(prefix):]
            break
    return re.sub(r"[^A-Za-z0-9]+", "-", rel[:-4]).strip("-")


def doc_group(pdf):
    """Documents of one source folder (a package's manuals and samples) share a group."""
    parts = pdf.parts
    if "texlive-doc" in parts:
        i = parts.index("texlive-doc")
        return "/".join(parts[i + 1:i + 3])
    return str(pdf.parent)


def sha(text):
    return hashlib.sha1(text.encode()).hexdigest()


def pick_pages(n):
    if n <= PAGES_PER_DOC:
        return list(range(1, n + 1))
    spread = PAGES_PER_DOC - 3
    picked = {1 + (i * (n - 3)) // spread for i in range(spread)} | {n - 2, n - 1, n}
    return sorted(picked)


def scan_doc(args):
    """First pass: page count, size and the kinds of three sample pages."""
    pkg, pdf = args
    n, w, h = pdf_info(pdf)
    if n < 1 or n > MAX_PDF_PAGES:
        return pkg, str(pdf), n, []
    kinds = []
    for p in sorted({min(2, n), max(1, n // 2), max(1, n - 1)}):
        lines, kind, _ = truth_page(pdf, p)
        kinds.append(kind if lines else "dropped")
    return pkg, str(pdf), n, kinds


def read_doc(args):
    pdf, pages = args
    out = []
    for p in pages:
        lines, kind, size = truth_page(Path(pdf), p)
        out.append((p, lines, kind, size))
    return pdf, out


def leading_kind(kinds):
    c = Counter(k for k in kinds if k in KINDS)
    for k in ("slides", "three columns", "indexes", "two columns", "others"):
        if c[k] >= (1 if k in ("slides", "three columns", "indexes") else 2):
            return k
    return "one column" if c["one column"] else None


def choose_documents(scans):
    """Documents of rare kinds first, then the rest by hash, one document per group at most twice."""
    by_kind = defaultdict(list)
    for pkg, pdf, n, kinds in scans:
        lead = leading_kind(kinds)
        if lead:
            by_kind[lead].append((sha(doc_name(Path(pdf))), pkg, pdf, n, lead))
    chosen, per_group, per_kind_cap = [], Counter(), {"one column": 90, "two columns": 45, "others": 30}
    for kind in ("slides", "three columns", "indexes", "two columns", "others", "one column"):
        taken = 0
        for _, pkg, pdf, n, lead in sorted(by_kind[kind]):
            g = doc_group(Path(pdf))
            if per_group[g] >= 2 or taken >= per_kind_cap.get(kind, 40) or len(chosen) >= MAX_DOCS:
                continue
            per_group[g] += 1
            taken += 1
            chosen.append((pkg, pdf, n, lead))
    return chosen


def split(groups_lead):
    """group -> part: within each leading kind, by SHA-1 of the group's name, test/dev/train x3."""
    part = {}
    by_kind = defaultdict(list)
    for g, lead in groups_lead.items():
        by_kind[lead].append(g)
    for kind, gs in by_kind.items():
        for i, g in enumerate(sorted(gs, key=sha)):
            part[g] = ("test", "dev", "train", "train", "train")[i % 5]
    return part


def render(pdf, page, png):
    if not png.exists():
        subprocess.run(["pdftoppm", "-r", str(DPI), "-f", str(page), "-l", str(page), "-png", "-singlefile",
                        str(pdf), str(png.with_suffix(""))], check=True, timeout=300)


def invisible(gray, box):
    """Whether a line's box shows no text: hidden or nearly transparent (a slide's next overlays)."""
    h, w = gray.shape
    x0, y0 = max(int(box[0]), 0), max(int(box[1]), 0)
    x1, y1 = min(int(box[2]) + 1, w), min(int(box[3]) + 1, h)
    if x1 <= x0 or y1 <= y0:
        return True
    region = gray[y0:y1, x0:x1]
    return int(region.max()) - int(region.min()) < 40


def render_and_write(args):
    """Renders a page, leaves out of its truth the lines that show nothing, writes its JSON:
    (json path, kind) or (json path, None) when too few lines are left ("invisible")."""
    import cv2
    pdf, page, png, record = args
    png = Path(png)
    render(pdf, page, png)
    gray = cv2.imread(str(png), cv2.IMREAD_GRAYSCALE)
    if gray is None:
        return str(png), None
    lines = [ln for ln in record["lines"] if not invisible(gray, ln["box"])]
    if len(lines) < MIN_LINES:
        png.unlink()
        return str(png), None
    for r, ln in enumerate(lines):
        ln["order"] = r
    record = dict(record, lines=lines, width=gray.shape[1], height=gray.shape[0])
    png.with_suffix(".json").write_text(json.dumps(record, ensure_ascii=False) + "\n")
    return str(png), record["kind"]


def show(out, per_kind):
    """Draws the truth of a few kept pages of each kind (boxes, order numbers) into out/show."""
    import cv2
    dest = out / "show"
    dest.mkdir(parents=True, exist_ok=True)
    taken = Counter()
    shown = []
    pages = [pg for part in ("train", "dev") for pg in load_pages(part, out)]
    # A spread sample, the same each time: pages in the order of a hash of their name.
    for page in sorted(pages, key=lambda pg: sha(f"{pg['doc']}:{pg['source']['page']}")):
        k = page["kind"]
        if taken[k] >= per_kind:
            continue
        taken[k] += 1
        img = cv2.imread(str(page["png"]))
        prev = None
        for ln in page["lines"]:
            x0, y0, x1, y1 = (int(v) for v in ln["box"])
            cv2.rectangle(img, (x0, y0), (x1, y1), (0, 0, 255), 1)
            cv2.putText(img, str(ln["order"]), (max(x0 - 22, 0), y1), cv2.FONT_HERSHEY_SIMPLEX, 0.45,
                        (255, 0, 0), 1)
            c = ((x0 + x1) // 2, (y0 + y1) // 2)
            if prev:
                cv2.line(img, prev, c, (0, 160, 0), 1)
            prev = c
        name = f"{k.replace(' ', '_')}-{page['doc']}-{page['source']['page']}.png"
        cv2.imwrite(str(dest / name), img)
        shown.append(str(dest / name))
    return shown


def scan_all(workers, cache_path=None):
    docs, seen = [], set()
    for pkg in PACKAGES:
        pdfs = package_pdfs(pkg)
        if not pdfs:
            print(f"[corpus] {pkg}: not installed or no PDF (scripts/setup_bench.sh installs it)", file=sys.stderr)
        for pdf in pdfs:
            with open(pdf, "rb") as f:
                content = (pdf.stat().st_size, hashlib.sha1(f.read(1 << 16)).hexdigest())
            if pdf.resolve() in seen or content in seen:
                continue  # the same file installed twice
            seen.update((pdf.resolve(), content))
            docs.append((pkg, pdf))
    # A few documents of each source folder are enough to find its kinds (and keep the scan short).
    per_group = defaultdict(list)
    for pkg, pdf in sorted(docs, key=lambda d: sha(doc_name(d[1]))):
        per_group[doc_group(pdf)].append((pkg, pdf))
    docs = [d for group in per_group.values() for d in group[:SCAN_PER_GROUP]]
    print(f"[corpus] scanning {len(docs)} PDFs of {len(per_group)} source folders", file=sys.stderr)
    cache = Path(cache_path) if cache_path else None
    if cache and cache.is_file():
        return [tuple(s) for s in json.loads(cache.read_text())]
    scans = []
    with ProcessPoolExecutor(workers) as pool:
        for k, scan in enumerate(pool.map(scan_doc, docs, chunksize=8)):
            scans.append(scan)
            if k % 500 == 499:
                print(f"[corpus] scanned {k + 1}", file=sys.stderr)
    if cache:
        cache.write_text(json.dumps(scans))
    print("[corpus] leading kinds of the scanned documents: " +
          ", ".join(f"{k} {v}" for k, v in Counter(leading_kind(s[3]) for s in scans).most_common()), file=sys.stderr)
    return scans


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", help="data folder (default $NORVA_BENCH_DATA/reading_order_corpus or .deps/...)")
    ap.add_argument("--workers", type=int, default=3)
    ap.add_argument("--show", type=int, default=0, help="draw the truth of N kept pages of each kind")
    ap.add_argument("--listing", default=str(LISTING))
    ap.add_argument("--rescan", action="store_true", help="choose the documents anew (else the listing's)")
    ap.add_argument("--scan-cache", help="keep the first pass's findings in this file and reuse them")
    ap.add_argument("--reuse", action="append", default=[],
                    help="copy page images already rendered under this corpus folder (repeatable)")
    args = ap.parse_args()
    out = data_dir(args.out)
    workers = max(1, min(args.workers, 3))

    if args.show:
        for path in show(out, args.show):
            print(path)
        return

    old = json.loads(Path(args.listing).read_text()) if Path(args.listing).is_file() else {}
    if old.get("documents") and not args.rescan:
        # The listing fixes the documents and their parts; the rules are applied anew to their pages.
        chosen = [(d["package"], d["pdf"], d["pdf_pages"], None) for d in old["documents"]]
        missing = sorted({pkg for pkg, pdf, _, _ in chosen if not Path(pdf).is_file()})
        if missing:
            sys.exit("not installed (scripts/setup_bench.sh installs them): " + ", ".join(missing))
        print(f"[corpus] {len(chosen)} documents of {args.listing}; reading their pages", file=sys.stderr)
    else:
        chosen = choose_documents(scan_all(workers, args.scan_cache))
        print(f"[corpus] {len(chosen)} documents chosen; reading their pages", file=sys.stderr)
    with ProcessPoolExecutor(workers) as pool:
        results = dict(pool.map(read_doc, [(pdf, pick_pages(n)) for _, pdf, n, _ in chosen]))

    documents = []
    for pkg, pdf, n, _ in chosen:
        pages = results[pdf]
        kept = [(p, lines, kind, size) for p, lines, kind, size in pages if lines]
        if len(kept) < 3:
            continue
        documents.append({"name": doc_name(Path(pdf)), "package": pkg, "pdf": pdf, "group": doc_group(Path(pdf)),
                          "pdf_pages": n, "pages_read": len(pages),
                          "kinds": dict(Counter(k for _, _, k, _ in kept)),
                          "dropped": dict(Counter(k for _, lines, k, _ in pages if not lines)),
                          "pages": [p for p, _, _, _ in kept], "_kept": kept})
    group_kinds = defaultdict(list)
    for d in documents:
        group_kinds[d["group"]].extend(k for _, _, k, _ in d["_kept"])
    part_of = split({g: leading_kind(ks) or "one column" for g, ks in group_kinds.items()})
    part_of.update({d["group"]: d["part"] for d in old.get("documents", [])})  # a listed group keeps its part
    jobs = []
    for d in documents:
        d["part"] = "train" if d["pdf"].startswith(TUNED_ON) else part_of[d["group"]]
        folder = out / d["part"] / d["name"]
        folder.mkdir(parents=True, exist_ok=True)
        for p, lines, kind, (w, h) in d.pop("_kept"):
            page = {"doc": d["name"], "part": d["part"], "kind": kind,
                    "source": {"package": d["package"], "pdf": d["pdf"], "page": p},
                    "dpi": DPI, "width": w, "height": h, "lines": lines}
            png = folder / f"page_{p}.png"
            for prev in (q for r in args.reuse for q in Path(r).glob(f"*/{d['name']}/page_{p}.png")):
                if not png.exists():
                    shutil.copyfile(prev, png)
            jobs.append((d["pdf"], p, str(png), page))
    with ProcessPoolExecutor(workers) as pool:
        written = dict(pool.map(render_and_write, jobs, chunksize=4))
    for d in documents:
        folder = out / d["part"] / d["name"]
        kinds = [(p, written[str(folder / f"page_{p}.png")]) for p in d["pages"]]
        d["pages"] = [p for p, k in kinds if k]
        d["kinds"] = dict(Counter(k for _, k in kinds if k))
        lost = sum(1 for _, k in kinds if not k)
        if lost:
            d["dropped"]["invisible"] = lost
    documents = [d for d in documents if d["pages"]]

    counts = {part: {"documents": 0, "pages": 0, "kinds": Counter()} for part in PARTS}
    for d in documents:
        c = counts[d["part"]]
        c["documents"] += 1
        c["pages"] += len(d["pages"])
        c["kinds"].update(d["kinds"])
    listing = {
        "about": "bench/reading_order_corpus.py: documents, their part, kept pages and kinds, drops",
        "dpi": DPI, "packages": PACKAGES,
        "counts": {p: {"documents": c["documents"], "pages": c["pages"], "kinds": dict(sorted(c["kinds"].items()))}
                   for p, c in counts.items()},
        "total": {"documents": len(documents), "pages": sum(len(d["pages"]) for d in documents),
                  "kinds": dict(sorted(sum((Counter(d["kinds"]) for d in documents), Counter()).items())),
                  "dropped": dict(sorted(sum((Counter(d["dropped"]) for d in documents), Counter()).items()))},
        "checked_by_eye": old.get("checked_by_eye", []),
        "documents": sorted(documents, key=lambda d: (PARTS.index(d["part"]), d["name"])),
    }
    Path(args.listing).write_text(json.dumps(listing, indent=1, ensure_ascii=False) + "\n")
    for p in PARTS:
        c = listing["counts"][p]
        print(f"{p:5s} {c['documents']:4d} documents {c['pages']:5d} pages  " +
              ", ".join(f"{k} {v}" for k, v in c["kinds"].items()))
    t = listing["total"]
    print(f"total {t['documents']} documents, {t['pages']} pages; dropped: " +
          ", ".join(f"{k} {v}" for k, v in t["dropped"].items()))
    print(f"data in {out}")


if __name__ == "__main__":
    main()
