"""A scanned PDF page's own image as a PNG file, without rendering the page.

A page that is nothing but one image drawn over its whole media box (what scanners and image
to PDF tools write) looks exactly like its image. Writing that image out costs a copy of its
compressed bytes (flate data with PNG predictors is already a PNG's image data) or a fast
compression, and its one decode gives the pixels to read, without any step holding the
interpreter lock for long; rendering the page would decode it, scale it onto a canvas and
compress it again. Any other page is left to a renderer."""
import struct
import zlib

import numpy as np

# Colour spaces whose samples a PNG holds as they are: components -> PNG colour type.
_COLOR_TYPES = {1: 0, 3: 2}
_DEVICE_COMPONENTS = {"/DeviceGray": 1, "/DeviceRGB": 3}
# Slack, in pixels per side, between the image and the page size at the resolution asked:
# renderers round the page's size to whole pixels, and a scan's own size to its dpi.
_SIZE_SLACK = 2


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_bytes(width, height, components, idat, dpi):
    """A whole PNG: 8-bit grey or RGB rows whose compressed data (each row led by its filter
    byte) is `idat`, with `dpi` (x, y) recorded."""
    header = struct.pack(">IIBBBBB", width, height, 8, _COLOR_TYPES[components], 0, 0, 0)
    phys = struct.pack(">IIB", round(float(dpi[0]) / 0.0254), round(float(dpi[1]) / 0.0254), 1)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) + _chunk(b"pHYs", phys) + _chunk(b"IDAT", idat)
            + _chunk(b"IEND", b""))


def _rows_idat(pixels):
    """PNG image data of an H x W or H x W x 3 uint8 array, rows unfiltered. Fast compression:
    the file is read once, by the OCR engine, and then deleted."""
    rows = pixels.reshape(pixels.shape[0], -1)
    framed = np.zeros((rows.shape[0], rows.shape[1] + 1), np.uint8)
    framed[:, 1:] = rows
    return zlib.compress(framed.data, 1)


def _one(value):
    """The single entry of a filter or parameter list (or the value itself); None when absent
    or when there are several."""
    import pikepdf

    if value is None:
        return None
    if isinstance(value, pikepdf.Array):
        return value[0] if len(value) == 1 else None
    return value


def _components(space):
    import pikepdf

    if isinstance(space, pikepdf.Name):
        return _DEVICE_COMPONENTS.get(str(space))
    if isinstance(space, pikepdf.Array) and len(space) == 2 and space[0] == pikepdf.Name.ICCBased:
        n = space[1].get("/N")
        return int(n) if n is not None and int(n) in _COLOR_TYPES else None
    return None


def _only_image_drawn(page, box):
    """The name of the one image the page draws over the whole of `box`, if that is all it
    draws: its content is `q <w 0 0 h x y> cm /Name Do Q`, save and restore nested alike."""
    import pikepdf

    ops = [(operands, str(op)) for operands, op in pikepdf.parse_content_stream(page)]
    saves = 0
    while saves < len(ops) and ops[saves][1] == "q":
        saves += 1
    body = ops[saves:]
    if saves == 0 or len(body) != saves + 2 or any(op != "Q" for _, op in body[2:]):
        return None
    (matrix, cm), (name, do) = body[0], body[1]
    if cm != "cm" or do != "Do" or len(matrix) != 6 or len(name) != 1:
        return None
    a, b, c, d, e, f = (float(v) for v in matrix)
    x0, y0, x1, y1 = box
    want = (x1 - x0, 0.0, 0.0, y1 - y0, x0, y0)
    if any(abs(got - w) > 0.01 for got, w in zip((a, b, c, d, e, f), want)):
        return None
    return name[0]


