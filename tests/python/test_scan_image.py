"""A scanned PDF page's own image, written as a PNG in place of a rendering: the same pixels
and resolution as the scan for flate and JPEG images, and nothing written for a page that a
renderer must draw."""
import io

import cv2
import img2pdf
import numpy as np
import pikepdf
import pytest
from PIL import Image

from conftest import ROOT
from norvaocr.scan_image import scanned_page_png

PAGE = ROOT / "examples" / "manual_table.png"   # a real page, 1275 x 1650, at 150 dpi


def scan(tmp_path, mode="L", fmt="PNG", dpi=150):
    """An image-only PDF of the page as a scanner's software writes it; its pixels."""
    with Image.open(PAGE) as page:
        img = page.convert(mode)
    encoded = io.BytesIO()
    img.save(encoded, format=fmt, dpi=(dpi, dpi), **({"quality": 90} if fmt == "JPEG" else {}))
    pdf = tmp_path / f"scan_{mode}_{fmt}.pdf"
    pdf.write_bytes(img2pdf.convert(encoded.getvalue()))
    if fmt == "JPEG":  # what a JPEG decoder makes of the stored data
        return pdf, np.asarray(Image.open(io.BytesIO(encoded.getvalue())).convert(mode))
    return pdf, np.asarray(img)


@pytest.mark.parametrize("mode,fmt", [("L", "PNG"), ("RGB", "PNG"), ("L", "JPEG"), ("RGB", "JPEG")])
def test_the_page_image_comes_out_as_scanned(tmp_path, mode, fmt):
    pdf, pixels = scan(tmp_path, mode, fmt)
    out = tmp_path / "page.png"
    bgr = scanned_page_png(pdf, 1, (150.0, 150.0), out, written_dpi=(150.0, 150.0))
    with Image.open(out) as got:
        assert got.size == (1275, 1650)
        assert got.info["dpi"] == pytest.approx((150, 150), abs=0.05)  # PNG keeps dots a metre
        got_pixels = np.asarray(got)
    if fmt == "PNG":
        assert np.array_equal(got_pixels, pixels)
    else:  # decoders may round a JPEG's colours differently, by a level or two
        assert np.abs(got_pixels.astype(int) - pixels.astype(int)).max() <= 3
    # The pixels handed back for reading are the file's, as OpenCV reads it.
    assert np.array_equal(bgr, cv2.imread(str(out)))


def with_content(pdf, extra, rotate=None):
    with pikepdf.open(pdf, allow_overwriting_input=True) as doc:
        page = doc.pages[0]
        if extra:
            page.contents_add(doc.make_stream(extra))
        if rotate is not None:
            page.obj.Rotate = rotate
        doc.save(pdf)
    return pdf


@pytest.mark.parametrize("change,dpi", [
    (lambda pdf: pdf, (300.0, 300.0)),                      # a scan at another resolution
    (lambda pdf: with_content(pdf, b"0 0 1 rg 10 10 100 100 re f"), (150.0, 150.0)),  # a drawing on it
    (lambda pdf: with_content(pdf, b"BT /F1 12 Tf 72 72 Td (x) Tj ET"), (150.0, 150.0)),  # text on it
    (lambda pdf: with_content(pdf, b"", rotate=90), (150.0, 150.0)),   # shown turned
])
def test_a_page_that_is_more_than_its_image_is_left_to_a_renderer(tmp_path, change, dpi):
    pdf, _ = scan(tmp_path)
    out = tmp_path / "page.png"
    assert scanned_page_png(change(pdf), 1, dpi, out) is None
    assert not out.exists()


def test_a_one_bit_scan_is_left_to_a_renderer(tmp_path):
    pdf, _ = scan(tmp_path, mode="1")
    assert scanned_page_png(pdf, 1, (150.0, 150.0), tmp_path / "page.png") is None


@pytest.mark.parametrize("fmt", ["PNG", "JPEG"])
def test_damaged_image_data_is_left_to_a_renderer(tmp_path, fmt):
    pdf, _ = scan(tmp_path, fmt=fmt)
    with pikepdf.open(pdf, allow_overwriting_input=True) as doc:
        image = doc.pages[0].resources.XObject["/Im0"]
        raw = image.read_raw_bytes()
        image.write(raw[: len(raw) // 2], filter=image.Filter, decode_parms=image.get("/DecodeParms"))
        doc.save(pdf)
    out = tmp_path / "page.png"
    assert scanned_page_png(pdf, 1, (150.0, 150.0), out) is None
    assert not out.exists()


def test_an_image_over_part_of_the_page_is_left_to_a_renderer(tmp_path):
    pdf, _ = scan(tmp_path)
    with pikepdf.open(pdf, allow_overwriting_input=True) as doc:
        page = doc.pages[0]
        width, height = float(page.mediabox[2]), float(page.mediabox[3])
        page.obj.Contents = doc.make_stream(f"q {width / 2} 0 0 {height} 0 0 cm /Im0 Do Q".encode())
        doc.save(pdf)
    assert scanned_page_png(pdf, 1, (150.0, 150.0), tmp_path / "page.png") is None
