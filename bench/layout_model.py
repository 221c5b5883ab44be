#!/usr/bin/env python3
"""The default layout model on 47 real manual pages: which score threshold to keep, and how
close its regions come to those of the detector's own package (rapid-layout).

    .deps/venv/bin/python bench/layout_model.py [--peer-python .deps/bench-venv/bin/python]

Renders the pages (R manuals and the gnuplot manual, which Debian's r-doc-pdf and gnuplot-doc
install, at 150 dpi in grey with pdftoppm) into --work, then:
- thresholds: the detector converted with a threshold of 0.3 and run as the layout stage feeds
  it; for each threshold, the share of the PDF's own text lines (pdftotext -bbox-layout) whose
  centre lies in a region, and the regions that repeat a higher-scored region of another label
  (overlap 0.7 or more);
- with --peer-python (an interpreter with rapid-layout 1.2.1, e.g. from scripts/setup_bench.sh):
  the peer's regions at its default threshold (0.5) against those of .deps/models/layout.onnx,
  alone as the stage feeds it and through run_with_layout(layout=True, text=False): regions
  paired by label with overlap above 0.5, and how far their corners lie apart.
"""
import argparse
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import cv2
import onnx

ROOT = Path(__file__).resolve().parent.parent
DEPS = Path(os.environ.get("NORVA_DEPS_DIR", ROOT / ".deps"))
MODELS = DEPS / "models"
sys.path.insert(0, str(ROOT / "scripts"))
import convert_layout_model as conv  # noqa: E402

R = "/usr/share/R/doc/manual/"
GNUPLOT = "/usr/share/doc/gnuplot/gnuplot.pdf"
PAGES = {
    R + "R-intro.pdf": (8, 20, 42, 47, 60, 70, 85, 100),
    R + "R-admin.pdf": (10, 30, 55),
    R + "R-data.pdf": (15, 40),
    R + "R-lang.pdf": (20, 50),
    R + "R-exts.pdf": (12, 25, 33, 51, 66, 77, 90),
    R + "R-FAQ.pdf": (5, 15, 25, 35, 45),
    R + "R-ints.pdf": (10, 30),
    R + "fullrefman.pdf": (100, 400, 800, 1200, 1600, 2000),
    GNUPLOT: (5, 22, 38, 39, 45, 60, 80, 120, 150, 200, 250, 300),
}
DPI = 150
LABEL_NAMES = {name: engine for name, (engine, _) in conv.ENGINE_LABELS.items()}
ENGINE_NAMES = {i: engine for engine, i in conv.ENGINE_LABELS.values()}

PEER = """
import json, logging, sys, cv2
logging.disable(logging.CRITICAL)
from rapid_layout import RapidLayout
eng = RapidLayout()
out = {}
for path in sys.argv[1:]:
    r = eng(cv2.imread(path))
    boxes = [] if r.boxes is None else r.boxes
    out[path] = [[c, float(s), [float(v) for v in b]] for b, s, c in zip(boxes, r.scores, r.class_names)]
print(json.dumps(out))
"""


def render(work):
    pages = []
    for pdf, numbers in PAGES.items():
        if not Path(pdf).is_file():
            sys.exit(f"missing {pdf}: apt-get install r-doc-pdf gnuplot-doc poppler-utils")
        for n in numbers:
            stem = work / f"{Path(pdf).stem}-{n}"
            png = stem.with_suffix(".png")
            if not png.is_file():
                subprocess.run(["pdftoppm", "-r", str(DPI), "-gray", "-png", "-singlefile", "-f", str(n), "-l", str(n),
                                pdf, str(stem)], check=True)
            pages.append((pdf, n, png))
    return pages


def text_line_centres(pdf, n):
    xml = subprocess.run(["pdftotext", "-f", str(n), "-l", str(n), "-bbox-layout", pdf, "-"],
                         capture_output=True, text=True, check=True).stdout
    k = DPI / 72
    return [((float(a) + float(c)) / 2 * k, (float(b) + float(d)) / 2 * k) for a, b, c, d in
            re.findall(r'<line xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)"', xml)]


def overlap(a, b):
    ix = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    iy = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - ix * iy
    return ix * iy / union if union > 0 else 0.0


