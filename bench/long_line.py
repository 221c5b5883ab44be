#!/usr/bin/env python3
"""Time and peak memory of reading one text line 65,000 pixels long, per backend.

    .deps/venv/bin/python bench/long_line.py [--backends cpu apple] [--pages line strip]

Pages: "line", 600 x 65,000 with one line of words across it (cv2.putText, scale 4), which the
detector finds whole; "strip", 32 x 65,000 with a word every 1,000 pixels (scale 0.8), of
which it finds what it can at 1/50 of the strip's length. Each (backend, page) runs in a child
process of its own, after a warm-up page, and reports the time of `run_with_layout`, the peak
resident memory before and after it, and how many of the page's words came back in order. The
Apple backend runs natively on the PP-OCRv6 small exports of the test models
(tests/models/make_test_models.py). The module is the one this interpreter imports. One run's
figures: the machines are shared, so read them as ratios.
"""
import argparse
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

import cv2
import numpy as np

ROOT = Path(__file__).resolve().parent.parent
DEPS = Path(os.environ.get("NORVA_DEPS_DIR", ROOT / ".deps"))
WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet"]
LENGTH = 65000


def line_page():
    page = np.full((600, LENGTH, 3), 255, np.uint8)
    x, words = 20, []
    while True:
        word = WORDS[len(words) % len(WORDS)]
        (width, height), _ = cv2.getTextSize(word, cv2.FONT_HERSHEY_SIMPLEX, 4, 8)
        if x + width > LENGTH - 20:
            return page, words
        cv2.putText(page, word, (x, 300 + height // 2), cv2.FONT_HERSHEY_SIMPLEX, 4, (0, 0, 0), 8)
        words.append(word)
        x += width + 60


def strip_page():
    page = np.full((32, LENGTH, 3), 255, np.uint8)
    words = []
    for k, x in enumerate(range(10, LENGTH - 200, 1000)):
        words.append(WORDS[k % len(WORDS)])
        cv2.putText(page, words[-1], (x, 24), cv2.FONT_HERSHEY_SIMPLEX, 0.8, (0, 0, 0), 2)
    return page, words


def words_in_order(text, words):
    text, at, found = text.replace(" ", ""), 0, 0
    for word in words:
        where = text.find(word, at)
        if where >= 0:
            found, at = found + 1, where + len(word)
    return found


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def child(backend, which):
    import _norvaocr

    models = DEPS / "models"
    exports = DEPS / "test_models" / "apple_models"
    source = exports if backend == "apple" else models
    p = _norvaocr.Pipeline()
    ok = p.init(det=str(source / "ppocrv6_det.onnx"), rec=str(source / "ppocrv6_rec.onnx"),
                dict=str(models / "ppocrv6_dict.txt"), backend=backend,
                **({"mode": "native"} if backend == "apple" else {}))
    if not ok:
        sys.exit(f"{backend}: init failed")
    warm = np.full((64, 400, 3), 255, np.uint8)
    cv2.putText(warm, "warm up", (10, 40), cv2.FONT_HERSHEY_SIMPLEX, 1, (0, 0, 0), 2)
    p.run(warm)
    page, words = line_page() if which == "line" else strip_page()
    before = peak_mb()
    start = time.perf_counter()
    try:
        result = p.run_with_layout(page, layout=False)
        outcome = (f"{words_in_order(''.join(i.text for i in result.items), words)}/{len(words)} words in order, "
                   f"{len(result.items)} item(s)" + (", degraded" if result.text_degraded else ""))
    except RuntimeError as e:
        outcome = f"RuntimeError: {str(e)[:70]}"
    seconds = time.perf_counter() - start
    print(f"{backend:6} {which:6} {page.shape[0]}x{page.shape[1]}  {seconds:7.2f} s  peak RSS {peak_mb():6.0f} MB "
          f"(before the page {before:.0f} MB)  {outcome}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--backends", nargs="+", default=["cpu", "apple"])
    ap.add_argument("--pages", nargs="+", default=["line", "strip"], choices=["line", "strip"])
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(*args.child)
        return
    for backend in args.backends:
        for which in args.pages:
            out = subprocess.run([sys.executable, __file__, "--child", backend, which], capture_output=True, text=True)
            print(out.stdout.strip() or f"{backend} {which}: failed\n{out.stderr[-2000:]}", flush=True)


if __name__ == "__main__":
    main()