def scanned_page_png(pdf_path, pageno, dpi, output, written_dpi=None):
    """Write page `pageno` (1-based) of `pdf_path` to `output` as a PNG of its own image, when
    the page is only that image over its media box, unturned, at `dpi` (x, y) give or take a
    pixel or two, in 8-bit grey or RGB without masks, kept as flate or JPEG data. The PNG
    records `written_dpi` (default `dpi`). Returns the image as written, an H x W x 3 BGR
    array, or None, writing nothing, for any other page or for image data that does not
    decode."""
    import pikepdf

    with pikepdf.open(pdf_path) as pdf:
        if not 1 <= pageno <= len(pdf.pages):
            return None
        page = pdf.pages[pageno - 1]
        if int(page.obj.get("/Rotate", 0)) % 360:
            return None
        x0, y0, x1, y1 = (float(v) for v in page.mediabox)
        box = (min(x0, x1), min(y0, y1), max(x0, x1), max(y0, y1))
        name = _only_image_drawn(page, box)
        xobjects = page.resources.get("/XObject") if name is not None else None
        image = xobjects.get(name) if xobjects is not None else None
        if image is None or image.get("/Subtype") != pikepdf.Name.Image:
            return None
        if any(key in image for key in ("/ImageMask", "/SMask", "/Mask", "/Decode", "/SMaskInData")):
            return None
        width, height = int(image.get("/Width", 0)), int(image.get("/Height", 0))
        components = _components(image.get("/ColorSpace"))
        if components is None or int(image.get("/BitsPerComponent", 0)) != 8 or width <= 0 or height <= 0:
            return None
        for side, points, res in ((width, box[2] - box[0], dpi[0]), (height, box[3] - box[1], dpi[1])):
            if abs(side - round(points * float(res) / 72.0)) > _SIZE_SLACK:
                return None
        kind = _one(image.get("/Filter"))
        params = _one(image.get("/DecodeParms"))
        if isinstance(image.get("/Filter"), pikepdf.Array) and kind is None:
            return None  # a chain of filters
        raw = image.read_raw_bytes()
    written = _encoded(raw, kind, params, width, height, components, written_dpi or dpi)
    if written is None:
        return None
    png, bgr = written
    with open(output, "wb") as out:
        out.write(png)
    return bgr


def _encoded(raw, kind, params, width, height, components, dpi):
    """(PNG file bytes, BGR pixels) for an image stream's raw bytes, or None for an encoding
    not taken or data that does not decode. Damaged data goes to a renderer, which draws what
    it can, rather than on to the reader as a file it would refuse."""
    import cv2
    import pikepdf

    params = params if isinstance(params, pikepdf.Dictionary) else None
    pixels = None
    if kind == pikepdf.Name.FlateDecode:
        predictor = int(params.get("/Predictor", 1)) if params is not None else 1
        if predictor >= 10:
            # PNG predictors: the stream is already a PNG's image data when its rows match.
            if (int(params.get("/Colors", 1)) != components or int(params.get("/BitsPerComponent", 8)) != 8
                    or int(params.get("/Columns", 1)) != width):
                return None
            png = png_bytes(width, height, components, raw, dpi)
            bgr = cv2.imdecode(np.frombuffer(png, np.uint8), cv2.IMREAD_COLOR)
            return None if bgr is None or bgr.shape[:2] != (height, width) else (png, bgr)
        if predictor != 1:
            return None
        try:
            samples = zlib.decompress(raw)
        except zlib.error:
            return None
        if len(samples) < width * height * components:
            return None
        pixels = np.frombuffer(samples, np.uint8, width * height * components).reshape(height, width, components)
    elif kind == pikepdf.Name.DCTDecode:
        flag = cv2.IMREAD_GRAYSCALE if components == 1 else cv2.IMREAD_COLOR
        decoded = cv2.imdecode(np.frombuffer(raw, np.uint8), flag)
        if decoded is None or decoded.shape[:2] != (height, width):
            return None
        if components == 3:  # OpenCV decodes to BGR; the PNG holds RGB
            return png_bytes(width, height, 3, _rows_idat(cv2.cvtColor(decoded, cv2.COLOR_BGR2RGB)), dpi), decoded
        pixels = decoded.reshape(height, width, 1)
    if pixels is None:
        return None
    png = png_bytes(width, height, components, _rows_idat(pixels), dpi)
    bgr = cv2.cvtColor(pixels, cv2.COLOR_GRAY2BGR if components == 1 else cv2.COLOR_RGB2BGR)
    return png, bgr
