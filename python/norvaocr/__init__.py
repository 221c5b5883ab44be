"""The `norvaocr` command and its helpers, written over the `_norvaocr` module's public calls.

    norvaocr page.png scan.pdf folder/ "more/*.tif"      # lines of each page, in reading order
    python -m norvaocr --json --workers 4 folder/         # one JSON object per page
    norvaocr --format pdf,hocr,alto scans/ -o out/        # searchable PDFs, hOCR and ALTO

norvaocr.formats writes hOCR, ALTO, TSV and searchable PDFs from a result in Python, and
norvaocr.ocrmypdf is an OCRmyPDF plugin (ocrmypdf --plugin norvaocr.ocrmypdf in.pdf out.pdf).
"""
__all__ = ["main"]


def main(argv=None):
    from .cli import main as run

    return run(argv)
