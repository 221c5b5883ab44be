#!/usr/bin/env python3
"""Searchable PDFs of degraded scans: OCRmyPDF with Tesseract, OCRmyPDF with this engine (the
norvaocr.ocrmypdf plugin) and the norvaocr command's --format pdf, run interleaved, idle and
beside a fixed background load.

    .deps/venv/bin/python bench/ocrmypdf_bench.py [--quick] [--jobs 1 2 4 8] [--load N]
        [--rounds R] [--keep DIR]

Pages: pages of manuals from several Debian packages (DOCUMENTS; a document not installed is
left out with a line saying so: scripts/setup_bench.sh installs them), a page with under 300
characters of text giving way to the next; and two-column pages, each two further source pages
shrunk to half size side by side. Each page is rendered in grey at 300 dpi by pdftoppm, turned
by 0.5 to 1.5 degrees (both ways, about its centre, the canvas grown to hold it), blurred
(Gaussian, sigma 0.8), noised (sigma 6, seeded per page) and stored as JPEG of quality 60; one
page in four is instead thresholded to one bit (PNG). All pages make one image-only PDF
(img2pdf), so every side must read every page.

Truth: each source page's words and their boxes as `pdftotext -bbox` gives them, taken through
the same shrinking and turn onto the scan; its text as `pdftotext` gives it (two-column pages:
the left page's, then the right's).

Sides, each one process tree per run: `ocrmypdf --output-type pdf --optimize 0 --jobs N` with
`-l eng` (Tesseract) or `--plugin norvaocr.ocrmypdf` (its default, tiny models), and
`norvaocr --format pdf --workers N --dpi 300` (the command's default models). Runs are
interleaved: every round goes through idle and loaded, each --jobs value and each side, the
sides in a turned order from round to round.

Printed per load and --jobs: pages a second (the median over rounds) and its ratio to
Tesseract's, CPU seconds of the whole process tree (user + system, children included), and peak
memory: the largest sum of resident memory over the tree's processes, sampled every 50 ms, and
its ratio to Tesseract's. Per side, from its first run: the error rate of `pdftotext` (default
mode, then -raw) of each output page against the truth text (edit distance over the truth's
length, whitespace runs made one space, NFKC), summed over pages; words placed: the share of
truth words that the output's text layer holds with the same text and a centre inside the
word's box on the scan (all pages, then two-column pages alone); and how often OCRmyPDF said it
suppressed text of an improbable aspect ratio.

"loaded": --load processes (default: as many as the usable cores) spinning beside the run, from
before it starts until it ends; "idle": none (other work on the machine is not stopped).
"""
import argparse
import math
import os
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import unicodedata
from html import unescape
from pathlib import Path

import cv2
import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from cli_workers import tree_rss  # noqa: E402  resident memory summed over a process tree

DPI = 300
R = "/usr/share/doc/r-doc-pdf/manual/"
# (pdf, single pages, two-column pages): none of the packages kept aside for judging.
DOCUMENTS = [
    (R + "R-FAQ.pdf", 2, 1), (R + "R-ints.pdf", 2, 1),
    ("/usr/share/doc/gnuplot/gnuplot.pdf", 2, 1),
    ("/usr/share/doc/libtasn1-doc/libtasn1.pdf", 2, 1),
    ("/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf", 2, 0),
    ("/usr/share/doc/why3-doc-pdf/manual.pdf", 2, 1),
    ("/usr/share/doc/python-reportlab-doc/reportlab-userguide.pdf", 2, 1),
    ("/usr/share/doc/gnutls-doc/gnutls.pdf", 2, 0),
]
QUICK = [(R + "R-FAQ.pdf", 1, 1), ("/usr/share/doc/gnuplot/gnuplot.pdf", 1, 0),
         ("/usr/share/doc/libtasn1-doc/libtasn1.pdf", 1, 1)]
