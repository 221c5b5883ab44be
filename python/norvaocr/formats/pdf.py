"""A searchable PDF: each page of the source as it is, with an invisible text layer (rendering
mode 3) laid word by word over the words the engine read.

A PDF's pages keep their own content streams untouched; an image becomes a page at its own
resolution (its JPEG data, say, embedded as it is). The layer's font holds empty glyphs only:
each word is one run of its characters, stretched by the text matrix over the word's box, and
the font's ToUnicode map gives copying, searching and text extraction the characters."""
import io
import math

import pikepdf
from pikepdf import Array, Dictionary, Name, Operator

from ..pages import PDF_MAGIC
from .layer import level_words

FONT_NAME = "/NorvaGlyphless"
ADVANCE = 500            # every glyph's width, in thousandths of the font size
ASCENT, DESCENT = 800, -200


def open_source(path):
    """The source as a pikepdf.Pdf: a PDF as it is, or an image (every frame of a TIFF) made
    into pages at the image's resolution."""
    with open(path, "rb") as f:
        head = f.read(len(PDF_MAGIC))
    if head == PDF_MAGIC:
        return pikepdf.open(path)
    return pikepdf.open(io.BytesIO(_image_pdf(path)))


def _image_pdf(path):
    import img2pdf
    from PIL import Image

    with Image.open(path) as img:
        upright = img.getexif().get(0x0112, 1) in (0, 1)
        plain = img.mode not in ("RGBA", "LA", "PA") and not (img.mode == "P" and "transparency" in img.info)
    if upright and plain:
        try:
            return img2pdf.convert(str(path))
        except Exception:  # a kind img2pdf does not embed as it is: re-encoded below
            pass
    return img2pdf.convert([_png_frame(path, k) for k in range(_frames(path))])


def _frames(path):
    from PIL import Image

    with Image.open(path) as img:
        return getattr(img, "n_frames", 1)


def _png_frame(path, k):
    """One frame as the command reads it (turned as its EXIF says, transparency over white),
    losslessly as PNG, with its resolution kept."""
    from PIL import Image, ImageOps

    with Image.open(path) as img:
        img.seek(k)
        dpi = img.info.get("dpi")
        frame = ImageOps.exif_transpose(img)
        if frame.mode in ("RGBA", "LA", "PA") or (frame.mode == "P" and "transparency" in frame.info):
            rgba = frame.convert("RGBA")
            frame = Image.alpha_composite(Image.new("RGBA", rgba.size, (255, 255, 255, 255)), rgba)
        out = io.BytesIO()
        frame.convert("RGB").save(out, "PNG", **({"dpi": dpi} if dpi else {}))
        return out.getvalue()


