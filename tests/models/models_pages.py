"""Rendered pages of known text for the real-model tests: a PNG per page and a sidecar .txt
with one line per text line, "x0 y0 x1 y1 x2 y2 x3 y3<TAB>text" (the line's ink quad in page
pixels, corners top-left, top-right, bottom-right, bottom-left)."""
import math
import os

from PIL import Image, ImageDraw, ImageFont

FONT_DIR = "/usr/share/fonts/truetype/dejavu"
PAGE = (900, 1100)  # width, height

# (font file, size in pixels, text)
LINES = [
    ("DejaVuSans-Bold.ttf", 40, "Quarterly Report 2024"),
    ("DejaVuSans.ttf", 28, "Revenue grew by 12.5% to 4,380 units."),
    ("DejaVuSerif.ttf", 24, "The detector finds every line of text on the page."),
    ("DejaVuSans.ttf", 22, "Invoice number 20931 was paid on March 7."),
    ("DejaVuSansCondensed.ttf", 26, "Reading order follows the columns of the layout."),
    ("DejaVuSerif.ttf", 32, "Hello World"),
    ("DejaVuSans.ttf", 20, "Contact: support team, room 418, extension 5562."),
]
ROTATED = ("DejaVuSans.ttf", 30, "Rotated line of text", 8.0)  # degrees, counter-clockwise
UPSIDE_DOWN = ("DejaVuSans.ttf", 30, "This line is upside down")


def _font(name, size):
    return ImageFont.truetype(os.path.join(FONT_DIR, name), size)


def _quad_text(quad):
    return " ".join(f"{round(x)} {round(y)}" for x, y in quad)


def _upright(draw, x, y, font, text):
    x0, y0, x1, y1 = draw.textbbox((x, y), text, font=font)
    draw.text((x, y), text, fill=(0, 0, 0), font=font)
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]


def _pasted(img, x, y, font, text, angle):
    """Renders `text` on its own tile, turns it by `angle` degrees and pastes it at (x, y);
    returns the ink quad in page pixels."""
    probe = ImageDraw.Draw(Image.new("L", (1, 1)))
    bx0, by0, bx1, by1 = probe.textbbox((0, 0), text, font=font)
    pad = 4
    w, h = bx1 - bx0 + 2 * pad, by1 - by0 + 2 * pad
    tile = Image.new("L", (w, h), 0)
    ImageDraw.Draw(tile).text((pad - bx0, pad - by0), text, fill=255, font=font)
    turned = tile.rotate(angle, resample=Image.BICUBIC, expand=True)
    ink = Image.new("RGB", turned.size, (0, 0, 0))
    img.paste(ink, (x, y), turned)
    # Corners of the ink box inside the tile, turned like the tile about its centre.
    cx, cy = w / 2, h / 2
    ncx, ncy = turned.size[0] / 2, turned.size[1] / 2
    a = math.radians(angle)
    corners = [(pad, pad), (w - pad, pad), (w - pad, h - pad), (pad, h - pad)]
    quad = []
    for px, py in corners:
        dx, dy = px - cx, py - cy
        rx = dx * math.cos(a) + dy * math.sin(a)
        ry = -dx * math.sin(a) + dy * math.cos(a)
        quad.append((x + ncx + rx, y + ncy + ry))
    if angle % 360 == 180:  # the text's own top-left is now at the bottom right
        quad = quad[2:] + quad[:2]
    return quad


def _write(path, img, entries):
    img.save(path)
    with open(os.path.splitext(path)[0] + ".txt", "w", encoding="utf-8") as f:
        for quad, text in entries:
            f.write(f"{_quad_text(quad)}\t{text}\n")


def page_lines(path):
    """Upright lines in several fonts and sizes, and one line turned by a few degrees."""
    img = Image.new("RGB", PAGE, (255, 255, 255))
    draw = ImageDraw.Draw(img)
    entries = []
    y = 60
    for name, size, text in LINES:
        entries.append((_upright(draw, 60, y, _font(name, size), text), text))
        y += int(size * 2.2)
    name, size, text, angle = ROTATED
    entries.append((_pasted(img, 80, y + 20, _font(name, size), text, angle), text))
    _write(path, img, entries)


def page_upside_down(path):
    """One upright line and one turned by 180 degrees."""
    img = Image.new("RGB", (700, 300), (255, 255, 255))
    draw = ImageDraw.Draw(img)
    upright = "This line reads normally"
    entries = [(_upright(draw, 40, 40, _font("DejaVuSans.ttf", 30), upright), upright)]
    name, size, text = UPSIDE_DOWN
    entries.append((_pasted(img, 40, 160, _font(name, size), text, 180), text))
    _write(path, img, entries)


MODELS = {
    "page_lines.png": page_lines,
    "page_upside_down.png": page_upside_down,
}