WORD = re.compile(r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">(.*?)</word>')
SUPPRESSED = "improbable aspect ratio"
SIDES = ("tesseract", "plugin", "command")


def pdf_text(pdf, page=None, raw=False):
    args = ["pdftotext", "-enc", "UTF-8"] + (["-raw"] if raw else []) + \
        (["-f", str(page), "-l", str(page)] if page else []) + [str(pdf), "-"]
    return subprocess.run(args, capture_output=True, text=True, check=True).stdout


def pdf_words(pdf, page):
    """(text, x0, y0, x1, y1 in pixels at DPI) of each word of a page."""
    html = subprocess.run(["pdftotext", "-bbox", "-f", str(page), "-l", str(page), str(pdf), "-"],
                          capture_output=True, text=True, check=True).stdout
    k = DPI / 72.0
    return [(unescape(t), float(a) * k, float(b) * k, float(c) * k, float(d) * k) for a, b, c, d, t in WORD.findall(html)]


def page_count(pdf):
    info = subprocess.run(["pdfinfo", str(pdf)], capture_output=True, text=True, check=True).stdout
    return int(next(line.split()[1] for line in info.splitlines() if line.startswith("Pages:")))


def norm(text):
    return " ".join(unicodedata.normalize("NFKC", text).split())


def key(word):
    return unicodedata.normalize("NFKC", word).lower()


def edit_distance(a, b):
    """Levenshtein distance, one row at a time with numpy: the left-to-right insertions of a
    row are a running minimum."""
    if not a or not b:
        return max(len(a), len(b))
    bb = np.frombuffer(b.encode("utf-32-le"), dtype=np.uint32)
    idx = np.arange(len(b) + 1)
    prev = idx.copy()
    for i, ca in enumerate(np.frombuffer(a.encode("utf-32-le"), dtype=np.uint32)):
        cost = (bb != ca).astype(np.int64)
        best = np.empty_like(prev)
        best[0] = i + 1
        best[1:] = np.minimum(prev[1:] + 1, prev[:-1] + cost)
        prev = np.minimum.accumulate(best - idx) + idx
    return int(prev[-1])


def choose_pages(documents):
    """[(kind, [(pdf, page), ...])]: single pages and two-column pairs, `share`s at even
    fractions of each document, each page with at least 300 characters of its own text."""
    chosen = []
    for pdf, singles, pairs in documents:
        if not Path(pdf).is_file():
            print(f"left out {pdf}: not installed (scripts/setup_bench.sh)")
            continue
        n = page_count(pdf)
        wanted = singles + 2 * pairs
        pages = []
        for k in range(1, wanted + 1):
            page = max(1, n * k // (wanted + 1))
            while page < n and (page in pages or len(norm(pdf_text(pdf, page))) < 300):
                page += 1
            pages.append(page)
        chosen += [("single", [(pdf, p)]) for p in pages[:singles]]
        chosen += [("two-column", [(pdf, pages[singles + 2 * k]), (pdf, pages[singles + 2 * k + 1])])
                   for k in range(pairs)]
    return chosen


def render(pdf, page, folder):
    stem = folder / f"src_{abs(hash((pdf, page))) % 10**8}"
    if not Path(str(stem) + ".png").exists():
        subprocess.run(["pdftoppm", "-gray", "-r", str(DPI), "-f", str(page), "-l", str(page), "-singlefile", "-png",
                        pdf, str(stem)], check=True)
    return cv2.imread(str(stem) + ".png", cv2.IMREAD_GRAYSCALE)


def make_scan(index, kind, sources, folder):
    """The degraded scan of one page (written as an image file) and its truth: text and word
    quads on the scan."""
    import PIL.Image

    images = [render(pdf, page, folder) for pdf, page in sources]
    words = []
    if kind == "single":
        canvas = images[0]
        placed = [(1.0, 0.0, 0.0)]
    else:
        h, w = images[0].shape
        canvas = np.full((h, w), 255, np.uint8)
        half = [cv2.resize(img, (w // 2 - 40, (w // 2 - 40) * img.shape[0] // img.shape[1]),
                           interpolation=cv2.INTER_AREA) for img in images]
        placed = []
        for k, img in enumerate(half):
            x, y = 20 + k * (w // 2 + 20), (h - img.shape[0]) // 2
            hh = min(img.shape[0], h - y)
            canvas[y:y + hh, x:x + img.shape[1]] = img[:hh]
            placed.append((img.shape[1] / images[k].shape[1], float(x), float(y)))
    rng = np.random.default_rng([17, index])
    angle = (0.5 + rng.random()) * (1 if index % 2 else -1)
    h, w = canvas.shape
    rot = cv2.getRotationMatrix2D((w / 2.0, h / 2.0), angle, 1.0)
    cos, sin = abs(rot[0, 0]), abs(rot[0, 1])
    out_w, out_h = int(math.ceil(w * cos + h * sin)), int(math.ceil(w * sin + h * cos))
    rot[0, 2] += (out_w - w) / 2.0
    rot[1, 2] += (out_h - h) / 2.0
    scan = cv2.warpAffine(canvas, rot, (out_w, out_h), flags=cv2.INTER_CUBIC, borderValue=255)
    scan = cv2.GaussianBlur(scan, (0, 0), 0.8)
    scan = np.clip(scan.astype(np.float32) + rng.normal(0, 6, scan.shape), 0, 255).astype(np.uint8)
    text = []
    for (pdf, page), (scale, ox, oy) in zip(sources, placed):
        text.append(norm(pdf_text(pdf, page)))
        for t, x0, y0, x1, y1 in pdf_words(pdf, page):
            corners = np.array([[x0, y0], [x1, y0], [x1, y1], [x0, y1]]) * scale + [ox, oy]
            quad = (np.hstack([corners, np.ones((4, 1))]) @ rot.T).tolist()
            words.append((key(t), quad))
    if index % 4 == 3:  # one bit
        _, bits = cv2.threshold(scan, 0, 255, cv2.THRESH_BINARY | cv2.THRESH_OTSU)
        path = folder / f"scan_{index:02d}.png"
        PIL.Image.fromarray(bits).convert("1").save(path, dpi=(DPI, DPI))
    else:
        path = folder / f"scan_{index:02d}.jpg"
        PIL.Image.fromarray(scan).save(path, quality=60, dpi=(DPI, DPI))
    return path, {"kind": kind, "text": " ".join(text), "words": words}


def inside(point, quad):
    signs = set()
    for a, b in zip(quad, quad[1:] + quad[:1]):
        signs.add((b[0] - a[0]) * (point[1] - a[1]) - (b[1] - a[1]) * (point[0] - a[0]) > 0)
    return len(signs) == 1


def accuracy(out, truth):
    """Error rates of pdftotext's default and raw text, and words placed (all, two-column)."""
    errors = {False: 0, True: 0}
    placed = {"all": [0, 0], "two-column": [0, 0]}
    for k, page in enumerate(truth, 1):
        for raw in errors:
            errors[raw] += edit_distance(norm(pdf_text(out, k, raw)), page["text"])
        layer = {}
        for t, x0, y0, x1, y1 in pdf_words(out, k):
            layer.setdefault(key(t), []).append(((x0 + x1) / 2, (y0 + y1) / 2))
        for text, quad in page["words"]:
            hit = any(inside(c, quad) for c in layer.get(text, []))
            for kind in ("all", page["kind"]):
                if kind in placed:
                    placed[kind][0] += hit
                    placed[kind][1] += 1
    length = sum(len(p["text"]) for p in truth)
    return errors[False] / length, errors[True] / length, {k: v[0] / max(v[1], 1) for k, v in placed.items()}


def run(command, env):
    """Wall seconds, CPU seconds of the process tree, peak summed resident MB and its stderr."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    with tempfile.TemporaryFile("w+") as errors:
        start = time.perf_counter()
        child = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=errors, text=True)
        peak = 0
        while child.poll() is None:
            peak = max(peak, tree_rss(child.pid))
            time.sleep(0.05)
        wall = time.perf_counter() - start
        errors.seek(0)
        said = errors.read()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if child.returncode != 0:
        sys.exit(f"{command[:4]} failed:\n{said[-2000:]}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, peak / 2**20, said


class Load:
    """`count` spinning processes while the block lasts."""

    def __init__(self, count):
        self.count, self.procs = count, []

    def __enter__(self):
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(self.count)]
        time.sleep(0.5)
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.send_signal(signal.SIGKILL)
        for p in self.procs:
            p.wait()


def main():
    cores = len(os.sched_getaffinity(0))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="5 pages, --jobs 1 and 4, one round")
    ap.add_argument("--jobs", type=int, nargs="+", help="--jobs values (default 1 2 4 8)")
    ap.add_argument("--load", type=int, default=cores, help="spinning processes beside the loaded runs")
    ap.add_argument("--rounds", type=int, help="rounds of runs (default 2, --quick 1)")
    ap.add_argument("--sides", nargs="+", choices=SIDES, default=list(SIDES))
    ap.add_argument("--loads", nargs="+", choices=("idle", "loaded"), default=["idle", "loaded"])
    ap.add_argument("--keep", type=Path, help="keep the scans and the outputs in this folder")
    args = ap.parse_args()
    jobs = args.jobs or ([1, 4] if args.quick else [1, 2, 4, 8])
    rounds = args.rounds or (1 if args.quick else 2)
    python = Path(sys.executable)
    ocrmypdf = shutil.which("ocrmypdf", path=str(python.parent)) or "ocrmypdf"
    folder = Path(tempfile.mkdtemp(prefix="ocrmypdf_bench_")) if args.keep is None else args.keep
    folder.mkdir(parents=True, exist_ok=True)

    import img2pdf

    pages = choose_pages(QUICK if args.quick else DOCUMENTS)
    scans, truth = [], []
    for k, (kind, sources) in enumerate(pages):
        path, t = make_scan(k, kind, sources, folder)
        scans.append(str(path))
        truth.append(t)
    source = folder / "scanned.pdf"
    source.write_bytes(img2pdf.convert(scans))
    documents = len({pdf for _, sources in pages for pdf, _ in sources})
    print(f"{len(pages)} scanned pages ({sum(t['kind'] == 'two-column' for t in truth)} two-column, "
          f"{sum(1 for s in scans if s.endswith('.png'))} one-bit) of {documents} documents at {DPI} dpi; "
          f"{cores} usable cores; loaded: {args.load} spinning processes; {rounds} round(s)", flush=True)

    env = {k: v for k, v in os.environ.items()
           if k not in ("ORT_NUM_THREADS", "ORT_SPIN", "ORT_ARENA", "NORVAOCR_MODELS", "NORVAOCR_OCRMYPDF_MODELS")}
    common = ["--output-type", "pdf", "--optimize", "0"]

    def command(side, n, out):
        if side == "tesseract":
            return [ocrmypdf, *common, "--jobs", str(n), "-l", "eng", str(source), str(out)]
        if side == "plugin":
            return [ocrmypdf, "--plugin", "norvaocr.ocrmypdf", *common, "--jobs", str(n), str(source), str(out)]
        return [str(python), "-m", "norvaocr", "--format", "pdf", "--workers", str(n), "--dpi", str(DPI),
                str(source), "-o", str(out)]

    times = {}
    quality = {}
    for r in range(rounds):
        for load in args.loads:
            for n in jobs:
                sides = args.sides[r % len(args.sides):] + args.sides[:r % len(args.sides)]
                for side in sides:
                    out = folder / f"{side}.pdf"
                    if load == "loaded":
                        with Load(args.load):
                            wall, cpu, peak, said = run(command(side, n, out), env)
                    else:
                        wall, cpu, peak, said = run(command(side, n, out), env)
                    times.setdefault((load, n, side), []).append((len(pages) / wall, cpu, peak))
                    print(f"  round {r + 1} {load:6} --jobs {n} {side:9} {len(pages) / wall:6.3f} pages/s "
                          f"{cpu:7.1f} CPU s {peak:7.0f} MB", flush=True)
                    if side not in quality:
                        quality[side] = (*accuracy(out, truth), said.count(SUPPRESSED))

    for load in args.loads:
        print(f"\n{load}: pages/s (x Tesseract), CPU s, peak MB summed over processes (x Tesseract)")
        print(f"{'--jobs':>6} " + " ".join(f"{side:>36}" for side in args.sides))
        for n in jobs:
            cells = []
            base = times.get((load, n, "tesseract"))
            for side in args.sides:
                got = times[(load, n, side)]
                rate = statistics.median(g[0] for g in got)
                cpu = statistics.median(g[1] for g in got)
                peak = max(g[2] for g in got)
                if base and side != "tesseract":
                    b_rate = statistics.median(g[0] for g in base)
                    b_peak = max(g[2] for g in base)
                    cells.append(f"{rate:6.3f} ({rate / b_rate:4.2f}x) {cpu:6.1f} {peak:5.0f} ({peak / b_peak:4.2f}x)")
                else:
                    cells.append(f"{rate:6.3f}         {cpu:6.1f} {peak:5.0f}        ")
            print(f"{n:>6} " + " ".join(f"{c:>36}" for c in cells))
    print(f"\n{'side':10} {'CER default':>11} {'CER raw':>8} {'placed':>7} {'2-column':>8} {'suppressed':>10}")
    for side, (default, raw, placed, suppressed) in quality.items():
        print(f"{side:10} {100 * default:10.2f}% {100 * raw:7.2f}% {100 * placed['all']:6.1f}% "
              f"{100 * placed.get('two-column', 0):7.1f}% {suppressed:10d}")
    if args.keep is None:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
