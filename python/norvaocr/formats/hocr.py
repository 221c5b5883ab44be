"""hOCR: the XHTML subset that OCRmyPDF and hocr-tools read (ocr_page, ocr_carea, ocr_par,
ocr_line, ocrx_word with bbox and x_wconf)."""
import math
from dataclasses import dataclass

from lxml import etree

from .model import union

XHTML = "http://www.w3.org/1999/xhtml"
DOCTYPE = ('<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN" '
           '"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">')
CAPABILITIES = "ocr_page ocr_carea ocr_par ocr_line ocrx_word ocrp_wconf"


def _el(parent, tag, attrs=None):
    return etree.SubElement(parent, f"{{{XHTML}}}{tag}", attrs or {})


def _bbox(box):
    return "bbox {} {} {} {}".format(*box)


def _quote(name):
    return '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _wconf(word):
    return min(100, max(0, round(100 * word.confidence)))


# Shares of a line's height (the detector's box, which holds the descenders) below its
# baseline and above it to the top of the line's hOCR box. A renderer that sizes its font by
# the baseline's height under the box's top, as OCRmyPDF's does, then lays its glyphs over the
# line's own height: in its Noto Sans (ascent 1.069 em, descent 0.293 em) 0.734 of the height
# is the font size, and its descent is the 0.215 below the baseline.
BELOW = 0.215
ABOVE = 0.734


@dataclass
class LineGeometry:
    """Where a line lies, as hOCR gives it. `box`: for a line that reads along the page, its own
    rectangle laid level about the start of its baseline (a slanting line's upright bounds would
    take in parts of its neighbours); for a line turned a quarter turn or more, its bounds.
    `turned`: the reading direction in quarter turns counter-clockwise (degrees). `slope`, and
    `intercept`: the baseline's height above the box's lower edge at its left side (negative, in
    pixels), for a line that is not turned. `height`: the line's height across its direction."""
    box: tuple
    turned: int
    slope: float
    intercept: float
    height: float


def line_geometry(line, page):
    tl, tr, br, bl = line.quad
    height = max(1.0, (math.dist(tl, bl) + math.dist(tr, br)) / 2)
    ux, uy = (tr[0] - tl[0] + br[0] - bl[0]) / 2, (tr[1] - tl[1] + br[1] - bl[1]) / 2
    turned = round(math.degrees(math.atan2(-uy, ux)) / 90) % 4 * 90
    length = math.hypot(ux, uy)
    if turned or length < 1e-6:
        return LineGeometry(page.bbox(line.quad), turned, 0.0, 0.0, height)
    slope = uy / ux
    # The baseline starts above the lower edge's left end, across the line's direction.
    nx, ny = uy / length, -ux / length
    x0, y0 = bl[0] + BELOW * height * nx, bl[1] + BELOW * height * ny
    level = [[x0, y0 - ABOVE * height], [x0 + length, y0 - ABOVE * height],
             [x0 + length, y0 + BELOW * height], [x0, y0 + BELOW * height]]
    box = page.bbox(level)
    if box[2] <= box[0] or box[3] <= box[1]:  # laid level off the page: its bounds on it
        box = page.bbox(line.quad)
    # Measured from where the baseline crosses the box's left side.
    return LineGeometry(box, 0, slope, y0 + slope * (box[0] - x0) - box[3], height)


def _line_title(geometry):
    g = geometry
    parts = [_bbox(g.box)]
    if g.turned:
        parts += [f"textangle {g.turned}", "baseline 0 0"]
    else:
        parts.append(f"baseline {g.slope:.3f} {round(g.intercept)}")
    size = round(g.height)
    parts += [f"x_size {size}", f"x_descenders {round(BELOW * size)}", f"x_ascenders {round(0.2 * size)}"]
    return "; ".join(parts)


def hocr_tree(pages, *, system="norvaocr"):
    html = etree.Element(f"{{{XHTML}}}html", nsmap={None: XHTML})
    html.set("{http://www.w3.org/XML/1998/namespace}lang", "en")
    html.set("lang", "en")
    head = _el(html, "head")
    _el(head, "title").text = pages[0].image if len(pages) == 1 and pages[0].image else ""
    _el(head, "meta", {"http-equiv": "Content-Type", "content": "text/html;charset=utf-8"})
    _el(head, "meta", {"name": "ocr-system", "content": system})
    _el(head, "meta", {"name": "ocr-capabilities", "content": CAPABILITIES})
    body = _el(html, "body")
    for page in pages:
        p = page.number
        title = [_bbox((0, 0, page.width, page.height)), f"ppageno {p - 1}"]
        if page.image:
            title.insert(0, f"image {_quote(page.image)}")
        div = _el(body, "div", {"class": "ocr_page", "id": f"page_{p}", "title": "; ".join(title)})
        nline = nword = 0
        for b, block in enumerate(page.blocks, 1):
            geometries = [line_geometry(line, page) for line in block.lines]
            block_title = _bbox(union(g.box for g in geometries))
            area = _el(div, "div", {"class": "ocr_carea", "id": f"block_{p}_{b}",
                                 "title": block_title + (f"; x_label {block.label}" if block.label else "")})
            par = _el(area, "p", {"class": "ocr_par", "id": f"par_{p}_{b}", "title": block_title})
            for line, geometry in zip(block.lines, geometries):
                nline += 1
                span = _el(par, "span", {"class": "ocr_line", "id": f"line_{p}_{nline}",
                                     "title": _line_title(geometry)})
                for word in line.words:
                    nword += 1
                    w = _el(span, "span", {"class": "ocrx_word", "id": f"word_{p}_{nword}",
                                      "title": f"{_bbox(page.bbox(word.quad))}; x_wconf {_wconf(word)}"})
                    w.text = word.text
    return html


def to_hocr(pages, *, system="norvaocr"):
    """The hOCR document (str) of one page or a list of pages."""
    return etree.tostring(hocr_tree(pages, system=system), xml_declaration=True, encoding="UTF-8",
                          doctype=DOCTYPE, pretty_print=True).decode("utf-8")
