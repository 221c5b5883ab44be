"""The standard OCR formats, written from a result: hOCR, ALTO 4.4, Tesseract's TSV, plain text
and a searchable PDF.

    from norvaocr import formats
    img = cv2.imread("page.png")
    page = formats.make_page(p.run(img, words=True), (img.shape[1], img.shape[0]), image="page.png")
    open("page.hocr", "w").write(formats.to_hocr(page))
    formats.searchable_pdf("page.png", {1: page}, "page.pdf")

Every writer takes one OcrPage or a list of them; make_page() builds one from run()'s items,
a run_with_layout() result or their to_dict(), with each line's words where the result has them
and otherwise the line cut into words by character counts.
"""
# hOCR and ALTO need lxml, from the "formats" extra: imported when written, so that a plain
# install still reads pages and writes text, JSON and TSV.
from . import tsv as _tsv
from .model import Block, Line, OcrPage, Word, make_page

__all__ = ["Block", "Line", "OcrPage", "Word", "make_page", "to_hocr", "to_alto", "to_tsv", "to_text",
           "searchable_pdf", "FORMATS", "SUFFIXES"]

FORMATS = ("text", "json", "hocr", "alto", "tsv", "pdf")
SUFFIXES = {"text": ".txt", "json": ".jsonl", "hocr": ".hocr", "alto": ".xml", "tsv": ".tsv", "pdf": ".pdf"}


def _pages(pages):
    pages = [pages] if isinstance(pages, OcrPage) else list(pages)
    if not all(isinstance(p, OcrPage) for p in pages):
        raise TypeError("the writers take OcrPage objects: make them with make_page(result, (width, height))")
    return pages


def _version():
    try:
        from importlib.metadata import version

        return version("norvaocr")
    except Exception:  # run from a checkout without an installed distribution
        return ""


def to_hocr(pages):
    """hOCR (str): ocr_page, ocr_carea and ocr_par per block, ocr_line, ocrx_word with x_wconf."""
    from . import hocr as _hocr

    v = _version()
    return _hocr.to_hocr(_pages(pages), system=f"norvaocr {v}".strip())


def to_alto(pages):
    """ALTO 4.4 (str): a TextBlock per block, TextLine, String with WC, SP between words."""
    from . import alto as _alto

    return _alto.to_alto(_pages(pages), version=_version())


def to_tsv(pages):
    """Tab-separated rows with Tesseract's columns (str), the header first."""
    return _tsv.to_tsv(_pages(pages))


def to_text(pages):
    """The lines in reading order (str); pages end with a form feed, as Tesseract's text does."""
    return "".join("".join(line.text + "\n" for line in page.lines) + "\f" for page in _pages(pages))


def searchable_pdf(source, pages, output):
    """A PDF of `source` (a PDF or image file) with an invisible text layer on the pages read.
    `pages` maps 1-based page numbers to OcrPage objects; other pages are kept as they are."""
    from .pdf import searchable_pdf as write

    pages = {int(n): p for n, p in pages.items()}
    _pages(pages.values())
    write(source, pages, output)
