"""norvaocr.draw() and norvaocr --draw on a real page, checked by pixels: every line's box, every
region's outline and tag, the table's outline, and nothing drawn away from what was read."""
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

import norvaocr
from conftest import ROOT
from norvaocr import drawing

PAGE = ROOT / "examples" / "manual_table.png"


@pytest.fixture(scope="module")
def read_page():
    try:
        reader = norvaocr.Reader(layout=True, tables=True, words=True, workers=1)
    except RuntimeError as e:
        pytest.skip(f"no layout or table model: {e}")
    page = next(iter(reader.read(PAGE)))
    return page, np.asarray(norvaocr.draw(page))


def bounds(box):
    xs, ys = [p[0] for p in box], [p[1] for p in box]
    return int(min(xs)), int(min(ys)), int(max(xs)), int(max(ys))


def share(pixels, colors):
    """The share of `pixels` (N x 3) that are one of `colors`."""
    hits = np.zeros(len(pixels), bool)
    for color in colors:
        hits |= (pixels == color).all(axis=1)
    return hits.mean()


def test_every_line_box_is_drawn_on_its_line(read_page):
    page, picture = read_page
    assert picture.shape == (page.height, page.width, 3)
    tags = [bounds(r.box)[:2] for r in page.regions if r.label != drawing.SUPPLEMENTARY]
    checked = 0
    for line in page.lines:
        x0, y0, x1, y1 = bounds(line.box)
        if any(tx - 5 <= x1 <= tx + 300 and ty - 5 <= y1 and y0 <= ty + 30 for tx, ty in tags):
            continue  # a region's tag is drawn over it
        checked += 1
        right = picture[y0 + 3:y1 - 2, x1]   # the box's right edge, clear of its corners and the tags
        assert share(right, [drawing.LINE, drawing.WORD]) > 0.8, line.text
    assert checked > len(page.lines) // 2 and any(line.words for line in page.lines)


def test_regions_are_outlined_and_tagged_in_their_colour(read_page):
    page, picture = read_page
    regions = [r for r in page.regions if r.label != drawing.SUPPLEMENTARY]
    assert len(regions) >= 3 and page.reading_order
    for region in regions:
        color = drawing.region_color(region.label)
        x0, y0, x1, y1 = bounds(region.box)
        below_tag = picture[y0 + 30:y1 - 2, x0]
        if len(below_tag):
            assert share(below_tag, [color, drawing.LINE, drawing.WORD, drawing.TABLE]) > 0.9, region.label
        tag = picture[y0 + 2:y0 + 12, x0 + 2:x0 + 30].reshape(-1, 3)
        assert share(tag, [color]) > 0.4, region.label
    [table] = page.tables
    x0, y0, x1, y1 = bounds(table.box)
    assert share(picture[y1, x0 + 2:x1 - 2], [drawing.TABLE]) > 0.9  # its lower edge


def test_nothing_is_drawn_away_from_what_was_read(read_page):
    page, picture = read_page
    original = np.asarray(Image.open(PAGE).convert("RGB"))
    allowed = np.zeros(original.shape[:2], bool)
    boxes = [line.box for line in page.lines] + [r.box for r in page.regions] + [t.box for t in page.tables]
    for box in boxes:
        x0, y0, x1, y1 = bounds(box)
        allowed[max(0, y0 - 3):y1 + 4, max(0, x0 - 3):x1 + 4] = True
    for region in page.regions:  # the tags at their top-left corners
        x0, y0, _, _ = bounds(region.box)
        allowed[max(0, y0 - 3):y0 + 40, max(0, x0 - 3):x0 + 400] = True
    changed = (picture != original).any(axis=2)
    assert changed.sum() > 1000
    assert not (changed & ~allowed).any()


def test_an_image_of_another_size_is_refused(read_page):
    page, _ = read_page
    with pytest.raises(ValueError, match="pixels"):
        norvaocr.draw(page, image=np.zeros((10, 10, 3), np.uint8))


def test_the_command_draws_one_png_per_page(tmp_path):
    pdf = tmp_path / "two.pdf"
    img = Image.open(PAGE).convert("RGB")
    img.save(pdf, save_all=True, append_images=[img], resolution=150)
    out = subprocess.run([sys.executable, "-m", "norvaocr", "--draw", tmp_path / "drawn", PAGE, pdf],
                         capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    names = sorted(p.name for p in (tmp_path / "drawn").iterdir())
    assert names == ["manual_table.png-1.png", "two.pdf-1.png", "two.pdf-2.png"]
    for name in names:
        drawn = np.asarray(Image.open(tmp_path / "drawn" / name).convert("RGB"))
        assert abs(drawn.shape[0] - img.height) <= 1 and abs(drawn.shape[1] - img.width) <= 1  # PDF rounding
        assert share(drawn.reshape(-1, 3), [drawing.LINE]) > 0.001  # line boxes, without --layout too
