#!/usr/bin/env python3
"""Reading order on real pages against the order of the PDF's own text.

    .deps/venv/bin/python bench/reading_order_pages.py [--layout MODEL] [--pages DIR]
        [--show N] [--json FILE]

Renders manual pages that Debian's r-doc-pdf, gnuplot-doc and libtasn1-doc install (pdftoppm
-r 150) into DIR (default .deps/bench_data/reading_order): two-column pages (the manuals'
indexes) and pages where a chapter heading is followed at once by a section heading and text.
The truth is the PDF's own text lines with their boxes (pdftotext -bbox-layout), less lone
numbers (page numbers, footnote marks): on a
two-column page, the lines above the body (running head), then column by column within each
band between lines that cross the middle, then the lines below the body; on a one-column page,
top to bottom. Each item of run_with_layout(img, layout=True, reading_order=True) is matched to
the truth line that holds most of its box; a line split into several items counts at its
first item. Reported per page and in total, over the pairs of consecutive matched truth lines:
  in order: the share the engine gives in that order (blind to two columns read row by row:
            each column's lines still come in order);
  next:     the share where the engine's next matched line is the truth's next line;
  tau:      Kendall's tau between the truth order and the engine's over the matched lines;
  by position: the same for the plain top-to-bottom order of the items, as a baseline.
--show N prints the first N pairs the engine reverses on each page, with their text.
--dump PAGE FILE reads only that page and writes its regions and items (as named in the table, e.g.
R-admin-0043) to FILE as JSON, the form of the reading-order fixtures in tests/pipeline/unified/data.
"""
import argparse
import json
import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEPS = Path(os.environ.get("NORVA_DEPS_DIR", ROOT / ".deps"))
MODELS = DEPS / "models"
DPI = 150
R_MANUALS = Path("/usr/share/R/doc/manual")

# (pdf, 1-based page, kind): "2col" pages are read column by column, "1col" top to bottom.
# The two-column pages are the manuals' indexes; the one-column ones are every page of the R
# manuals where a chapter heading is followed at once by a section heading.
PAGES = [
    (R_MANUALS / "R-intro.pdf", 108, "2col"),
    (R_MANUALS / "R-intro.pdf", 110, "2col"),
    (R_MANUALS / "R-lang.pdf", 65, "2col"),
    (R_MANUALS / "R-data.pdf", 38, "2col"),
    (R_MANUALS / "R-admin.pdf", 84, "2col"),
    (R_MANUALS / "R-exts.pdf", 230, "2col"),
    (R_MANUALS / "R-ints.pdf", 78, "2col"),
    (R_MANUALS / "refman.pdf", 2336, "2col"),
    (Path("/usr/share/doc/gnuplot/gnuplot.pdf"), 304, "2col"),
    (Path("/usr/share/doc/libtasn1-doc/libtasn1.pdf"), 35, "2col"),
    *[(R_MANUALS / "R-intro.pdf", page, "1col") for page in (8, 14, 20, 23, 26, 35, 39, 42, 49, 51, 61, 74, 89)],
    *[(R_MANUALS / "R-lang.pdf", page, "1col") for page in (15, 30, 35, 41, 50, 57)],
    *[(R_MANUALS / "R-exts.pdf", page, "1col") for page in (93, 113, 122, 142, 189, 217)],
    *[(R_MANUALS / "R-admin.pdf", page, "1col") for page in (6, 8, 22, 29, 39, 43)],
    *[(R_MANUALS / "R-data.pdf", page, "1col") for page in (7, 12, 19, 21, 28, 30, 35)],
    *[(R_MANUALS / "R-ints.pdf", page, "1col") for page in (36, 38, 75)],
]

LINE_RE = re.compile(r'<line xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">(.*?)</line>',
                     re.S)
WORD_RE = re.compile(r"<word[^>]*>(.*?)</word>", re.S)
NUMBER_ONLY_RE = re.compile(r"\d{1,4}")
PAGE_RE = re.compile(r'<page width="([\d.]+)" height="([\d.]+)"')


def page_name(pdf, page):
    return f"{pdf.stem}-{page:04d}"


def render(pdf, page, out_dir):
    png = out_dir / f"{page_name(pdf, page)}.png"
    if not png.exists():
        stem = out_dir / page_name(pdf, page)
        subprocess.run(["pdftoppm", "-r", str(DPI), "-f", str(page), "-l", str(page), "-png",
                        "-singlefile", str(pdf), str(stem)], check=True)
    return png


