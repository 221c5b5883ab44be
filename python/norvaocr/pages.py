"""Which pages the command reads, and reading one of them into the array the engine takes."""
import fnmatch
import glob
import math
import os
import stat
import io
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from .output import shown

IMAGE_SUFFIXES = {".png", ".jpg", ".jpeg", ".tif", ".tiff", ".webp"}
SUFFIXES = IMAGE_SUFFIXES | {".pdf"}
PDF_MAGIC = b"%PDF-"
# A rendered PDF page holds at most as many pixels as the image reader opens without calling the
# image a decompression bomb (Pillow's own limit): 89 million, 270 MB as B, G, R.
MAX_PAGE_PIXELS = 89_478_485


@dataclass(frozen=True)
class Page:
    path: str
    number: int      # 1-based, as page numbers are printed
    is_pdf: bool
    data: bytes = field(default=None, repr=False, compare=False)  # the file's bytes when it was handed over in memory


def about(path, text, page=None):
    """A message about a file, or a page of it."""
    return shown(path) + (f": page {page}" if page is not None else "") + f": {text}"


class InputError(Exception):
    """A named input, or a page of it, that gives nothing to read."""

    def __init__(self, path, reason, page=None):
        super().__init__(about(path, reason, page))


def expand(arguments):
    """Files in the order given, each argument's files once: a folder gives its entries with a
    page suffix, sorted, and a glob its matches, sorted. Yields a path, or an InputError for an
    entry or argument that gives none (the rest are still given)."""
    for arg in arguments:
        seen = set()  # (device, inode) of the files this argument gave
        if os.path.isdir(arg):
            found = yield from _unique(_folder(arg), seen)
            if not found:
                yield InputError(arg, "no image or PDF file in this folder")
        elif os.path.lexists(arg):
            yield from _unique([_named_file(arg)], seen)
        elif glob.has_magic(arg):
            found = False
            for match in _glob(arg):
                if os.path.isdir(match):
                    found = (yield from _unique(_folder(match), seen)) or found
                elif Path(match).suffix.lower() in SUFFIXES:
                    found = (yield from _unique([_named_file(match)], seen)) or found
            if not found:
                yield InputError(arg, "no image or PDF file matches")
        else:
            yield InputError(arg, _missing(arg))


def _missing(path):
    """Why a path names nothing: the system's own cause (a name too long, a file where a
    folder should be), or that it does not exist."""
    try:
        os.lstat(path)
    except FileNotFoundError:
        return "no such file or folder"
    except OSError as e:
        return _reason(e)
    return "no such file or folder"  # made meanwhile


def _unique(paths, seen):
    """Yields each path whose file was not given yet, and each InputError; returns whether
    there was any."""
    any_given = False
    for path in paths:
        any_given = True
        if isinstance(path, InputError):
            yield path
            continue
        try:
            st = os.stat(path)
        except OSError as e:  # gone since it was listed
            yield InputError(path, f"cannot read: {_reason(e)}")
            continue
        if (st.st_dev, st.st_ino) not in seen:
            seen.add((st.st_dev, st.st_ino))
            yield path
    return any_given


def _named_file(path):
    """The path of a regular file, or an InputError: a FIFO would block the run for ever and a
    device never ends."""
    try:
        mode = os.stat(path).st_mode
    except OSError as e:
        return InputError(path, f"cannot read: {_reason(e)}")
    if not stat.S_ISREG(mode):
        return InputError(path, f"not a regular file ({_kind(mode)}), left out")
    return path


def _kind(mode):
    for test, kind in ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device")):
        if test(mode):
            return kind
    return "not a file"


