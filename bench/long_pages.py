#!/usr/bin/env python3
"""Words read on long pages: till receipts and long pages of large text, three ways.

    .deps/venv/bin/python bench/long_pages.py [--pages receipt:4000 receipt:8000 ...]
                                              [--ways default max4096 cut] [--backends cpu apple]

Pages:
- "receipt:L": a till receipt 576 pixels wide and L long, lines of text 20 pixels tall
  (cv2.putText, FONT_HERSHEY_SIMPLEX, scale 0.8, thickness 2) every 32 pixels: an item, its
  quantity and its price, with a header and a total every so often.
- "small:L": the same receipt in smaller, thinner text, 14 pixels tall (scale 0.6,
  thickness 1), still a line every 32 pixels.
- "big:L": 600 pixels wide and L long, lines of words 51 pixels tall (scale 2.0, thickness 8)
  every 100 pixels.
Ways:
- "default": the detector's defaults (it sees the page at most 1280 pixels along its longer side);
- "max4096": DET_MAX_SIDE_LIMIT=4096;
- "cut": the page cut into pieces PIECE pixels long (--piece, default 2560) overlapping by
  OVERLAP (--overlap, default 128), each read on its own; an item is kept from the piece whose
  own part (the piece less half the overlap at each inner edge) holds its box centre.
Each (backend, way) runs in a child process of its own and prints, per page, the words read
in order (`words_read`), the items, the seconds `run_with_layout` took, whether the
page came back degraded and how many warnings about the detector's scale were logged. The
Apple backend runs natively on the PP-OCRv6 small exports of the test models
(tests/models/make_test_models.py).
"""
import argparse
import difflib
import os
import random
import subprocess
import sys
import time
from pathlib import Path

import cv2
import numpy as np

from long_line import DEPS

ITEMS = ["COFFEE BEANS", "WHOLE MILK", "RYE BREAD", "BUTTER", "APPLES", "BANANAS", "EGGS FREE RANGE",
         "OLIVE OIL", "PASTA PENNE", "TOMATO SAUCE", "CHEDDAR", "YOGURT", "ORANGE JUICE", "RICE BASMATI",
         "GREEN TEA", "DARK CHOCOLATE", "PAPER TOWELS", "DISH SOAP", "CARROTS", "ONIONS", "GARLIC",
         "SPARKLING WATER", "CEREAL", "HONEY", "PEANUT BUTTER", "SALMON FILLET", "CHICKEN BREAST"]
BIG_WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet"]


def put(page, text, x, y, scale, thickness):
    cv2.putText(page, text, (x, y), cv2.FONT_HERSHEY_SIMPLEX, scale, (0, 0, 0), thickness)


def receipt_page(length, scale=0.8, thickness=2):
    """A 576 x `length` receipt and its words in order."""
    page = np.full((length, 576, 3), 255, np.uint8)
    rng = random.Random(length)
    words, y, n = [], 40, 0
    while y < length - 20:
        if n % 40 == 0:
            line = [f"STORE {1000 + n // 40}", f"TILL {rng.randint(1, 9)}"]
            put(page, "   ".join(line), 20, y, scale, thickness)
        elif n % 40 == 39:
            line = ["TOTAL", f"{rng.randint(10, 400)}.{rng.randint(0, 99):02d}"]
            put(page, line[0], 20, y, scale, thickness)
            put(page, line[1], 440, y, scale, thickness)
        else:
            item, qty = rng.choice(ITEMS), rng.randint(1, 9)
            price = f"{rng.randint(0, 99)}.{rng.randint(0, 99):02d}"
            put(page, item, 20, y, scale, thickness)
            put(page, f"{qty}x", 340, y, scale, thickness)
            put(page, price, 440, y, scale, thickness)
            line = item.split() + [f"{qty}x", price]
        words += " ".join(line).split()
        y += 32
        n += 1
    return page, words


