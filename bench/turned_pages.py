#!/usr/bin/env python3
"""Pages turned by 180 degrees: how many lines each line-classifier setting reads right, and
the confidences of the lines read right and wrong.

    .deps/venv/bin/python bench/turned_pages.py [--pages .deps/bench_data/pages]

Reads the sample page (examples/make_sample_page.py) and the benchmark's rendered pages
(bench/make_pages.py), each turned with cv2.ROTATE_180, with PP-OCRv6 small and: no
classifier; ppocrv5_cls.onnx as set by default (only lines 1.5 times as tall as wide reach it);
and each classifier with CLS_ALL_BOXES=1 (ppocrv5_cls.onnx, trained at 80 x 160, and the
PP-OCRv4 ch_ppocr_mobile_v2.0_cls_infer.onnx, trained at 48 x 192). A line is read right when
its text is one of the page's lines. Each setting runs in a child process of its own, since
CLS_ALL_BOXES is read once per process.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEPS = Path(os.environ.get("NORVA_DEPS_DIR", ROOT / ".deps"))
MODELS = DEPS / "models"
SETTINGS = [  # name, classifier, CLS_ALL_BOXES
    ("no classifier", "", "0"),
    ("ppocrv5_cls, default", "ppocrv5_cls.onnx", "0"),
    ("ppocrv5_cls, CLS_ALL_BOXES=1", "ppocrv5_cls.onnx", "1"),
    ("PP-OCRv4 cls, CLS_ALL_BOXES=1", "ch_ppocr_mobile_v2.0_cls_infer.onnx", "1"),
]


def page_sets(pages_dir: Path, sample_png: Path):
    """(name, png, its lines) of the sample page and of each rendered benchmark page."""
    sys.path.insert(0, str(ROOT / "examples"))
    from make_sample_page import render_page

    sets = [("sample", sample_png, render_page(sample_png))]
    for png in sorted(pages_dir.glob("page_*.png")):
        lines = json.loads(png.with_suffix(".json").read_text())["lines"]
        sets.append((png.stem, png, [line["text"] for line in lines]))
    return sets


def child(cls: str, pages_json: str):
    import cv2
    import _norvaocr

    p = _norvaocr.Pipeline()
    if not p.init(det=str(MODELS / "ppocrv6_det.onnx"), rec=str(MODELS / "ppocrv6_rec.onnx"),
                  dict=str(MODELS / "ppocrv6_dict.txt"), cls=str(MODELS / cls) if cls else ""):
        sys.exit("init failed")
    out = {}
    for name, png, lines in json.loads(pages_json):
        items = p.run(cv2.rotate(cv2.imread(png), cv2.ROTATE_180))
        known = set(lines)
        out[name] = {"lines": len(lines), "read": [(i.text in known, i.confidence) for i in items]}
    print(json.dumps(out))


def span(values):
    return f"{min(values):.3f} to {max(values):.3f}" if values else "-"


def report(name, results, pages):
    right = [c for n in pages for ok, c in results[n]["read"] if ok]
    wrong = [c for n in pages for ok, c in results[n]["read"] if not ok]
    total = sum(results[n]["lines"] for n in pages)
    return (f"{name:32} {len(right):5}/{total:<5} right (confidence {span(right)}); "
            f"{len(wrong)} wrong ({span(wrong)})")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pages", type=Path, default=DEPS / "bench_data" / "pages")
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(*args.child)
        return
    with tempfile.TemporaryDirectory() as tmp:
        sets = page_sets(args.pages, Path(tmp) / "sample.png")
        pages_json = json.dumps([(n, str(png), lines) for n, png, lines in sets])
        bench = [n for n, _, _ in sets if n != "sample"]
        print(f"sample page (5 lines), and {len(bench)} benchmark pages from {args.pages}, each turned by 180 degrees")
        for name, cls, all_boxes in SETTINGS:
            env = dict(os.environ, CLS_ALL_BOXES=all_boxes)
            out = subprocess.run([sys.executable, __file__, "--child", cls, pages_json], env=env,
                                 capture_output=True, text=True)
            if out.returncode != 0:
                print(f"{name}: failed\n{out.stderr[-2000:]}")
                continue
            results = json.loads(out.stdout)
            print("  sample:    " + report(name, results, ["sample"]))
            if bench:
                print("  benchmark: " + report(name, results, bench), flush=True)


if __name__ == "__main__":
    main()