def pdf_lines(pdf, page):
    """The page's text lines as (x0, y0, x1, y1, text) in pixels at DPI, and the page size."""
    xml = subprocess.run(["pdftotext", "-bbox-layout", "-f", str(page), "-l", str(page), str(pdf), "-"],
                         capture_output=True, text=True, check=True).stdout
    s = DPI / 72.0
    w, h = (float(v) * s for v in PAGE_RE.search(xml).groups())
    lines = []
    for m in LINE_RE.finditer(xml):
        x0, y0, x1, y1 = (float(v) * s for v in m.groups()[:4])
        text = " ".join(WORD_RE.findall(m.group(5)))
        text = text.replace("&amp;", "&").replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"')
        # Page numbers and footnote marks: where they go is a matter of taste, not of reading.
        if not NUMBER_ONLY_RE.fullmatch(text):
            lines.append((x0, y0, x1, y1, text))
    return lines, w, h


def rows_then_x(lines, indices):
    """Top to bottom; lines overlapping by half the lower one's height share a row, left to right."""
    rows = []
    for i in sorted(indices, key=lambda i: lines[i][1]):
        y0, y1 = lines[i][1], lines[i][3]
        row = rows[-1] if rows else None
        if row and min(y1, row[1]) - max(y0, row[0]) >= 0.5 * min(y1 - y0, row[1] - row[0]):
            row[2].append(i)
            row[0], row[1] = min(row[0], y0), max(row[1], y1)
        else:
            rows.append([y0, y1, [i]])
    return [i for _, _, members in rows for i in sorted(members, key=lambda i: lines[i][0])]


def truth_order(lines, width, kind):
    """Indices of `lines` in reading order (see the module doc)."""
    by_top = rows_then_x(lines, range(len(lines)))
    if kind != "2col":
        return by_top
    mid = width / 2
    crosses = lambda i: lines[i][0] < mid < lines[i][2]
    # The running head and page number sit above the first line of either column.
    body = [i for i in by_top if not crosses(i)]
    first_body_y = min((lines[i][1] for i in body if lines[i][2] < mid), default=0)
    order, band = [], []

    def flush():
        order.extend(sorted((i for i in band if lines[i][2] <= mid), key=lambda i: lines[i][1]))
        order.extend(sorted((i for i in band if lines[i][2] > mid), key=lambda i: lines[i][1]))
        band.clear()

    head = [i for i in by_top if lines[i][3] <= first_body_y + 2]
    order.extend(head)
    for i in by_top:
        if i in head:
            continue
        if crosses(i):
            flush()
            order.append(i)
        else:
            band.append(i)
    flush()
    return order


def item_bounds(item):
    return corners_to_bounds(item.box)


def match_items(items, lines):
    """Truth line of each item: the one holding most of the item's box (None below half)."""
    out = []
    for it in items:
        x0, y0, x1, y1 = item_bounds(it)
        area = max((x1 - x0) * (y1 - y0), 1)
        best, best_overlap = None, 0.0
        for k, (lx0, ly0, lx1, ly1, _) in enumerate(lines):
            ow = min(x1, lx1) - max(x0, lx0)
            oh = min(y1, ly1) - max(y0, ly0)
            if ow > 0 and oh > 0 and ow * oh > best_overlap:
                best, best_overlap = k, ow * oh
        out.append(best if best_overlap >= 0.5 * area else None)
    return out


def line_ranks(order, line_of_item):
    """Truth line -> the place of its first item in the order."""
    rank = {}
    for r, j in enumerate(order):
        k = line_of_item[j]
        if k is not None and k not in rank:
            rank[k] = r
    return rank


def score(order, line_of_item, truth):
    """Agreement of an item order with the truth over the matched lines: (pairs in order, next
    line right, pairs, tau, reversed pairs)."""
    rank = line_ranks(order, line_of_item)
    seq = [k for k in truth if k in rank]
    agree = sum(1 for a, b in zip(seq, seq[1:]) if rank[a] < rank[b])
    reversed_pairs = [(a, b) for a, b in zip(seq, seq[1:]) if rank[a] > rank[b]]
    engine_seq = sorted(seq, key=lambda k: rank[k])
    engine_next = dict(zip(engine_seq, engine_seq[1:]))
    next_right = sum(1 for a, b in zip(seq, seq[1:]) if engine_next.get(a) == b)
    n = len(seq)
    concordant = discordant = 0
    for i in range(n):
        for j in range(i + 1, n):
            if rank[seq[i]] < rank[seq[j]]:
                concordant += 1
            else:
                discordant += 1
    tau = (concordant - discordant) / max(concordant + discordant, 1)
    return agree, next_right, max(n - 1, 0), tau, reversed_pairs