def _font_program(count):
    """A TrueType font of `count` empty glyphs after .notdef, all ADVANCE wide."""
    from fontTools.fontBuilder import FontBuilder
    from fontTools.pens.ttGlyphPen import TTGlyphPen

    names = [".notdef"] + [f"g{k}" for k in range(1, count + 1)]
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap({})
    empty = TTGlyphPen(None).glyph()
    fb.setupGlyf({n: empty for n in names})
    fb.setupHorizontalMetrics({n: (ADVANCE, 0) for n in names})
    fb.setupHorizontalHeader(ascent=ASCENT, descent=DESCENT)
    fb.setupNameTable({"familyName": FONT_NAME[1:], "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=ASCENT, sTypoDescender=DESCENT, usWinAscent=ASCENT, usWinDescent=-DESCENT)
    fb.setupPost()
    out = io.BytesIO()
    fb.save(out)
    return out.getvalue()


def _utf16_hex(text):
    return text.encode("utf-16-be").hex().upper()


def _to_unicode(chars):
    """The ToUnicode CMap: code k + 1 (two bytes) is chars[k]."""
    head = ["/CIDInit /ProcSet findresource begin", "12 dict begin", "begincmap",
            "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def",
            "/CMapName /Adobe-Identity-UCS def", "/CMapType 2 def",
            "1 begincodespacerange", "<0000> <FFFF>", "endcodespacerange"]
    body = []
    for start in range(0, len(chars), 100):  # at most 100 entries to a bfchar section
        chunk = chars[start:start + 100]
        body.append(f"{len(chunk)} beginbfchar")
        body += [f"<{start + k + 1:04X}> <{_utf16_hex(c)}>" for k, c in enumerate(chunk)]
        body.append("endbfchar")
    tail = ["endcmap", "CMapName currentdict /CMap defineresource pop", "end", "end"]
    return "\n".join(head + body + tail).encode("ascii")


class _Font:
    def __init__(self, pdf, chars):
        self.code = {c: k + 1 for k, c in enumerate(chars)}
        descriptor = pdf.make_indirect(Dictionary(
            Type=Name.FontDescriptor, FontName=Name(FONT_NAME), Flags=4, ItalicAngle=0,
            FontBBox=Array([0, DESCENT, ADVANCE, ASCENT]), Ascent=ASCENT, Descent=DESCENT, CapHeight=ASCENT,
            StemV=80, FontFile2=pikepdf.Stream(pdf, _font_program(len(chars)))))
        descendant = pdf.make_indirect(Dictionary(
            Type=Name.Font, Subtype=Name.CIDFontType2, BaseFont=Name(FONT_NAME),
            CIDSystemInfo=Dictionary(Registry=pikepdf.String("Adobe"), Ordering=pikepdf.String("Identity"),
                                     Supplement=0),
            FontDescriptor=descriptor, DW=ADVANCE, CIDToGIDMap=Name.Identity))
        self.obj = pdf.make_indirect(Dictionary(
            Type=Name.Font, Subtype=Name.Type0, BaseFont=Name(FONT_NAME), Encoding=Name("/Identity-H"),
            DescendantFonts=Array([descendant]), ToUnicode=pikepdf.Stream(pdf, _to_unicode(chars))))

    def encode(self, text):
        return b"".join(self.code[c].to_bytes(2, "big") for c in text)


def _inherited_resources(page):
    node = page.obj
    while node is not None:
        if "/Resources" in node:
            return node.Resources
        node = node.get("/Parent")
    return None


def _pixel_to_user(page_obj, width, height):
    """The map from a pixel of the page as rendered (turned as /Rotate says, the crop box
    filling width x height pixels) to the page's default user space."""
    x0, y0, x1, y1 = (float(v) for v in page_obj.cropbox)
    x0, x1 = min(x0, x1), max(x0, x1)
    y0, y1 = min(y0, y1), max(y0, y1)
    rotate = int(page_obj.obj.get("/Rotate", 0)) % 360
    shown_w, shown_h = (x1 - x0, y1 - y0) if rotate in (0, 180) else (y1 - y0, x1 - x0)
    sx, sy = shown_w / width, shown_h / height

    def to_user(p):
        u, v = p[0] * sx, p[1] * sy
        if rotate == 90:
            return x0 + v, y0 + u
        if rotate == 180:
            return x1 - u, y0 + v
        if rotate == 270:
            return x1 - v, y1 - u
        return x0 + u, y1 - v

    return to_user


def _word_matrix(quad, count, to_user):
    """The text matrix laying `count` glyphs of size 1 over the word's quad: the run's advance
    along the lower edge, ascent to descent across the height."""
    tl, tr, br, bl = (to_user(p) for p in quad)
    ux, uy = br[0] - bl[0], br[1] - bl[1]
    vx, vy = tl[0] - bl[0], tl[1] - bl[1]
    if math.hypot(ux, uy) < 1e-3 or math.hypot(vx, vy) < 1e-3:
        return None
    advance = count * ADVANCE / 1000
    origin = (bl[0] - vx * DESCENT / 1000, bl[1] - vy * DESCENT / 1000)
    return [ux / advance, uy / advance, vx, vy, origin[0], origin[1]]


def _layer_ops(ocr_page, name, font, to_user):
    """The invisible text of `ocr_page`, in the font that the page's resources call `name`."""
    ops = [([], Operator("BT")), ([3], Operator("Tr")), ([name, 1], Operator("Tf"))]
    for line in ocr_page.lines:
        # A line along the page word by word, each level on its own baseline (see layer.py);
        # a turned one along its own direction.
        laid = level_words(line)
        placed = [(w.word, w.quad()) for w in laid] if laid is not None else [(w, w.quad) for w in line.words]
        for word, quad in placed:
            matrix = _word_matrix(quad, len(word.text), to_user)
            if matrix is None or not word.text:
                continue
            ops.append(([pikepdf.Real(v, 4) for v in matrix], Operator("Tm")))
            ops.append(([pikepdf.String(font.encode(word.text))], Operator("Tj")))
    ops.append(([], Operator("ET")))
    return ops


def _add_layer(pdf, page_obj, ocr_page, font):
    to_user = _pixel_to_user(page_obj, ocr_page.width, ocr_page.height)
    if "/Resources" not in page_obj.obj:
        # Resources inherited from the page tree: the page gets its own copy to add the font to.
        inherited = _inherited_resources(page_obj)
        page_obj.obj.Resources = Dictionary({k: inherited[k] for k in inherited.keys()} if inherited else {})
    name = page_obj.add_resource(font.obj, Name.Font, prefix="NvOcr")
    ops = _layer_ops(ocr_page, name, font, to_user)
    # The page's own content is wrapped in q/Q, so a graphics state it leaves changed does not
    # move the layer.
    page_obj.contents_add(pikepdf.Stream(pdf, b"q\n"), prepend=True)
    page_obj.contents_add(pikepdf.Stream(pdf, b"Q\n" + pikepdf.unparse_content_stream(ops)), prepend=False)


def searchable_pdf(source, pages, output):
    """Writes `output`: the pages of `source` (a PDF or an image file) with a text layer on each
    page whose OcrPage is in `pages` (a dict from 1-based page number); the others as they are."""
    with open_source(source) as pdf:
        count = len(pdf.pages)
        for number in pages:
            if not 1 <= number <= count:
                raise ValueError(f"{source}: no page {number} (it has {count})")
        chars = sorted({c for page in pages.values() for line in page.lines for w in line.words for c in w.text})
        if chars:
            font = _Font(pdf, chars)
            for number, page in pages.items():
                _add_layer(pdf, pdf.pages[number - 1], page, font)
        pdf.save(output)


def text_only_pdf(page, size, output):
    """A one-page PDF of `size` (width, height in points) holding only the text layer of `page`,
    in one content stream with its font named /F1: OCRmyPDF lays such a page's text over its
    own page (--pdf-renderer sandwich), and takes nothing from another shape."""
    with pikepdf.new() as pdf:
        pdf.add_blank_page(page_size=size)
        target = pdf.pages[0]
        chars = sorted({c for line in page.lines for w in line.words for c in w.text})
        if chars:
            font = _Font(pdf, chars)
            target.obj.Resources = Dictionary(Font=Dictionary(F1=font.obj))
            ops = _layer_ops(page, Name.F1, font, _pixel_to_user(target, page.width, page.height))
            target.obj.Contents = pdf.make_stream(pikepdf.unparse_content_stream(ops))
        pdf.save(output)
