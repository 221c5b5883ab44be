"""norvaocr: read the text of images and PDFs.

    import norvaocr
    for page in norvaocr.read("scan.pdf"):          # also a folder, a glob, bytes, PIL, numpy
        print(page.text)

    reader = norvaocr.Reader(layout=True, tables=True)   # models loaded once, safe across threads
    doc = reader.read("report.pdf", pages="1-3")
    doc.save("report.hocr")                          # hOCR, ALTO, TSV, JSON, text, searchable PDF
    norvaocr.draw(doc.pages[0]).save("page1.png")    # what was read, drawn on the page

The `norvaocr` command (`norvaocr page.png scan.pdf folder/`) runs over the same code;
norvaocr.formats writes hOCR, ALTO, TSV and searchable PDFs from results of the low-level
`_norvaocr` module, and norvaocr.ocrmypdf is an OCRmyPDF plugin.
"""
from .api import Document, Line, Page, Reader, Region, Table, Word, read
from .drawing import draw

__all__ = ["read", "Reader", "Document", "Page", "Line", "Word", "Region", "Table", "draw", "main"]


def main(argv=None):
    from .cli import main as run

    return run(argv)
