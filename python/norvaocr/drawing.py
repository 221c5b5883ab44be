"""A picture of what was read on a page: line boxes, words, layout regions with their labels and
reading-order numbers, and tables with the text of their cells."""
from __future__ import annotations

import numpy as np

# R, G, B
LINE = (230, 0, 0)
WORD = (0, 170, 0)
TABLE = (150, 0, 210)
LABEL_TEXT = (255, 255, 255)
REGION_COLORS = [(0, 90, 230), (240, 140, 0), (0, 160, 170), (200, 0, 140), (110, 110, 0), (90, 60, 180),
                 (0, 130, 60), (180, 70, 40)]
# The region every line outside the others falls in: it spans what the rest leave, not a region seen.
SUPPLEMENTARY = "SupplementaryRegion"


def region_color(label):
    """One colour per label, the same on every page and in every run."""
    return REGION_COLORS[sum(label.encode("utf-8")) % len(REGION_COLORS)]


def _corners(box):
    """A box as four (x, y) corners: it may come as four corners or as x0, y0, x1, y1."""
    if len(box) == 4 and all(isinstance(v, (int, float)) for v in box):
        x0, y0, x1, y1 = box
        return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]
    return [(float(p[0]), float(p[1])) for p in box]


def _bounds(box):
    pts = _corners(box)
    return (min(p[0] for p in pts), min(p[1] for p in pts), max(p[0] for p in pts), max(p[1] for p in pts))


def _font(size):
    from PIL import ImageFont

    try:
        return ImageFont.load_default(size=size)
    except TypeError:  # a Pillow without scalable default font
        return ImageFont.load_default()


def _tag(draw, xy, text, color, font):
    """`text` in white on a block of `color`, its top-left corner at xy, kept on the picture."""
    x, y = max(0, xy[0]), max(0, xy[1])
    left, top, right, bottom = draw.textbbox((x, y), text, font=font)
    draw.rectangle((left - 2, top - 1, right + 2, bottom + 1), fill=color)
    draw.text((x, y), text, fill=LABEL_TEXT, font=font)


def _inside(box, area):
    x0, y0, x1, y1 = _bounds(box)
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    return area[0] <= cx <= area[2] and area[1] <= cy <= area[3]


def draw(page, image=None):
    """A PIL image (RGB) of `page` (a norvaocr Page) with what was read drawn on it: each line's
    box in red, its words in green when they were read, each layout region in its label's
    colour with its reading-order number and label, and each table in purple with the boxes of
    its cells' text. `image` is the page as read (H x W x 3, B, G, R); by default the page is
    read again from its source."""
    from PIL import Image, ImageDraw

    img = page.image() if image is None else image
    img = np.asarray(img)
    if img.ndim != 3 or img.shape[2] != 3 or img.dtype != np.uint8:
        raise ValueError(f"the page image is H x W x 3 uint8 (B, G, R), got {img.dtype} {img.shape}")
    if (img.shape[1], img.shape[0]) != (page.width, page.height):
        raise ValueError(f"the image is {img.shape[1]} x {img.shape[0]} pixels, the page was read at "
                         f"{page.width} x {page.height}")
    picture = Image.fromarray(np.ascontiguousarray(img[:, :, ::-1]), "RGB")
    canvas = ImageDraw.Draw(picture)
    stroke = max(1, round(max(page.width, page.height) / 1000))
    font = _font(max(12, round(max(page.width, page.height) / 90)))

    order = {region: k for k, region in enumerate(page.reading_order, 1)}
    for index, region in enumerate(page.regions):
        if region.label == SUPPLEMENTARY:
            continue
        color = region_color(region.label)
        canvas.polygon(_corners(region.box), outline=color, width=2 * stroke)
    for table in page.tables:
        area = _bounds(table.box)
        canvas.rectangle(area, outline=TABLE, width=2 * stroke)
        for line in page.lines:
            if _inside(line.box, area):
                canvas.rectangle(_bounds(line.box), outline=TABLE, width=stroke)
    for line in page.lines:
        canvas.polygon(_corners(line.box), outline=LINE, width=stroke)
        for word in line.words:
            canvas.polygon(_corners(word.box), outline=WORD, width=stroke)
    # Tags last, so that no box runs across them.
    for index, region in enumerate(page.regions):
        if region.label == SUPPLEMENTARY:
            continue
        x0, y0, _, _ = _bounds(region.box)
        number = f"{order[index]} " if index in order else ""
        _tag(canvas, (x0 + stroke, y0 + stroke), number + region.label, region_color(region.label), font)
    return picture
