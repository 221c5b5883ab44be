#!/usr/bin/env python3
"""Renders the page set of the end-to-end benchmark: text-dense A4 pages at 150 dpi with
known text, one PNG and one JSON of ground-truth lines (text and box) per page.

    python bench/make_pages.py [--out .deps/bench_data/pages] [--pages 24]

Deterministic: the same arguments give the same pages.
"""
import argparse
import json
import random
from pathlib import Path

from PIL import Image, ImageDraw, ImageFont

A4_150DPI = (1240, 1754)  # width, height in pixels
FONT_DIR = Path("/usr/share/fonts/truetype")
FONTS = [
    "dejavu/DejaVuSans.ttf",
    "dejavu/DejaVuSerif.ttf",
    "dejavu/DejaVuSansCondensed.ttf",
    "dejavu/DejaVuSerifCondensed.ttf",
    "roboto/unhinted/RobotoTTF/Roboto-Regular.ttf",
]

WORDS = """
the of and to in is for on that with as by at from this be are or an it was which not have
has but all can will their more one other were been its also into these than when may only
new some time used two first would them there each over such about after most under between
system engine document page line text region table figure value result method model image
data layout reading order model detector recognizer classifier section report annual revenue
quarter growth policy customer service network memory processor cache thread queue batch
analysis measure sample average median percent total index number result response request
letter invoice contract agreement account payment balance statement period summary review
""".split()


def sentence(rng: random.Random) -> str:
    n = rng.randint(6, 16)
    words = [rng.choice(WORDS) for _ in range(n)]
    for i in range(len(words)):
        r = rng.random()
        if r < 0.06:
            words[i] = str(rng.randint(1, 9999))
        elif r < 0.09:
            words[i] = f"{rng.randint(1, 99)}.{rng.randint(0, 99):02d}%"
        elif r < 0.12:
            words[i] = words[i].capitalize()
    words[0] = words[0].capitalize()
    return " ".join(words) + rng.choice([".", ".", ".", ",", ";", ":"])


def wrap(text: str, font: ImageFont.FreeTypeFont, width: int) -> list[str]:
    lines, cur = [], ""
    for w in text.split():
        trial = f"{cur} {w}" if cur else w
        if font.getlength(trial) <= width:
            cur = trial
        else:
            if cur:
                lines.append(cur)
            cur = w
    if cur:
        lines.append(cur)
    return lines


def render_page(index: int, rng: random.Random):
    img = Image.new("RGB", A4_150DPI, "white")
    draw = ImageDraw.Draw(img)
    font_path = str(FONT_DIR / FONTS[index % len(FONTS)])
    size = rng.choice([20, 22, 24, 26])  # 10 to 12.5 pt at 150 dpi
    font = ImageFont.truetype(font_path, size)
    title_font = ImageFont.truetype(font_path, size + 14)
    margin_x, margin_y = 110, 120
    columns = 2 if index % 3 == 2 else 1
    gutter = 50
    col_w = (A4_150DPI[0] - 2 * margin_x - (columns - 1) * gutter) // columns
    line_h = int(size * 1.45)
    truth = []

    def put(x, y, text, f):
        draw.text((x, y), text, fill=(20, 20, 20), font=f)
        x0, y0, x1, y1 = draw.textbbox((x, y), text, font=f)
        truth.append({"text": text, "box": [x0, y0, x1, y1]})

    y = margin_y
    title = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 6))).title()
    put(margin_x, y, title, title_font)
    y += int((size + 14) * 1.8)
    top = y
    bottom = A4_150DPI[1] - margin_y
    for col in range(columns):
        x = margin_x + col * (col_w + gutter)
        y = top
        while y + line_h < bottom:
            para = " ".join(sentence(rng) for _ in range(rng.randint(2, 5)))
            for line in wrap(para, font, col_w):
                if y + line_h >= bottom:
                    break
                put(x, y, line, font)
                y += line_h
            y += line_h // 2
    return img, truth


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=str(Path(__file__).resolve().parent.parent / ".deps/bench_data/pages"))
    ap.add_argument("--pages", type=int, default=24)
    args = ap.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    for i in range(args.pages):
        rng = random.Random(1000 + i)
        img, truth = render_page(i, rng)
        img.save(out / f"page_{i:03d}.png")
        (out / f"page_{i:03d}.json").write_text(json.dumps({"lines": truth}, ensure_ascii=False))
    print(f"[make_pages] wrote {args.pages} pages to {out}")


if __name__ == "__main__":
    main()
