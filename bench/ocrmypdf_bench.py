#!/usr/bin/env python3
"""OCRmyPDF with this engine (the norvaocr.ocrmypdf plugin) against OCRmyPDF with Tesseract, on
one image-only PDF of real pages, in one run.

    .deps/venv/bin/python bench/ocrmypdf_bench.py [--jobs N] [--dpi 300]

Sides: OCRmyPDF with Tesseract (-l eng); with this engine as the plugin reads by default (the
packaged models with the PP-OCRv6 tiny detector and recognizer); and with this engine and its
full-size detector and recognizer (NORVAOCR_OCRMYPDF_MODELS=full).

Pages: 20 pages of six Debian manuals (r-doc-pdf's R-intro, R-exts, R-admin, R-lang and R-data,
gnuplot-doc's gnuplot), four or three at fixed fractions of each document (a page with under
300 characters of its own text gives way to the next one), rendered in grey at --dpi by pdftoppm
and made into one PDF of images by img2pdf, so that both sides must read every page. Each side
is one `ocrmypdf --output-type pdf --optimize 0 --jobs N` process tree, timed from its start
(model loading included); peak memory is the largest sum of resident memory over the tree.
The error rate compares `pdftotext` of each output page with `pdftotext` of the manual's own
page: the edit distance of the two texts with whitespace runs made one space (and NFKC, so
that a ligature counts as its letters), over the length of the manual's text, summed over the
pages. One run's figures: the machine is shared, so read the ratios.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unicodedata
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from cli_workers import timed  # noqa: E402  the same process-tree timer and memory sampler

R = "/usr/share/R/doc/manual/"
DOCUMENTS = [(R + "R-intro.pdf", 4), (R + "R-exts.pdf", 4), (R + "R-admin.pdf", 3), (R + "R-lang.pdf", 3),
             (R + "R-data.pdf", 3), ("/usr/share/doc/gnuplot/gnuplot.pdf", 3)]


def pdf_text(pdf, page=None):
    args = ["pdftotext", "-enc", "UTF-8"] + (["-f", str(page), "-l", str(page)] if page else []) + [str(pdf), "-"]
    return subprocess.run(args, capture_output=True, text=True, check=True).stdout


def page_count(pdf):
    info = subprocess.run(["pdfinfo", str(pdf)], capture_output=True, text=True, check=True).stdout
    return int(next(line.split()[1] for line in info.splitlines() if line.startswith("Pages:")))


def choose_pages():
    """(document, page) pairs: `share` pages at even fractions of each document."""
    chosen = []
    for pdf, share in DOCUMENTS:
        n = page_count(pdf)
        for k in range(1, share + 1):
            page = max(1, n * k // (share + 1))
            while page < n and len(norm(pdf_text(pdf, page))) < 300:
                page += 1
            chosen.append((pdf, page))
    return chosen


def norm(text):
    return " ".join(unicodedata.normalize("NFKC", text).split())


def edit_distance(a, b):
    """Levenshtein distance, one row at a time with numpy: the left-to-right insertions of a
    row are a running minimum."""
    if not a or not b:
        return max(len(a), len(b))
    bb = np.frombuffer(b.encode("utf-32-le"), dtype=np.uint32)
    idx = np.arange(len(b) + 1)
    prev = idx.copy()
    for i, ca in enumerate(a.encode("utf-32-le")[k:k + 4] for k in range(0, 4 * len(a), 4)):
        cost = (bb != np.frombuffer(ca, dtype=np.uint32)[0]).astype(np.int64)
        best = np.empty_like(prev)
        best[0] = i + 1
        best[1:] = np.minimum(prev[1:] + 1, prev[:-1] + cost)
        prev = np.minimum.accumulate(best - idx) + idx
    return int(prev[-1])


def make_source(pages, dpi, folder):
    import img2pdf

    images = []
    for k, (pdf, page) in enumerate(pages):
        stem = folder / f"page_{k:02d}"
        subprocess.run(["pdftoppm", "-gray", "-r", str(dpi), "-f", str(page), "-l", str(page), "-singlefile",
                        "-png", pdf, str(stem)], check=True)
        images.append(str(stem) + ".png")
    source = folder / "scanned.pdf"
    source.write_bytes(img2pdf.convert(images))
    return source


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)), help="OCRmyPDF's --jobs, both sides")
    ap.add_argument("--dpi", type=int, default=300, help="resolution the pages are scanned at")
    ap.add_argument("--keep", type=Path, help="keep the source and the outputs in this folder")
    args = ap.parse_args()
    ocrmypdf = shutil.which("ocrmypdf", path=str(Path(sys.executable).parent)) or "ocrmypdf"
    folder = Path(tempfile.mkdtemp(prefix="ocrmypdf_bench_")) if args.keep is None else args.keep
    folder.mkdir(parents=True, exist_ok=True)
    pages = choose_pages()
    source = make_source(pages, args.dpi, folder)
    truth = [norm(pdf_text(pdf, page)) for pdf, page in pages]
    print(f"{len(pages)} pages scanned at {args.dpi} dpi from {len(DOCUMENTS)} manuals; OCRmyPDF --jobs {args.jobs}")
    common = ["--output-type", "pdf", "--optimize", "0", "--jobs", str(args.jobs)]
    plugin = [ocrmypdf, "--plugin", "norvaocr.ocrmypdf", *common]
    env = {k: v for k, v in os.environ.items() if k not in ("ORT_NUM_THREADS", "NORVAOCR_MODELS",
                                                            "NORVAOCR_OCRMYPDF_MODELS")}
    sides = {"tesseract": ([ocrmypdf, *common, "-l", "eng"], env), "norvaocr": (plugin, env),
             "norva-full": (plugin, dict(env, NORVAOCR_OCRMYPDF_MODELS="full"))}
    rows = {}
    for name, (command, side_env) in sides.items():
        out = folder / f"{name}.pdf"
        wall, peak = timed(command + [str(source), str(out)], side_env)
        errors = sum(edit_distance(norm(pdf_text(out, k + 1)), ref) for k, ref in enumerate(truth))
        rows[name] = (wall, len(pages) / wall, errors / sum(len(t) for t in truth), peak)
    print(f"{'engine':<10} {'seconds':>8} {'pages/s':>8} {'CER':>7} {'peak MB':>8}")
    for name, (wall, rate, cer, peak) in rows.items():
        print(f"{name:<10} {wall:8.1f} {rate:8.3f} {100 * cer:6.2f}% {peak:8.0f}")
    t = rows["tesseract"]
    for name in ("norvaocr", "norva-full"):
        n = rows[name]
        print(f"{name} / tesseract: {n[1] / t[1]:.2f}x the pages a second, {n[2] / t[2]:.2f}x the error rate")
    if args.keep is None:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
