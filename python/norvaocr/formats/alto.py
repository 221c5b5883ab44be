"""ALTO 4.4: pages, text blocks (the layout's regions, in reading order), lines and words with
their confidence, in pixels."""
import math

from lxml import etree

from .hocr import BELOW, line_geometry
from .model import union

NS = "http://www.loc.gov/standards/alto/ns-v4#"
XSI = "http://www.w3.org/2001/XMLSchema-instance"
# The schema's published address: validators that follow the hint fetch (or map) this one.
SCHEMA_URL = "http://www.loc.gov/standards/alto/v4/alto-4-4.xsd"
SCHEMA_LOCATION = f"{NS} {SCHEMA_URL}"


def _el(parent, tag, attrs=None):
    return etree.SubElement(parent, f"{{{NS}}}{tag}", {k: str(v) for k, v in (attrs or {}).items()})


def _pos(box):
    x0, y0, x1, y1 = box
    return {"HPOS": x0, "VPOS": y0, "WIDTH": x1 - x0, "HEIGHT": y1 - y0}


def _points(points):
    return " ".join(f"{round(x)},{round(y)}" for x, y in points)


def _baseline(quad, height):
    """The baseline's two ends: the lower edge raised by BELOW of the line's height."""
    tl, tr, br, bl = quad
    return [(b[0] + (t[0] - b[0]) * BELOW * height / max(math.dist(t, b), 1e-6),
             b[1] + (t[1] - b[1]) * BELOW * height / max(math.dist(t, b), 1e-6)) for t, b in ((tl, bl), (tr, br))]


def alto_tree(pages, *, system="norvaocr", version=""):
    if not pages:
        raise ValueError("an ALTO document holds at least one page")
    root = etree.Element(f"{{{NS}}}alto", nsmap={None: NS, "xsi": XSI})
    root.set(f"{{{XSI}}}schemaLocation", SCHEMA_LOCATION)
    description = _el(root, "Description")
    _el(description, "MeasurementUnit").text = "pixel"
    source = _el(description, "sourceImageInformation")
    _el(source, "fileName").text = pages[0].image if pages and pages[0].image else ""
    processing = _el(description, "OCRProcessing", {"ID": "OCR_0"})
    software = _el(_el(processing, "ocrProcessingStep"), "processingSoftware")
    _el(software, "softwareName").text = system
    if version:
        _el(software, "softwareVersion").text = version

    labels = sorted({block.label for page in pages for block in page.blocks if block.label})
    if labels:
        tags = _el(root, "Tags")
        for k, label in enumerate(labels):
            _el(tags, "LayoutTag", {"ID": f"LABEL_{k}", "LABEL": label})
    tag_of = {label: f"LABEL_{k}" for k, label in enumerate(labels)}

    layout = _el(root, "Layout")
    for page in pages:
        p = page.number
        node = _el(layout, "Page", {"ID": f"p{p}", "PHYSICAL_IMG_NR": p, "WIDTH": page.width, "HEIGHT": page.height})
        space = _el(node, "PrintSpace", _pos((0, 0, page.width, page.height)))
        for b, block in enumerate(page.blocks, 1):
            geometries = [line_geometry(line, page) for line in block.lines]
            boxes = [g.box for g in geometries]
            attrs = {"ID": f"p{p}_b{b}", **_pos(union(boxes))}
            if block.label:
                attrs["TAGREFS"] = tag_of[block.label]
            text_block = _el(space, "TextBlock", attrs)
            for n, (line, g) in enumerate(zip(block.lines, geometries), 1):
                if not line.words:
                    continue  # a TextLine holds at least one String
                attrs = {"ID": f"p{p}_b{b}_l{n}", **_pos(g.box)}
                if not g.turned:
                    attrs["BASELINE"] = _points(_baseline(line.quad, g.height))
                text_line = _el(text_block, "TextLine", attrs)
                # The line's own outline: its box is that of the line laid level.
                _el(_el(text_line, "Shape"), "Polygon", {"POINTS": _points(line.quad)})
                last = None
                for w, word in enumerate(line.words, 1):
                    wbox = page.bbox(word.quad)
                    if last is not None and wbox[0] > last[2]:
                        _el(text_line, "SP", {"WIDTH": wbox[0] - last[2], "HPOS": last[2], "VPOS": min(last[1], wbox[1])})
                    _el(text_line, "String", {"ID": f"p{p}_b{b}_l{n}_w{w}", **_pos(wbox),
                                              "WC": f"{min(max(word.confidence, 0.0), 1.0):.3f}",
                                              "CONTENT": word.text})
                    last = wbox
    return root


def to_alto(pages, *, system="norvaocr", version=""):
    """The ALTO document (str) of one page or a list of pages."""
    return etree.tostring(alto_tree(pages, system=system, version=version), xml_declaration=True,
                          encoding="UTF-8", pretty_print=True).decode("utf-8")