def _folder(folder):
    """A folder's regular files with a page suffix, sorted; an entry that cannot be looked at
    (a symlink loop, no permission) is an InputError, and the others are still given."""
    try:
        with os.scandir(folder) as it:
            entries = sorted(it, key=lambda e: e.name)
    except OSError as e:
        yield InputError(folder, f"cannot read: {_reason(e)}")
        return
    for entry in entries:
        if Path(entry.name).suffix.lower() not in SUFFIXES:
            continue
        try:
            mode = entry.stat().st_mode  # through a symlink
        except OSError as e:
            yield InputError(entry.path, f"cannot read: {_reason(e)}")
            continue
        if stat.S_ISREG(mode):  # folders and special files are passed over, as find -type f does
            yield entry.path


def _glob(pattern):
    """The pattern's matches, sorted, as glob.glob(recursive=True) gives them, but `**` walks
    each folder once: a symlink back to a folder above is not followed round again."""
    anchor, *parts = Path(pattern).parts if Path(pattern).is_absolute() else ("", *Path(pattern).parts)
    paths = [anchor]
    for part in parts:
        if part == "**":
            paths = [d for p in paths for d in _folders_below(p)]
        elif glob.has_magic(part):
            paths = [os.path.join(p, name) for p in paths for name in _names(p) if _matches(name, part)]
        else:
            paths = [os.path.join(p, part) for p in paths if os.path.lexists(os.path.join(p, part))]
    return sorted(set(p or "." for p in paths))


def _names(folder):
    try:
        return os.listdir(folder or ".")
    except OSError:  # unreadable or not a folder: no match, as glob has it
        return []


def _matches(name, part):
    # Hidden names only match a pattern that starts with a dot, as the shell has it.
    return fnmatch.fnmatchcase(name, part) and (not name.startswith(".") or part.startswith("."))


def _folders_below(top):
    """`top` and every folder under it that is not hidden, each visited once."""
    seen, stack, found = set(), [top], []
    while stack:
        folder = stack.pop()
        try:
            st = os.stat(folder or ".")
        except OSError:
            continue
        if (st.st_dev, st.st_ino) in seen:
            continue
        seen.add((st.st_dev, st.st_ino))
        found.append(folder)
        try:
            with os.scandir(folder or ".") as it:
                for entry in it:
                    if not entry.name.startswith(".") and _is_dir(entry):
                        stack.append(os.path.join(folder, entry.name))
        except OSError:
            continue
    return found


def _is_dir(entry):
    try:
        return entry.is_dir()
    except OSError:
        return False


def _is_pdf(path):
    with open(path, "rb") as f:
        return f.read(len(PDF_MAGIC)) == PDF_MAGIC


def list_pages(path, password=None):
    """The pages of one file; raises InputError naming the file when it cannot be read. A file
    is a PDF by its first bytes or by its suffix; any other is given to the image reader."""
    try:
        if os.stat(path).st_size == 0:
            raise InputError(path, "empty file")
        if _is_pdf(path) or Path(path).suffix.lower() == ".pdf":
            with open_pdf(path, password) as pdf:
                return [Page(path, k + 1, True) for k in range(len(pdf))]
        from PIL import Image

        with Image.open(path) as img:
            return [Page(path, k + 1, False) for k in range(getattr(img, "n_frames", 1))]
    except InputError:
        raise
    except Exception as e:  # every reader's own error type: the message is what the user needs
        raise InputError(path, f"cannot read: {_reason(e)}") from None


def list_data_pages(data, name, password=None):
    """The pages of a file handed over as bytes (standard input, say), each holding them."""
    try:
        if not data:
            raise InputError(name, "empty file")
        if data.startswith(PDF_MAGIC):
            with open_pdf(data, password, name) as pdf:
                return [Page(name, k + 1, True, data) for k in range(len(pdf))]
        from PIL import Image

        with Image.open(io.BytesIO(data)) as img:
            return [Page(name, k + 1, False, data) for k in range(getattr(img, "n_frames", 1))]
    except InputError:
        raise
    except Exception as e:
        raise InputError(name, f"cannot read: {_reason(e)}") from None


