"""hOCR: the XHTML subset that OCRmyPDF and hocr-tools read (ocr_page, ocr_carea, ocr_par,
ocr_line, ocrx_word with bbox and x_wconf)."""
import math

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


def line_geometry(line, box):
    """(turned, slope, offset, height) of a line whose bounds are `box`: its reading direction
    in quarter turns counter-clockwise from the x axis (in degrees), and for an unturned line the
    baseline's slope and its height above the box's lower edge at the box's left side (negative,
    as hOCR counts it)."""
    tl, tr, br, bl = line.quad
    height = max(1, round((math.dist(tl, bl) + math.dist(tr, br)) / 2))
    angle = math.degrees(math.atan2(-(tr[1] - tl[1]), tr[0] - tl[0]))
    turned = round(angle / 90) % 4 * 90
    if turned:
        return turned, 0.0, 0, height
    # Detector boxes hold the descenders: the baseline sits a fifth of the height above the
    # box's lower edge, along that edge's slope.
    slope = (br[1] - bl[1]) / (br[0] - bl[0]) if br[0] != bl[0] else 0.0
    at_left = bl[1] + slope * (box[0] - bl[0])
    return 0, slope, round(at_left - 0.2 * height - box[3]), height


def _line_title(line, box):
    turned, slope, offset, height = line_geometry(line, box)
    parts = [_bbox(box)]
    if turned:
        parts += [f"textangle {turned}", "baseline 0 0"]
    else:
        parts.append(f"baseline {slope:.3f} {offset}")
    parts += [f"x_size {height}", f"x_descenders {round(0.2 * height)}", f"x_ascenders {round(0.2 * height)}"]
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
            boxes = [page.bbox(line.quad) for line in block.lines]
            block_title = _bbox(union(boxes))
            area = _el(div, "div", {"class": "ocr_carea", "id": f"block_{p}_{b}",
                                 "title": block_title + (f"; x_label {block.label}" if block.label else "")})
            par = _el(area, "p", {"class": "ocr_par", "id": f"par_{p}_{b}", "title": block_title})
            for line, box in zip(block.lines, boxes):
                nline += 1
                span = _el(par, "span", {"class": "ocr_line", "id": f"line_{p}_{nline}",
                                     "title": _line_title(line, box)})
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
