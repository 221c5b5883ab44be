"""Rendered pages of known text for the real-model tests: a PNG per page and a sidecar .txt
with one line per text line, "x0 y0 x1 y1 x2 y2 x3 y3<TAB>text" (the line's ink quad in page
pixels, corners top-left, top-right, bottom-right, bottom-left); the table page has a .json
of its cells instead."""
import json
import math
import os

from PIL import Image, ImageDraw, ImageFont

from onnx_util import save_fixed_layout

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


# A ruled table: a header row, two body rows and a last row whose first cell spans two
# columns. Column edges and row edges in page pixels.
TABLE_COLUMNS = [60, 380, 580, 800]
TABLE_ROWS = [130, 200, 270, 340, 410]
TABLE_CELLS = [  # (text, column span) per row
    [("Item", 1), ("Qty", 1), ("Price", 1)],
    [("Apples", 1), ("12", 1), ("3.40", 1)],
    [("Pears", 1), ("27", 1), ("2.15", 1)],
    [("Total", 2), ("5.55", 1)],
]
TABLE_TITLE = "Fruit order"


def page_table(path):
    """The ruled table under a title line; the sidecar .json holds the table's rows of cells
    (text and column span) and its box."""
    img = Image.new("RGB", (880, 520), (255, 255, 255))
    draw = ImageDraw.Draw(img)
    font = _font("DejaVuSans.ttf", 28)
    draw.text((60, 50), TABLE_TITLE, fill=(0, 0, 0), font=_font("DejaVuSans-Bold.ttf", 34))
    left, right, top, bottom = TABLE_COLUMNS[0], TABLE_COLUMNS[-1], TABLE_ROWS[0], TABLE_ROWS[-1]
    for y in TABLE_ROWS:
        draw.line([(left, y), (right, y)], fill=(0, 0, 0), width=2)
    for r, row in enumerate(TABLE_CELLS):
        col = 0
        for text, span in row:
            x0 = TABLE_COLUMNS[col]
            draw.text((x0 + 16, TABLE_ROWS[r] + 18), text, fill=(0, 0, 0), font=font)
            col += span
        # Vertical rules only at the edges of this row's cells, so a spanning cell has none inside.
        col = 0
        for _, span in [("", 0)] + row:
            col += span
            x = TABLE_COLUMNS[col]
            draw.line([(x, TABLE_ROWS[r]), (x, TABLE_ROWS[r + 1])], fill=(0, 0, 0), width=2)
    img.save(path)
    truth = {"box": [left, top, right, bottom],
             "rows": [[{"text": t, "colspan": s} for t, s in row] for row in TABLE_CELLS]}
    with open(os.path.splitext(path)[0] + ".json", "w", encoding="utf-8") as f:
        json.dump(truth, f)


def page_table_layout(path):
    """Layout stand-in that reports the ruled table of page_table.png as a table region
    (label 21) and its title as text (label 22)."""
    box = [TABLE_COLUMNS[0], TABLE_ROWS[0], TABLE_COLUMNS[-1], TABLE_ROWS[-1]]
    save_fixed_layout(path, "page_table_layout", [[21, 0.95, *box, 1], [22, 0.9, 55, 45, 300, 95, 0]])


MODELS = {
    "page_lines.png": page_lines,
    "page_upside_down.png": page_upside_down,
    "page_table.png": page_table,
    "page_table_layout.onnx": page_table_layout,
}
