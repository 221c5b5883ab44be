"""Which pages the command reads, and reading one of them into the array the engine takes."""
import glob
import os
from dataclasses import dataclass
from pathlib import Path

import numpy as np

IMAGE_SUFFIXES = {".png", ".jpg", ".jpeg", ".tif", ".tiff", ".webp"}
SUFFIXES = IMAGE_SUFFIXES | {".pdf"}
PDF_MAGIC = b"%PDF-"


@dataclass(frozen=True)
class Page:
    path: str
    number: int      # 1-based, as page numbers are printed
    is_pdf: bool


class InputError(Exception):
    """A named input that gives no page; the message names it."""


def expand(arguments):
    """Files in the order given: a folder gives its entries with a page suffix, sorted, and a
    glob its matches, sorted. Yields a path, or an InputError for an argument that names none."""
    for arg in arguments:
        if os.path.isdir(arg):
            yield from _folder(arg)
        elif os.path.exists(arg):
            yield arg
        elif glob.has_magic(arg):
            matches = [m for m in sorted(glob.glob(arg, recursive=True))
                       if os.path.isdir(m) or Path(m).suffix.lower() in SUFFIXES]
            if not matches:
                yield InputError(f"{arg}: no image or PDF file matches")
            for m in matches:
                yield from _folder(m) if os.path.isdir(m) else [m]
        else:
            yield InputError(f"{arg}: no such file or folder")


def _folder(folder):
    for entry in sorted(os.scandir(folder), key=lambda e: e.name):
        if entry.is_file() and Path(entry.name).suffix.lower() in SUFFIXES:
            yield entry.path


def _is_pdf(path):
    with open(path, "rb") as f:
        return f.read(len(PDF_MAGIC)) == PDF_MAGIC


def list_pages(path):
    """The pages of one file; raises InputError naming the file when it cannot be read."""
    try:
        if _is_pdf(path):
            import pypdfium2

            with pypdfium2.PdfDocument(path) as pdf:
                return [Page(path, k + 1, True) for k in range(len(pdf))]
        from PIL import Image

        with Image.open(path) as img:
            return [Page(path, k + 1, False) for k in range(getattr(img, "n_frames", 1))]
    except Exception as e:  # every reader's own error type: the message is what the user needs
        raise InputError(f"{path}: cannot read: {_reason(e)}") from None


def _reason(e):
    return str(e) or type(e).__name__


class PageReader:
    """Reads pages as H x W x 3 uint8 arrays in B, G, R order. Keeps the last PDF open, since
    the pages of one file usually come one after another."""

    def __init__(self, dpi):
        self.dpi = dpi
        self._pdf_path = None
        self._pdf = None

    def read(self, page):
        try:
            return self._pdf_page(page) if page.is_pdf else _image_frame(page)
        except Exception as e:
            raise InputError(f"{page.path}: page {page.number}: cannot read: {_reason(e)}") from None

    def _pdf_page(self, page):
        import pypdfium2

        if self._pdf_path != page.path:
            self.close()
            self._pdf = pypdfium2.PdfDocument(page.path)
            self._pdf_path = page.path
        bitmap = self._pdf[page.number - 1].render(scale=self.dpi / 72)
        if bitmap.mode == "BGR":
            return np.array(bitmap.to_numpy())  # a copy: the view dies with the bitmap
        return _bgr(bitmap.to_pil())

    def close(self):
        if self._pdf is not None:
            self._pdf.close()
        self._pdf = self._pdf_path = None


def _image_frame(page):
    from PIL import Image, ImageOps

    with Image.open(page.path) as img:
        img.seek(page.number - 1)
        return _bgr(ImageOps.exif_transpose(img))


def _bgr(img):
    # Transparent pixels go over white: dark text on a transparent background would otherwise
    # turn into dark text on black.
    if img.mode in ("RGBA", "LA", "PA") or (img.mode == "P" and "transparency" in img.info):
        from PIL import Image

        rgba = img.convert("RGBA")
        img = Image.alpha_composite(Image.new("RGBA", rgba.size, (255, 255, 255, 255)), rgba)
    rgb = np.asarray(img.convert("RGB"))
    return np.ascontiguousarray(rgb[:, :, ::-1])