def open_pdf(path, password, name=None):
    """`path` may also be the PDF's bytes; `name` is then how messages call it."""
    import pypdfium2

    try:
        return pypdfium2.PdfDocument(path, password=password)
    except pypdfium2.PdfiumError as e:
        if "password" not in str(e).lower():
            raise
        reason = "the password given does not open it" if password else "encrypted: give its password with --password"
        raise InputError(name or path, reason) from None


def _reason(e):
    if isinstance(e, OSError) and e.strerror:
        return e.strerror
    return str(e) or type(e).__name__


class PageReader:
    """Reads pages as H x W x 3 uint8 arrays in B, G, R order. Keeps the last file open, since
    the pages of one file usually come one after another: the frames of a TIFF are then
    reached in one pass, not each from the start of the file."""

    def __init__(self, dpi, password=None):
        self.dpi = dpi
        self.password = password
        self._path = None
        self._doc = None  # the open PdfDocument or Image
        self.rotation = 0  # the /Rotate of the PDF page read last, in degrees clockwise

    def read(self, page):
        """(array, notes): notes are lines to say about the page, such as a lower resolution."""
        try:
            if self._path != page.path:
                self.close()
                source = page.path if page.data is None else page.data
                self._doc = open_pdf(source, self.password, page.path) if page.is_pdf else _open_image(source)
                self._path = page.path
            self.rotation = 0
            return self._pdf_page(page) if page.is_pdf else (self._image_frame(page), [])
        except InputError:
            raise
        except Exception as e:
            raise InputError(page.path, f"cannot read: {_reason(e)}", page.number) from None

    def _pdf_page(self, page):
        pdf_page = self._doc[page.number - 1]
        self.rotation = pdf_page.get_rotation()
        width, height = pdf_page.get_size()  # in points, 72 to the inch
        dpi, lowered = fitting_dpi(width, height, self.dpi)
        notes = [about(page.path, lowered, page.number)] if lowered else []
        bitmap = pdf_page.render(scale=dpi / 72)
        if bitmap.mode == "BGR":
            return np.array(bitmap.to_numpy()), notes  # a copy: the view dies with the bitmap
        return _bgr(bitmap.to_pil()), notes

    def _image_frame(self, page):
        from PIL import ImageOps

        self._doc.seek(page.number - 1)
        return _bgr(ImageOps.exif_transpose(self._doc))

    def close(self):
        if self._doc is not None:
            self._doc.close()
        self._doc = self._path = None


def fitting_dpi(width, height, dpi):
    """The resolution a page of width x height points is rendered at: `dpi`, or less when that
    would make more than MAX_PAGE_PIXELS; then also what to say about it."""
    pixels = (width * dpi / 72) * (height * dpi / 72)
    if pixels <= MAX_PAGE_PIXELS:
        return dpi, ""
    fit = dpi * math.sqrt(MAX_PAGE_PIXELS / pixels) * 0.999  # rounding must not take it back over
    return fit, (f"{width / 72:g} x {height / 72:g} inches would be {pixels / 1e6:,.0f} million pixels at {dpi:g} dpi;"
                 f" rendered at {fit:.0f} dpi, within {MAX_PAGE_PIXELS / 1e6:.0f} million")


def _open_image(source):
    from PIL import Image

    return Image.open(io.BytesIO(source) if isinstance(source, (bytes, bytearray)) else source)


def _bgr(img):
    # Transparent pixels go over white: dark text on a transparent background would otherwise
    # turn into dark text on black.
    if img.mode in ("RGBA", "LA", "PA") or (img.mode == "P" and "transparency" in img.info):
        from PIL import Image

        rgba = img.convert("RGBA")
        img = Image.alpha_composite(Image.new("RGBA", rgba.size, (255, 255, 255, 255)), rgba)
    rgb = np.asarray(img.convert("RGB"))
    return np.ascontiguousarray(rgb[:, :, ::-1])
