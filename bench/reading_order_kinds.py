#!/usr/bin/env python3
"""Reading order on kinds of page the R manuals lack: papers in one and two columns (a title and
authors over two columns), slides, books with figures and captions, reports and forms.

    .deps/venv/bin/python bench/reading_order_kinds.py [--set dev|held-out|fresh|fresh2|all] [--show N]
        [--page NAME] [--dump PAGE FILE] [--truth PAGE] [--json FILE]

The pages come from sample documents of LaTeX classes that Debian's texlive-publishers-doc
installs (scripts/setup_bench.sh), rendered at 150 dpi (pdftoppm). The documents are split in
four: the "dev" set, which the reading order may be tuned on; the "held-out" set, which was
only measured until its faults had been looked at (so it has been seen since); the "fresh"
set of other documents, chosen and checked after that (and looked at since); and "fresh2",
two-column papers of yet other documents, chosen and checked before the mends made on the fresh set. Each set holds pages
of several kinds. Text inside a drawing (DRAWINGS) is left out of the truth of its page.

Truth: the order of the words in the PDF's content stream (pdftotext -raw -bbox), which for
these TeX-made documents is the order they were typeset in: running head, body in column and
paragraph order with floats (figures, tables and their captions) where the output routine put
them, footnotes, foot. Consecutive words on one baseline, without a gap wider than a line
height, form a line; lone numbers (page numbers, footnote marks) are left out, as in
bench/reading_order_pages.py, and so are lines set vertically (margin labels). The truth of every page was checked by eye against the rendered
page (--truth PAGE prints it); pages whose stream order is not a reading order are left out of
PAGES, and DROPPED says which and why.

Three systems are scored on the same pages in one run:
  layout:    run_with_layout(img, layout=True, reading_order=True), items in reading_order;
  rows:      run(img), items in the order run() gives them (rows top to bottom);
  tesseract: Debian's tesseract-ocr 5 (--psm 3, its own page layout analysis), lines in the
             order of its TSV output.
Each system's lines are matched to the truth line holding most of their box (as in
bench/reading_order_pages.py); only the truth lines that all three systems found are scored, so
no system is judged on lines it did not read. "next" is the share of consecutive scored truth
lines where the system's next scored line is the truth's next; a page is "wholly right" when all
its pairs are.
"""
import argparse
import json
import os
import re
import resource
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from reading_order_pages import DEPS, DPI, MODELS, NUMBER_ONLY_RE, corners_to_bounds, line_ranks, match_items, score  # noqa: E402

DOCS = Path("/usr/share/doc/texlive-doc/latex")

# (document, pages, kind, set). Kinds: paper1 (one column), paper2 (two columns, title and authors
# over both), slides, book (figures and captions), report (reports and forms).
DOCUMENTS = [
    # dev: tuned on
    ("acmart/samples/sample-sigconf.pdf", (1, 2, 3, 4, 5), "paper2", "dev"),
    ("elsarticle/elstest-1p.pdf", (1, 2, 3, 4), "paper1", "dev"),
    ("beamer-fuberlin/exampleTheme.pdf", (1, 2, 3, 4, 5), "slides", "dev"),
    ("nostarch/nssample.pdf", (5, 9, 13, 17, 21, 22, 25), "book", "dev"),
    ("msu-thesis/samples/MSU-thesis-testfile.pdf", (12, 13, 17, 18), "book", "dev"),
    ("elsarticle/elstest-5p.pdf", (1, 2, 3, 4), "paper2", "dev"),
    ("bfh-ci/DEMO-BFHBeamer.pdf", (2, 6, 7, 8, 10), "slides", "dev"),
    ("hagenberg-thesis/examples/HgbLabReportEN/main.pdf", (1, 2, 3), "report", "dev"),
    ("sageep/sample.pdf", (1, 2, 3), "paper1", "dev"),
    # held out: measured only
    ("revtex/sample/aps/apssamp.pdf", (1, 2, 3, 4, 5), "paper2", "held-out"),
    ("asmeconf/asmeconf-template.pdf", (1, 2, 3, 4), "paper2", "held-out"),
    ("jmlr/pmlr-sample.pdf", (1, 2, 3, 4), "paper1", "held-out"),
    ("thubeamer/thubeamer-example-en.pdf", (2, 4, 6, 8, 10, 12), "slides", "held-out"),
    ("classicthesis/Examples/classicthesis-book.pdf", (5, 7, 9, 11, 13), "book", "held-out"),
    ("ndsu-thesis-2022/ndsu-example.pdf", (13, 18, 19, 21, 23), "book", "held-out"),
    ("h2020proposal/template-ict/template-ict.pdf", (2, 4, 6, 8), "report", "held-out"),
    # fresh: documents chosen after the held-out ones above had been looked at; measured only
    ("jacow/JACoW_LaTeX_A4.pdf", (1, 2, 3, 4, 5), "paper2", "fresh"),
    ("mnras/mnras_guide.pdf", (1, 2, 3, 4, 5), "paper2", "fresh"),
    ("tugboat/ltubguid.pdf", (1, 2, 3, 4), "paper2", "fresh"),
    ("spie/article.pdf", (1, 2, 3, 4, 5), "paper1", "fresh"),
    ("cmpj/template.pdf", (1, 2, 3, 4, 5), "paper1", "fresh"),
    ("aiaa/template_advanced.pdf", (1, 2, 3, 4), "paper1", "fresh"),
    ("beamer-verona/beamer-verona.pdf", (2, 3, 5, 8, 9, 11, 18, 20, 21), "slides", "fresh"),
    # fresh2: two-column papers of documents chosen after the fresh ones had been looked at
    ("asmejour/asmejour-template.pdf", (2, 3, 4, 5, 6), "paper2", "fresh2"),
    ("revtex4-1/sample/aip/aipsamp.pdf", (1, 2, 3, 4, 5), "paper2", "fresh2"),
    ("ieeepes/ieeepes_doc.pdf", (1, 2, 3, 4), "paper2", "fresh2"),
    ("els-cas-templates/doc/dc-sample.pdf", (1,), "paper2", "fresh2"),
]

