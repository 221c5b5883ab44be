#!/usr/bin/env python3
"""How tall text must be, in the detector's own input, for the detector to find its lines.

    .deps/venv/bin/python bench/detector_text_height.py [--dets ppocrv6_det ...] [--lengths 6000 3000]

A page 600 pixels wide and LENGTH long is filled with lines of words of one text height, in
two typefaces: cv2.putText's FONT_HERSHEY_SIMPLEX and DejaVu Sans (the proportional font of
examples/make_sample_page.py). The detector, at its defaults, shrinks such a page to fit 1280
pixels along its longer side (600 x 6000 by 0.213, 600 x 3000 by 0.427), so the text it sees is
the page's text height times that scale. The recognizer reads its crops from the page itself,
at full size, so a line whose box was found reads: a line counts as found when an item's box
centre lies on it. For each detector model and text height the script prints the height in the
detector's input, the lines found of the lines on the page, and the words read in order.

Text height is the ink height of a capital letter (its cap height with the stroke): 51 pixels
for putText at scale 2.0 and thickness 8, 20 at scale 0.8 and thickness 2, 25 for DejaVu Sans
at 34 points. The module is the one this interpreter imports; models come from .deps/models.
Each detector runs in a child process of its own.
"""
import argparse
import subprocess
import sys
from pathlib import Path

import cv2
import numpy as np
from PIL import Image, ImageDraw, ImageFont

from long_line import DEPS
from long_pages import words_read

WIDTH = 600
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"  # Debian package fonts-dejavu-core
WORDS = ["Hotel", "Bravo", "Kilo", "Delta", "Echo", "Tango", "Lima", "Oscar", "Zulu", "Mike"]
# Page text heights (cap height with the stroke, pixels) tried on each page length.
HEIGHTS = [8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 34, 38, 42, 48, 56]


def ink_height(mask):
    rows = np.where(mask.any(axis=1))[0]
    return int(rows.max() - rows.min() + 1) if rows.size else 0


class Hershey:
    """cv2.putText, FONT_HERSHEY_SIMPLEX, its stroke a tenth of the text height (at least 1)."""

    name = "hershey"

    def __init__(self, height):
        self.thickness = max(1, round(height / 10))
        self.scale = 1.0
        # The cap height grows with the scale; search the scale that gives `height` pixels.
        for _ in range(30):
            measured = self.cap_height()
            if measured == height:
                break
            self.scale *= height / max(measured, 1)

    def cap_height(self):
        img = np.zeros((400, 200), np.uint8)
        cv2.putText(img, "H", (20, 300), cv2.FONT_HERSHEY_SIMPLEX, self.scale, 255, self.thickness)
        return ink_height(img)

    def size(self, text):
        (w, h), base = cv2.getTextSize(text, cv2.FONT_HERSHEY_SIMPLEX, self.scale, self.thickness)
        return w, h + base

    def render(self, page, placed):
        """Writes each (text, x, top y) of `placed` on `page`."""
        for text, x, y in placed:
            _, h = cv2.getTextSize(text, cv2.FONT_HERSHEY_SIMPLEX, self.scale, self.thickness)[0]
            cv2.putText(page, text, (x, y + h), cv2.FONT_HERSHEY_SIMPLEX, self.scale, (0, 0, 0), self.thickness)


class DejaVu:
    """DejaVu Sans through Pillow, at the point size whose capitals are `height` pixels tall."""

    name = "dejavu"

    def __init__(self, height):
        points = height
        for _ in range(30):
            self.font = ImageFont.truetype(FONT, points)
            measured = self.cap_height()
            if measured == height:
                break
            points = max(1, points + (1 if measured < height else -1))

    def cap_height(self):
        img = Image.new("L", (400, 400), 0)
        ImageDraw.Draw(img).text((20, 20), "H", font=self.font, fill=255)
        return ink_height(np.array(img))

    def size(self, text):
        left, top, right, bottom = self.font.getbbox(text)
        return right, bottom

    def render(self, page, placed):
        pil = Image.fromarray(page)
        draw = ImageDraw.Draw(pil)
        for text, x, y in placed:
            draw.text((x, y), text, font=self.font, fill=(0, 0, 0))
        page[:] = np.array(pil)


def text_page(font, length):
    """A WIDTH x `length` page of lines of words; returns it, the lines' words and their rows."""
    page = np.full((length, WIDTH, 3), 255, np.uint8)
    _, line_h = font.size("Hg")
    pitch = line_h * 2
    lines, spans, placed, k = [], [], [], 0
    for y in range(pitch // 2, length - pitch, pitch):
        x, words = 20, []
        while True:
            word = WORDS[k % len(WORDS)]
            w, _ = font.size(word)
            if x + w > WIDTH - 20:
                break
            placed.append((word, x, y))
            words.append(word)
            x += w + font.size("n")[0]
            k += 1
        lines.append(words)
        spans.append((y, y + line_h))
    font.render(page, placed)
    return page, lines, spans


def detector_scale(rows, cols, cap=1280):
    """The defaults' scale ("min" 64, cap 1280) along the rows, sides rounded to 32."""
    def align(side):
        return max(32, int(np.floor(side / 32 + 0.5)) * 32)
    h, w = align(rows), align(cols)
    if max(h, w) > cap:
        ratio = cap / max(h, w)
        h, w = align(h * ratio), align(w * ratio)
    return h / rows


def lines_found(items, spans):
    found = set()
    for item in items:
        cy = sum(pt[1] for pt in item.box) / 4
        for k, (top, bottom) in enumerate(spans):
            if top - 2 <= cy <= bottom + 2:
                found.add(k)
    return len(found)


def child(det, lengths):
    import _norvaocr

    models = DEPS / "models"
    p = _norvaocr.Pipeline()
    if not p.init(det=str(models / f"{det}.onnx"), rec=str(models / "ppocrv6_rec.onnx"),
                  dict=str(models / "ppocrv6_dict.txt"), backend="cpu"):
        sys.exit(f"{det}: init failed")
    for length in lengths:
        scale = detector_scale(length, WIDTH)
        for kind in (Hershey, DejaVu):
            for height in HEIGHTS:
                font = kind(height)
                page, lines, spans = text_page(font, length)
                items = p.run(page)
                words = [w for line in lines for w in line]
                read = words_read(items, words)
                print(f"{det:22} {kind.name:7} page {WIDTH}x{length} scale {scale:.3f}  text {font.cap_height():3d} px "
                      f"-> {font.cap_height() * scale:5.1f} px in the detector: lines {lines_found(items, spans):3d}/"
                      f"{len(lines):3d}  words {read:4d}/{len(words):4d}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dets", nargs="+", default=["ppocrv6_det", "ppocrv6_tiny_det", "ch_PP-OCRv4_det_infer"])
    ap.add_argument("--lengths", nargs="+", type=int, default=[6000, 3000])
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child, args.lengths)
        return
    for det in args.dets:
        cmd = [sys.executable, __file__, "--child", det, "--lengths", *map(str, args.lengths)]
        out = subprocess.run(cmd, capture_output=True, text=True, cwd=Path(__file__).parent)
        print(out.stdout.strip() or f"{det}: failed\n{out.stderr[-2000:]}", flush=True)


if __name__ == "__main__":
    main()
