#!/usr/bin/env python3
"""Word boxes on real pages against the PDF's own word boxes: norvaocr's words against
RapidOCR's, on the same pages and the same model files, in one run; and what words cost.

    .deps/venv/bin/python bench/word_boxes.py [--threads 4] [--repeat 3] [--pages DIR] [--json FILE]
        [--only tuning|held-out] [--cost-only]

Pages: pages of Debian -doc manuals (gnuplot-doc, r-doc-pdf, glpk-doc, octave-doc; see
scripts/setup_bench.sh) rendered with pdftoppm -r 150 into DIR (default
.deps/bench_data/word_pages). Truth: each page's words as `pdftotext -bbox` gives them (the
font's box of each word), in pixels. Two sets of documents: "tuning" (gnuplot, R-intro), on
which the word mapping was developed, and "held-out" (R-data, glpk, octave), looked at only to
report; the held-out figures are the ones that count.

norvaocr (project venv): Pipeline.run(img, words=True) on the PP-OCRv6 small detector and
recognizer; RapidOCR 3.x (.deps/bench-venv) on the same model files with return_word_box=True,
its detector told the same 1280-pixel side. Each side runs in a child process of its own, pinned
to the same --threads cores with that many runtime threads.

Per set and side: the median over truth words of the best IoU of a read word's axis-aligned box
with the truth word's box (0 when none overlaps), and the share of truth words at IoU >= 0.5.
Time: norvaocr's seconds per page with and without words (median of --repeat runs of each,
taking turns after an untimed run of the page) and their ratio, also in CPU seconds of its process (steadier than wall time on a
shared machine), and RapidOCR's with return_word_box; peak resident memory.
"""
import argparse
import json
import os
import re
import resource
import statistics
import subprocess
import time
from html import unescape
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEPS = Path(os.environ.get("NORVA_DEPS_DIR", ROOT / ".deps"))
MODELS = DEPS / "models"
DET, REC, DICT = (MODELS / f for f in ("ppocrv6_det.onnx", "ppocrv6_rec.onnx", "ppocrv6_dict.txt"))
DET_MAX_SIDE = 1280  # what norvaocr's detector sees on these pages; RapidOCR is told so
DPI = 150
GNUPLOT = Path("/usr/share/doc/gnuplot/gnuplot.pdf")
R_MANUALS = Path("/usr/share/R/doc/manual")
GLPK = Path("/usr/share/doc/glpk-doc/glpk.pdf")
OCTAVE = Path("/usr/share/doc/octave/octave.pdf")
# (set, pdf, 1-based pages): running text, lists and code of each manual.
DOCUMENTS = [
    ("tuning", GNUPLOT, [30, 60, 90, 120]),
    ("tuning", R_MANUALS / "R-intro.pdf", [12, 30, 50, 70]),
    ("held-out", R_MANUALS / "R-data.pdf", [6, 12, 20, 28]),
    ("held-out", GLPK, [15, 40, 70, 100]),
    ("held-out", OCTAVE, [40, 200, 420, 700]),
]
WORD = re.compile(r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">(.*?)</word>')


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def prepare_pages(out_dir):
    """Renders every page once and writes its truth words beside it; [(set, png)]."""
    out_dir.mkdir(parents=True, exist_ok=True)
    pages = []
    for split, pdf, numbers in DOCUMENTS:
        if not pdf.is_file():
            print(f"skipped {pdf}: not installed (scripts/setup_bench.sh)")
            continue
        for n in numbers:
            png = out_dir / f"{pdf.stem}-{n:04d}.png"
            truth = png.with_suffix(".json")
            if not png.exists():
                subprocess.run(["pdftoppm", "-r", str(DPI), "-f", str(n), "-l", str(n), "-png", "-singlefile",
                                str(pdf), str(png.with_suffix(""))], check=True)
            if not truth.exists():
                html = subprocess.run(["pdftotext", "-bbox", "-f", str(n), "-l", str(n), str(pdf), "-"],
                                      capture_output=True, text=True, check=True).stdout
                k = DPI / 72.0
                words = [[unescape(t), [float(a) * k, float(b) * k, float(c) * k, float(d) * k]]
                         for a, b, c, d, t in WORD.findall(html)]
                truth.write_text(json.dumps(words))
            pages.append((split, png))
    return pages


def bounds(quad):
    xs = [p[0] for p in quad]
    ys = [p[1] for p in quad]
    return [min(xs), min(ys), max(xs), max(ys)]


def timed(fn, repeat):
    """Median wall seconds, median CPU seconds of the whole process (all runtime threads; on a
    shared machine less disturbed by other loads than wall time) and the last result."""
    times, cpu, out = [], [], None
    for _ in range(repeat):
        t0, c0 = time.perf_counter(), time.process_time()
        out = fn()
        times.append(time.perf_counter() - t0)
        cpu.append(time.process_time() - c0)
    return statistics.median(times), statistics.median(cpu), out


def child_norva(args, pages):
    import cv2
    import _norvaocr

    p = _norvaocr.Pipeline()
    if not p.init(det=str(DET), rec=str(REC), dict=str(DICT)):
        raise SystemExit("norvaocr: models did not load")
    imgs = [cv2.imread(str(f)) for f in pages]
    out = []
    for f, img in zip(pages, imgs):
        # A page's first run sets up the runtime for its crop widths: untimed, then the two
        # calls take turns, so that neither gains from running second.
        p.run(img, words=True)
        runs = {False: [], True: []}
        for _ in range(args.repeat):
            for words in (False, True):
                runs[words].append(timed(lambda: p.run(img, words=words), 1))
        t_plain, c_plain = (statistics.median(r[i] for r in runs[False]) for i in (0, 1))
        t_words, c_words = (statistics.median(r[i] for r in runs[True]) for i in (0, 1))
        items = runs[True][-1][2]
        out.append({"page": f.name, "plain_s": t_plain, "words_s": t_words, "plain_cpu": c_plain, "words_cpu": c_words,
                    "words": [[w.text, bounds(w.box)] for i in items for w in i.words]})
    return out


def child_peer(args, pages):
    import cv2
    from rapidocr import RapidOCR

    ocr = RapidOCR(params={
        "Global.use_cls": False, "Global.log_level": "error",
        "Det.model_path": str(DET), "Det.limit_type": "max", "Det.limit_side_len": DET_MAX_SIDE,
        "Rec.model_path": str(REC), "Rec.rec_keys_path": str(DICT),
        "EngineConfig.onnxruntime.intra_op_num_threads": args.threads,
        "EngineConfig.onnxruntime.inter_op_num_threads": 1})
    imgs = [cv2.imread(str(f)) for f in pages]
    ocr(imgs[0], use_cls=False, return_word_box=True)  # warm-up
    out = []
    for f, img in zip(pages, imgs):
        t_words, _, r = timed(lambda: ocr(img, use_cls=False, return_word_box=True), args.repeat)
        words = []
        for line in r.word_results or []:
            for text, _score, box in line:
                if box is not None and len(box) == 4:
                    words.append([text, bounds([[float(x), float(y)] for x, y in box])])
        out.append({"page": f.name, "words_s": t_words, "words": words})
    return out


def iou(a, b):
    w = min(a[2], b[2]) - max(a[0], b[0])
    h = min(a[3], b[3]) - max(a[1], b[1])
    if w <= 0 or h <= 0:
        return 0.0
    inter = w * h
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0


def best_ious(truth, read):
    """Per truth word, the best IoU of any read word's box with it."""
    return [max((iou(t[1], r[1]) for r in read), default=0.0) for t in truth if t[0].strip()]


def summary(ious):
    if not ious:
        return "-"
    return f"median IoU {statistics.median(ious):.3f}, IoU >= 0.5: {sum(v >= 0.5 for v in ious) / len(ious):6.1%}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--pages", default=str(DEPS / "bench_data" / "word_pages"))
    ap.add_argument("--only", choices=["tuning", "held-out"], help="report one set alone")
    ap.add_argument("--cost-only", action="store_true", help="norvaocr alone: what words cost in time")
    ap.add_argument("--json")
    ap.add_argument("--child", choices=["norva", "peer"], help=argparse.SUPPRESS)
    ap.add_argument("--page-list", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.child:
        pages = [Path(p) for p in json.loads(args.page_list)] if args.page_list else \
            sorted(Path(args.pages).glob("*.png"), key=lambda f: f.name)
        out = (child_norva if args.child == "norva" else child_peer)(args, pages)
        print(json.dumps({"pages": out, "peak_mb": peak_mb()}))
        return

    pages = [(s, p) for s, p in prepare_pages(Path(args.pages)) if args.only in (None, s)]
    if not pages:
        raise SystemExit("no pages: install the -doc packages (scripts/setup_bench.sh)")
    cores = sorted(os.sched_getaffinity(0))[:args.threads]
    print(f"{len(pages)} pages in {args.pages}; {args.threads} threads on cores {cores}; "
          f"median of {args.repeat} runs per page")
    args.page_list = json.dumps([str(p) for _, p in pages])
    ours = run_child("norva", args, cores)
    if args.cost_only:
        plain, words = (sum(p[k] for p in ours["pages"]) for k in ("plain_s", "words_s"))
        plain_cpu, words_cpu = (sum(p[k] for p in ours["pages"]) for k in ("plain_cpu", "words_cpu"))
        print(f"norvaocr over {len(pages)} pages: {plain:.2f} s without words, {words:.2f} s with "
              f"(x{words / plain:.3f}); CPU {plain_cpu:.2f} s and {words_cpu:.2f} s (x{words_cpu / plain_cpu:.3f})")
        return
    theirs = run_child("peer", args, cores)

    by_set = {}
    rows = []
    print(f"\n{'page':18s} {'set':8s} {'words':>6s} {'IoU>=0.5 norva':>15s} {'peer':>6s} "
          f"{'s/page plain':>12s} {'words':>6s} {'peer':>6s}")
    for (split, png), a, b in zip(pages, ours["pages"], theirs["pages"]):
        truth = json.loads(png.with_suffix(".json").read_text())
        ia, ib = best_ious(truth, a["words"]), best_ious(truth, b["words"])
        s = by_set.setdefault(split, {"norva": [], "peer": [], "plain": 0.0, "words": 0.0, "peer_s": 0.0,
                                      "plain_cpu": 0.0, "words_cpu": 0.0})
        s["norva"] += ia
        s["peer"] += ib
        s["plain"] += a["plain_s"]
        s["words"] += a["words_s"]
        s["peer_s"] += b["words_s"]
        s["plain_cpu"] += a["plain_cpu"]
        s["words_cpu"] += a["words_cpu"]
        share = (lambda v: sum(x >= 0.5 for x in v) / len(v) if v else 0.0)
        print(f"{png.stem:18s} {split:8s} {len(ia):6d} {share(ia):15.1%} {share(ib):6.1%} "
              f"{a['plain_s']:12.3f} {a['words_s']:6.3f} {b['words_s']:6.3f}")
        rows.append({"page": png.name, "set": split, "norva": ia, "peer": ib,
                     "times": [a["plain_s"], a["words_s"], b["words_s"]]})
    for split in ("tuning", "held-out"):
        if split not in by_set:
            continue
        s = by_set[split]
        print(f"\n{split} ({len(s['norva'])} truth words):")
        print(f"  norvaocr words=True : {summary(s['norva'])}")
        print(f"  RapidOCR word boxes : {summary(s['peer'])}")
        print(f"  seconds: norvaocr {s['plain']:.2f} without words, {s['words']:.2f} with "
              f"(x{s['words'] / s['plain']:.3f}); RapidOCR {s['peer_s']:.2f} with word boxes")
        print(f"  norvaocr CPU seconds: {s['plain_cpu']:.2f} without words, {s['words_cpu']:.2f} with "
              f"(x{s['words_cpu'] / s['plain_cpu']:.3f})")
    print(f"\npeak resident memory: norvaocr {ours['peak_mb']:.0f} MB, RapidOCR {theirs['peak_mb']:.0f} MB")
    if args.json:
        Path(args.json).write_text(json.dumps({"rows": rows, "peak_mb": [ours["peak_mb"], theirs["peak_mb"]]}))


def run_child(side, args, cores):
    python = DEPS / ("venv" if side == "norva" else "bench-venv") / "bin" / "python"
    if not python.exists():
        raise SystemExit(f"{python} is missing: run scripts/setup_bench.sh")
    env = dict(os.environ, ORT_NUM_THREADS=str(args.threads), OMP_NUM_THREADS=str(args.threads))
    cmd = [str(python), __file__, "--child", side, "--threads", str(args.threads), "--repeat", str(args.repeat),
           "--pages", args.pages, "--page-list", args.page_list]
    res = subprocess.run(cmd, env=env, capture_output=True, text=True,
                         preexec_fn=lambda: os.sched_setaffinity(0, cores))
    if res.returncode != 0:
        raise SystemExit(f"{side} child failed:\n{res.stderr[-3000:]}")
    return json.loads(res.stdout.strip().splitlines()[-1])


if __name__ == "__main__":
    main()