# Pages looked at and left out because their stream order is not a reading order.
DROPPED = {
    "bfh-ci-DEMO-BFHBeamer-003": "the logo text at the top left is drawn after the picture in the middle",
    "bfh-ci-DEMO-BFHBeamer-004": "the same",
    "msu-thesis-MSU-thesis-testfile-020": "a table set sideways on the page",
    "msu-thesis-MSU-thesis-testfile-021": "the same",
    "asmejour-asmejour-template-001": "the authors, in a side column, are drawn before the title beside them",
}

# Text inside a drawing (a plot's labels, a diagram's dimensions), in pixels at DPI: drawn in no
# reading order, it is left out of the truth of these pages (checked by eye), the rest is kept.
DRAWINGS = {
    "jacow-JACoW_LaTeX_A4-001": (680, 800, 1090, 1285),
    "cmpj-template-005": (320, 400, 900, 870),
    "asmejour-asmejour-template-002": (100, 60, 640, 450),
    "asmejour-asmejour-template-003": (100, 150, 1100, 440),
}

WORD_RE = re.compile(r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">(.*?)</word>', re.S)
PAGE_RE = re.compile(r'<page width="([\d.]+)" height="([\d.]+)"')


def page_name(pdf, page):
    return f"{pdf.relative_to(DOCS).parts[0]}-{pdf.stem}-{page:03d}"


def unescape(text):
    return text.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"').replace("&amp;", "&")


def truth_lines(pdf, page):
    """The page's lines in content-stream order as (x0, y0, x1, y1, text), pixels at DPI."""
    xml = subprocess.run(["pdftotext", "-raw", "-bbox", "-f", str(page), "-l", str(page), str(pdf), "-"],
                         capture_output=True, text=True, check=True).stdout
    s = DPI / 72.0
    lines, cur = [], None
    for m in WORD_RE.finditer(xml):
        x0, y0, x1, y1 = (float(v) * s for v in m.groups()[:4])
        text = unescape(m.group(5))
        if cur is not None:
            h = min(y1 - y0, cur[3] - cur[1])
            same_row = min(y1, cur[3]) - max(y0, cur[1]) >= 0.5 * h
            if same_row and -0.2 * h <= x0 - cur[2] <= 1.0 * max(h, 1.0):
                cur = [cur[0], min(cur[1], y0), max(cur[2], x1), max(cur[3], y1), cur[4] + " " + text]
                continue
            lines.append(tuple(cur))
        cur = [x0, y0, x1, y1, text]
    if cur is not None:
        lines.append(tuple(cur))
    drawing = DRAWINGS.get(page_name(pdf, page))

    def in_drawing(ln):
        cx, cy = (ln[0] + ln[2]) / 2, (ln[1] + ln[3]) / 2
        return drawing is not None and drawing[0] <= cx <= drawing[2] and drawing[1] <= cy <= drawing[3]

    # Text set vertically (margin labels) is not in the reading order of the page.
    return [ln for ln in lines
            if not NUMBER_ONLY_RE.fullmatch(ln[4]) and ln[2] - ln[0] > ln[3] - ln[1] and not in_drawing(ln)]


class Line:
    def __init__(self, bounds):
        x0, y0, x1, y1 = bounds
        self.box = [[x0, y0], [x1, y0], [x1, y1], [x0, y1]]


def tesseract_lines(png):
    env = dict(os.environ, OMP_THREAD_LIMIT="1")
    out = subprocess.run(["tesseract", str(png), "stdout", "--psm", "3", "-l", "eng", "tsv"],
                         capture_output=True, text=True, env=env, check=True).stdout
    lines = {}
    for row in out.splitlines()[1:]:
        f = row.split("\t")
        if len(f) < 12 or f[0] != "5" or not f[11].strip():
            continue
        x, y, w, h = (int(v) for v in f[6:10])
        b = lines.setdefault((f[1], f[2], f[3], f[4]), [x, y, x + w, y + h])
        b[0], b[1], b[2], b[3] = min(b[0], x), min(b[1], y), max(b[2], x + w), max(b[3], y + h)
    return [Line(b) for b in lines.values()]


def render(pdf, page, out_dir):
    png = out_dir / f"{page_name(pdf, page)}.png"
    if not png.exists():
        subprocess.run(["pdftoppm", "-r", str(DPI), "-f", str(page), "-l", str(page), "-png", "-singlefile",
                        str(pdf), str(png.with_suffix(""))], check=True)
    return png


def dump_page(res, source, path):
    regions = [{"label": r.label, "box": corners_to_bounds(r.box)} for r in res.layout]
    items = [{"text": it.text, "box": corners_to_bounds(it.box), "layout_id": it.layout_id} for it in res.items]
    path.write_text(json.dumps({"source": source, "regions": regions, "items": items}, ensure_ascii=False,
                               indent=0) + "\n")


SYSTEMS = ("layout", "rows", "tesseract")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--set", choices=("dev", "held-out", "fresh", "fresh2", "all"), default="all")
    ap.add_argument("--pages", default=str(DEPS / "bench_data" / "reading_order_kinds"))
    ap.add_argument("--show", type=int, default=0, help="print the first N pairs each system gets wrong")
    ap.add_argument("--page", help="only this page (a name from the table)")
    ap.add_argument("--truth", metavar="PAGE", help="print the truth lines of PAGE and stop")
    ap.add_argument("--dump", nargs=2, metavar=("PAGE", "FILE"), help="write PAGE's regions and items as JSON")
    ap.add_argument("--no-tesseract", action="store_true")
    ap.add_argument("--json")
    args = ap.parse_args()

    pages = [(DOCS / doc, page, kind, group) for doc, nums, kind, group in DOCUMENTS for page in nums
             if args.set in ("all", group)]
    only = args.truth or (args.dump[0] if args.dump else None) or args.page
    if only:
        pages = [p for p in pages if page_name(p[0], p[1]) == only]
        if not pages:
            sys.exit(f"no page {only}")
    if args.truth:
        for k, ln in enumerate(truth_lines(pages[0][0], pages[0][1])):
            print(f"{k:3d} ({ln[0]:5.0f},{ln[1]:5.0f})-({ln[2]:5.0f},{ln[3]:5.0f}) {ln[4][:90]}")
        return
    missing = sorted({str(p[0]) for p in pages if not p[0].is_file()})
    if missing:
        sys.exit("not installed (scripts/setup_bench.sh installs texlive-publishers-doc): " + ", ".join(missing))

    import cv2
    import _norvaocr

    out_dir = Path(args.pages)
    out_dir.mkdir(parents=True, exist_ok=True)
    p = _norvaocr.Pipeline()
    if not p.init(det=str(MODELS / "ppocrv6_det.onnx"), rec=str(MODELS / "ppocrv6_rec.onnx"),
                  dict=str(MODELS / "ppocrv6_dict.txt"), layout=str(MODELS / "layout.onnx")):
        sys.exit("models did not load")
    pngs = [render(pdf, page, out_dir) for pdf, page, _, _ in pages]
    systems = [s for s in SYSTEMS if not (s == "tesseract" and args.no_tesseract)]
    tess = {}
    pool = ThreadPoolExecutor(max_workers=4)
    if "tesseract" in systems:
        tess = {png: pool.submit(tesseract_lines, png) for png in pngs}

    totals = {}  # (set, system) -> [next, pairs, pages right, pages]
    rows = []
    print(f"{'page':44s} {'set':8s} {'kind':6s} {'lines':>5s} " + " ".join(f"{s:>13s}" for s in systems))
    for (pdf, page, kind, group), png in zip(pages, pngs):
        name = page_name(pdf, page)
        lines = truth_lines(pdf, page)
        truth = list(range(len(lines)))
        img = cv2.imread(str(png))
        res = p.run_with_layout(img, layout=True, reading_order=True)
        if args.dump:
            dump_page(res, f"{pdf.name} page {page} at {DPI} dpi", Path(args.dump[1]))
        orders = {"layout": (res.items, list(res.reading_order))}
        row_items = p.run(img)
        orders["rows"] = (row_items, list(range(len(row_items))))
        if "tesseract" in systems:
            t = tess[png].result()
            orders["tesseract"] = (t, list(range(len(t))))
        cells, record = [], {"page": name, "set": group, "kind": kind, "lines": len(lines)}
        matched = {s: match_items(orders[s][0], lines) for s in systems}
        # Only the lines every system found: a system is not judged on lines it did not read.
        common = set(truth)
        for s in systems:
            common &= {k for k in matched[s] if k is not None}
        truth_common = [k for k in truth if k in common]
        wrong = {}
        for s in systems:
            order = orders[s][1]
            _, nxt, pairs, _, _ = score(order, matched[s], truth_common)
            right = pairs > 0 and nxt == pairs
            for key in ((group, s), ("all", s), ((group, kind), s)):
                t = totals.setdefault(key, [0, 0, 0, 0])
                t[0] += nxt
                t[1] += pairs
                t[2] += right
                t[3] += pairs > 0  # a page with fewer than two lines found by all is not scored
            cells.append(f"{nxt:4d}/{pairs:<4d}{'*' if right else ' ':>4s}")
            record[s] = {"next": nxt, "pairs": pairs}
            if args.show:
                wrong[s] = wrong_pairs(order, matched[s], truth_common)
        print(f"{name:44s} {group:8s} {kind:6s} {len(lines):5d} " + " ".join(f"{c:>13s}" for c in cells))
        for s, pairs in wrong.items():
            for a, b in pairs[:args.show]:
                print(f"      {s:9s} after {lines[a][4][:38]!r} not {lines[b][4][:38]!r}")
        rows.append(record)
    pool.shutdown()

    print("\nnext line right, and pages wholly right (* above):")
    groups = sorted({k[0] for k in totals if isinstance(k[0], str)}, key=lambda g: ("dev", "held-out", "fresh", "fresh2", "all").index(g))
    for g in groups:
        print(f"  {g:9s} " + "   ".join(
            f"{s} {100 * totals[(g, s)][0] / max(totals[(g, s)][1], 1):5.1f}% {totals[(g, s)][2]:2d}/{totals[(g, s)][3]}"
            for s in systems))
    for key in sorted(k for k in totals if isinstance(k[0], tuple)):
        (g, kind), s = key
        if s == systems[0]:
            print(f"  {g:9s} {kind:7s}" + "   ".join(
                f"{s2} {100 * totals[((g, kind), s2)][0] / max(totals[((g, kind), s2)][1], 1):5.1f}%"
                f" {totals[((g, kind), s2)][2]:2d}/{totals[((g, kind), s2)][3]}" for s2 in systems))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"peak memory of the engine's process: {peak:.0f} MiB")
    if args.json:
        Path(args.json).write_text(json.dumps(rows, indent=1))


def wrong_pairs(order, line_of_item, truth):
    """Truth pairs (a, b) where the system's next line after a is not b."""
    rank = line_ranks(order, line_of_item)
    seq = [k for k in truth if k in rank]
    by_rank = sorted(seq, key=lambda k: rank[k])
    nxt = dict(zip(by_rank, by_rank[1:]))
    return [(a, b) for a, b in zip(seq, seq[1:]) if nxt.get(a) != b]


if __name__ == "__main__":
    main()