def big_page(length):
    """A 600 x `length` page of lines of words 51 pixels tall and its words in order."""
    page = np.full((length, 600, 3), 255, np.uint8)
    words, y, k = [], 80, 0
    while y < length - 30:
        x = 20
        while True:
            word = BIG_WORDS[k % len(BIG_WORDS)]
            (w, _), _ = cv2.getTextSize(word, cv2.FONT_HERSHEY_SIMPLEX, 2.0, 8)
            if x + w > 580:
                break
            put(page, word, x, y, 2.0, 8)
            words.append(word)
            x += w + 40
            k += 1
        y += 100
    return page, words


def make_page(spec):
    kind, length = spec.split(":")
    if kind == "small":
        return receipt_page(int(length), 0.6, 1)
    return (receipt_page if kind == "receipt" else big_page)(int(length))


def words_read(items, words):
    """How many of `words` the items read, in order: the longest run of matches between the
    words printed and the items' words. A word missed costs itself only."""
    read = " ".join(item.text for item in items).split()
    matcher = difflib.SequenceMatcher(None, words, read, autojunk=False)
    return sum(block.size for block in matcher.get_matching_blocks())


def read_in_pieces(p, page, piece, overlap):
    """The page's items read piece by piece down its length, in page pixels."""
    rows = page.shape[0]
    step = piece - overlap
    starts = list(range(0, max(rows - overlap, 1), step))
    items = []
    for k, top in enumerate(starts):
        bottom = min(top + piece, rows)
        own_top = top + overlap / 2 if k > 0 else 0
        own_bottom = bottom - overlap / 2 if k + 1 < len(starts) else rows
        for item in p.run(page[top:bottom]):
            cy = top + sum(pt[1] for pt in item.box) / 4
            if own_top <= cy < own_bottom:
                items.append(item)
    return items


def child(backend, way, pages, piece, overlap):
    import _norvaocr

    models = DEPS / "models"
    source = DEPS / "test_models" / "apple_models" if backend == "apple" else models
    p = _norvaocr.Pipeline()
    if not p.init(det=str(source / "ppocrv6_det.onnx"), rec=str(source / "ppocrv6_rec.onnx"),
                  dict=str(models / "ppocrv6_dict.txt"), backend=backend,
                  **({"mode": "native"} if backend == "apple" else {})):
        sys.exit(f"{backend}: init failed")
    for spec in pages:
        page, words = make_page(spec)
        start = time.perf_counter()
        degraded = False
        if way == "cut":
            items = read_in_pieces(p, page, piece, overlap)
        else:
            result = p.run_with_layout(page, layout=False)
            items, degraded = result.items, result.text_degraded
        seconds = time.perf_counter() - start
        read = words_read(items, words)
        print(f"{backend:6} {way:8} {spec:14} {page.shape[1]}x{page.shape[0]}: {read:5d}/{len(words):5d} words, "
              f"{len(items):4d} items, {seconds:6.1f} s" + (", degraded" if degraded else ""), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pages", nargs="+", default=["receipt:2000", "receipt:4000", "receipt:8000", "receipt:16000",
                                                   "big:20000", "big:65000"])
    ap.add_argument("--ways", nargs="+", default=["default", "max4096", "cut"], choices=["default", "max4096", "cut"])
    ap.add_argument("--backends", nargs="+", default=["cpu"])
    ap.add_argument("--piece", type=int, default=2560)
    ap.add_argument("--overlap", type=int, default=128)
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(*args.child, args.pages, args.piece, args.overlap)
        return
    for backend in args.backends:
        for way in args.ways:
            env = dict(os.environ, **({"DET_MAX_SIDE_LIMIT": "4096"} if way == "max4096" else {}))
            cmd = [sys.executable, __file__, "--child", backend, way, "--pages", *args.pages,
                   "--piece", str(args.piece), "--overlap", str(args.overlap)]
            out = subprocess.run(cmd, capture_output=True, text=True, env=env, cwd=Path(__file__).parent)
            warnings = sum("shrunk to fit" in line for line in out.stderr.splitlines())
            print((out.stdout.strip() or f"{backend} {way}: failed\n{out.stderr[-2000:]}")
                  + f"\n{backend:6} {way:8} scale warnings logged: {warnings}", flush=True)


if __name__ == "__main__":
    main()