def thresholds(pages, work):
    probe = work / "layout_threshold_0.3.onnx"
    onnx.save(conv.wrap(onnx.load(str(MODELS / "layout_cdla.onnx")), score_threshold=0.3), str(probe))
    runs = [(conv.stage_rows(probe, cv2.imread(str(png))), text_line_centres(pdf, n)) for pdf, n, png in pages]
    print(f"thresholds on {len(pages)} pages (text lines of the PDFs in a region; regions repeating a "
          "higher-scored one under another label):")
    for thr in (0.3, 0.35, 0.4, 0.45, 0.5, 0.55, 0.6, 0.7):
        lines = inside = regions = repeats = 0
        for rows, centres in runs:
            kept = [r for r in rows if r[1] >= thr]
            regions += len(kept)
            repeats += sum(any(int(q[0]) != int(r[0]) and overlap(q[2:6], r[2:6]) >= 0.7 for q in kept[:k])
                           for k, r in enumerate(kept))
            lines += len(centres)
            inside += sum(any(r[2] <= x <= r[4] and r[3] <= y <= r[5] for r in kept) for x, y in centres)
        print(f"  {thr:.2f}: lines in a region {inside}/{lines} ({100 * inside / lines:.1f}%), "
              f"regions {regions}, repeats {repeats} ({100 * repeats / max(regions, 1):.1f}%)")


def agreement(name, peer, ours):
    """Peer regions paired with ours of the same label and overlap above 0.5."""
    total_peer = total_ours = paired = 0
    deviations = []
    for path, theirs in peer.items():
        mine = list(ours[path])
        used = set()
        for label, _, box in theirs:
            best, k_best = 0.0, -1
            for k, (l2, _, b2) in enumerate(mine):
                if l2 == LABEL_NAMES[label] and k not in used and overlap(box, b2) > best:
                    best, k_best = overlap(box, b2), k
            if best > 0.5:
                used.add(k_best)
                paired += 1
                deviations.append(max(abs(a - b) for a, b in zip(box, mine[k_best][2])))
        total_peer += len(theirs)
        total_ours += len(mine)
    deviations.sort()
    at = lambda q: deviations[min(len(deviations) - 1, int(q * len(deviations)))]  # noqa: E731
    print(f"  {name}: peer {total_peer} regions, ours {total_ours}, paired {paired}; largest corner "
          f"distance of a pair: median {at(0.5):.1f} px, 90th percentile {at(0.9):.1f} px, max {deviations[-1]:.1f} px")


def compare_with_peer(pages, peer_python):
    paths = [str(png) for _, _, png in pages]
    r = subprocess.run([peer_python, "-c", PEER, *paths], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"the peer failed:\n{r.stderr[-2000:]}")
    peer = json.loads(r.stdout)
    model = MODELS / "layout.onnx"
    graph = {p: [[ENGINE_NAMES[int(row[0])], float(row[1]), [float(v) for v in row[2:6]]]
                 for row in conv.stage_rows(model, cv2.imread(p))] for p in paths}
    # The engine in a child process: the runtime's Python package is loaded in this one.
    engine = subprocess.run([sys.executable, "-c", ENGINE, str(model), *paths], capture_output=True, text=True)
    if engine.returncode != 0:
        sys.exit(f"the engine run failed:\n{engine.stderr[-2000:]}")
    print(f"regions of rapid-layout 1.2.1 (threshold 0.5) and of {model.name} on {len(paths)} pages:")
    agreement("the model as the stage feeds it", peer, graph)
    agreement("run_with_layout(layout=True, text=False)", peer, json.loads(engine.stdout.splitlines()[-1]))


ENGINE = f"""
import json, sys, cv2, _norvaocr
m = {str(MODELS)!r} + "/"
p = _norvaocr.Pipeline()
assert p.init(det=m + "ppocrv6_tiny_det.onnx", rec=m + "ppocrv6_tiny_rec.onnx", dict=m + "ppocrv6_tiny_dict.txt",
              layout=sys.argv[1])
out = {{}}
for path in sys.argv[2:]:
    r = p.run_with_layout(cv2.imread(path), layout=True, text=False)
    out[path] = [[g.label, g.score, [g.box[0][0], g.box[0][1], g.box[2][0], g.box[2][1]]] for g in r.layout
                 if g.label != "SupplementaryRegion"]
print(json.dumps(out))
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--work", type=Path, default=DEPS / "bench_data" / "layout_pages")
    ap.add_argument("--peer-python", help="a Python with rapid-layout 1.2.1 installed")
    args = ap.parse_args()
    args.work.mkdir(parents=True, exist_ok=True)
    pages = render(args.work)
    thresholds(pages, args.work)
    if args.peer_python:
        compare_with_peer(pages, args.peer_python)


if __name__ == "__main__":
    main()