def dump_page(res, source, path):
    regions = [{"label": r.label, "box": corners_to_bounds(r.box)} for r in res.layout]
    items = [{"text": it.text, "box": corners_to_bounds(it.box), "layout_id": it.layout_id} for it in res.items]
    path.write_text(json.dumps({"source": source, "regions": regions, "items": items}, ensure_ascii=False,
                               indent=0) + "\n")


def corners_to_bounds(box):
    return [min(p[0] for p in box), min(p[1] for p in box), max(p[0] for p in box), max(p[1] for p in box)]


def position_order(items):
    return sorted(range(len(items)), key=lambda j: (sum(p[1] for p in items[j].box),
                                                     sum(p[0] for p in items[j].box)))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--layout", default=str(MODELS / "layout.onnx"))
    ap.add_argument("--pages", default=str(DEPS / "bench_data" / "reading_order"))
    ap.add_argument("--show", type=int, default=0)
    ap.add_argument("--json")
    ap.add_argument("--dump", nargs=2, metavar=("PAGE", "FILE"))
    args = ap.parse_args()

    import cv2
    import _norvaocr

    if not Path(args.layout).is_file():
        sys.exit(f"no layout model at {args.layout} (scripts/setup.sh makes .deps/models/layout.onnx)")
    out_dir = Path(args.pages)
    out_dir.mkdir(parents=True, exist_ok=True)
    p = _norvaocr.Pipeline()
    if not p.init(det=str(MODELS / "ppocrv6_det.onnx"), rec=str(MODELS / "ppocrv6_rec.onnx"),
                  dict=str(MODELS / "ppocrv6_dict.txt"), layout=args.layout):
        sys.exit("models did not load")

    rows, totals = [], {}
    print(f"{'page':20s} {'kind':4s} {'lines':>5s} {'items':>5s} {'in order':>9s} {'next':>5s} {'tau':>6s}"
          f" | by position: {'in order':>8s} {'next':>5s} {'tau':>6s} | regions")
    for pdf, page, kind in PAGES:
        if args.dump and args.dump[0] != page_name(pdf, page):
            continue
        if not pdf.is_file():
            print(f"{page_name(pdf, page):20s} skipped: {pdf} is not installed")
            continue
        lines, width, _ = pdf_lines(pdf, page)
        truth = truth_order(lines, width, kind)
        img = cv2.imread(str(render(pdf, page, out_dir)))
        res = p.run_with_layout(img, layout=True, reading_order=True)
        if args.dump and args.dump[0] == page_name(pdf, page):
            dump_page(res, f"{pdf.name} page {page} at {DPI} dpi", Path(args.dump[1]))
        line_of_item = match_items(res.items, lines)
        agree, nxt, pairs, tau, rev = score(res.reading_order, line_of_item, truth)
        pagree, pnxt, _, ptau, _ = score(position_order(res.items), line_of_item, truth)
        labels = {}
        for r in res.layout:
            labels[r.label] = labels.get(r.label, 0) + 1
        t = totals.setdefault(kind, [0, 0, 0, 0, 0])
        for k, v in enumerate((agree, nxt, pairs, pagree, pnxt)):
            t[k] += v
        pct = lambda v: f"{100 * v / max(pairs, 1):4.0f}%"
        print(f"{page_name(pdf, page):20s} {kind:4s} {len(lines):5d} {len(res.items):5d} {pct(agree):>9s}"
              f" {pct(nxt)} {tau:6.3f} | {'':13s} {pct(pagree):>8s} {pct(pnxt)} {ptau:6.3f} | "
              + " ".join(f"{k}:{v}" for k, v in sorted(labels.items())))
        for a, b in rev[:args.show]:
            print(f"      reversed: {lines[a][4][:40]!r} -> {lines[b][4][:40]!r}")
        rows.append({"page": page_name(pdf, page), "kind": kind, "lines": len(lines),
                     "items": len(res.items), "pairs": pairs, "in_order": agree, "next": nxt, "tau": tau,
                     "position_in_order": pagree, "position_next": pnxt, "position_tau": ptau,
                     "regions": labels})
    for kind, (agree, nxt, pairs, pagree, pnxt) in totals.items():
        print(f"all {kind} pages, {pairs} line pairs: reading order {100 * agree / pairs:.1f}% in order,"
              f" {100 * nxt / pairs:.1f}% next line right; by position {100 * pagree / pairs:.1f}%,"
              f" {100 * pnxt / pairs:.1f}%")
    if args.json:
        Path(args.json).write_text(json.dumps(rows, indent=1))


if __name__ == "__main__":
    main()
