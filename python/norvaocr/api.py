"""Reading pages from Python: `read()` for one call, `Reader` to keep the models loaded.

    import norvaocr
    for page in norvaocr.read("scan.pdf"):
        print(page.text)

A source is a path (str or Path) of an image or PDF, a folder or a glob, the bytes of such a
file, a binary file object, a PIL image, a numpy array (H x W x 3 uint8 in B, G, R order, as
OpenCV gives it; rgb=True takes R, G, B) or a list of these.
"""
from __future__ import annotations

import glob
import os
import queue
import threading
import warnings
from collections import deque
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from html.parser import HTMLParser
from pathlib import Path
from typing import Any, BinaryIO, Iterable, Iterator, Union

import numpy as np

from .pages import InputError, Page as _PageRef, PageReader, _bgr, expand, list_data_pages, list_pages
from .reader import Options, PageOcr, _reading_order, pipeline_models

__all__ = ["read", "Reader", "Document", "Page", "Line", "Word", "Region", "Table"]

Source = Union[str, os.PathLike, bytes, bytearray, BinaryIO, np.ndarray, "PIL.Image.Image", list]
MIN_DPI, MAX_DPI = 30, 1200


@dataclass(frozen=True)
class Word:
    """A word of a line: its text, its four corners [x, y] in page pixels (top-left, top-right,
    bottom-right, bottom-left as it reads) and its confidence, 0 to 1."""
    text: str
    box: list
    confidence: float

    def to_dict(self) -> dict:
        return {"text": self.text, "box": self.box, "confidence": self.confidence}


@dataclass(frozen=True)
class Line:
    """A line of text as read. `words` holds its words when the reader was made with
    words=True, else it is empty. `region` is the index in Page.regions of the layout region
    holding it, -1 without layout."""
    text: str
    box: list
    confidence: float
    words: tuple = ()
    region: int = -1

    def to_dict(self) -> dict:
        return {"text": self.text, "box": self.box, "confidence": self.confidence,
                "words": [w.to_dict() for w in self.words], "region": self.region}


@dataclass(frozen=True)
class Region:
    """A layout region: its label ("Text", "Table", "Title", ...), its box (four corners) and
    the layout model's score."""
    label: str
    box: list
    score: float

    def to_dict(self) -> dict:
        return {"label": self.label, "box": self.box, "score": self.score}


@dataclass(frozen=True)
class Table:
    """A table read as HTML; `rows` gives its cells as text, `to_dataframe()` as pandas has it."""
    html: str
    box: list
    score: float
    region: int = -1

    @property
    def rows(self) -> list:
        """The cells' text, row by row; a cell spanning several columns or rows fills its first
        place and leaves the others "" so that the columns line up."""
        return _table_rows(self.html)[0]

    def to_dataframe(self):
        """A pandas DataFrame of the cells; the header cells (<th>) of the first row, when it
        has them, name the columns. Raises ImportError when pandas is not installed."""
        try:
            import pandas
        except ImportError:
            raise ImportError("Table.to_dataframe() needs pandas: pip install pandas") from None
        rows, header = _table_rows(self.html)
        if header and rows:
            return pandas.DataFrame(rows[1:], columns=rows[0])
        return pandas.DataFrame(rows)

    def to_dict(self) -> dict:
        return {"html": self.html, "box": self.box, "score": self.score, "region": self.region, "rows": self.rows}


@dataclass(frozen=True)
class Page:
    """One page as read. `lines` are in reading order (with layout, the regions' order);
    `reading_order` lists the indices of `regions` in the order they are read. `file` is the
    path read, or None for bytes, an image object or an array; `number` counts from 1 within it."""
    file: str | None
    number: int
    width: int
    height: int
    lines: list
    regions: list = field(default_factory=list)
    reading_order: list = field(default_factory=list)
    tables: list = field(default_factory=list)
    orientation: int | None = None
    _load: Any = field(default=None, repr=False, compare=False)

    @property
    def text(self) -> str:
        """The lines, one to a line of text, then each table's rows with cells split by tabs."""
        parts = [line.text for line in self.lines]
        for table in self.tables:
            parts += ["\t".join(row) for row in table.rows]
        return "\n".join(parts)

    def image(self) -> np.ndarray:
        """The page as it was read (turned upright with orientation=True): H x W x 3, B, G, R."""
        if self._load is None:
            raise ValueError("this page's image is not at hand")
        img = self._load()
        if self.orientation:
            img = np.ascontiguousarray(np.rot90(img, k=self.orientation // 90))
        return img

    def to_dict(self) -> dict:
        return {"file": self.file, "page": self.number, "width": self.width, "height": self.height,
                "orientation": self.orientation, "text": self.text,
                "lines": [line.to_dict() for line in self.lines],
                "regions": [r.to_dict() for r in self.regions], "reading_order": list(self.reading_order),
                "tables": [t.to_dict() for t in self.tables]}


class _TableParser(HTMLParser):
    def __init__(self):
        super().__init__()
        self.rows, self.header, self.cell = [], False, None

    def handle_starttag(self, tag, attrs):
        if tag == "tr":
            self.rows.append([])
        elif tag in ("td", "th") and self.rows:
            spans = dict(attrs)
            self.cell = {"text": [], "colspan": _span(spans.get("colspan")), "rowspan": _span(spans.get("rowspan"))}
            if tag == "th" and len(self.rows) == 1:
                self.header = True

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self.cell is not None:
            self.cell["text"] = " ".join("".join(self.cell["text"]).split())
            self.rows[-1].append(self.cell)
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell["text"].append(data)


def _span(value):
    try:
        return max(1, min(int(value), 1000))
    except (TypeError, ValueError):
        return 1


def _table_rows(html):
    """(rows of cell text on a grid, whether the first row is a header)."""
    parser = _TableParser()
    parser.feed(html)
    parser.close()
    grid, taken = [], {}  # (row, column) -> True for places filled by a span from above
    for r, cells in enumerate(parser.rows):
        row, c = [], 0
        for cell in cells:
            while taken.pop((r, c), False):
                row.append("")
                c += 1
            row.append(cell["text"])
            row += [""] * (cell["colspan"] - 1)
            for dr in range(1, cell["rowspan"]):
                for dc in range(cell["colspan"]):
                    taken[(r + dr, c + dc)] = True
            c += cell["colspan"]
        while taken.pop((r, c), False):
            row.append("")
            c += 1
        grid.append(row)
    width = max((len(row) for row in grid), default=0)
    return [row + [""] * (width - len(row)) for row in grid], parser.header


# -- sources -----------------------------------------------------------------------------------

@dataclass(frozen=True)
class _Entry:
    """A page to read: a page of a file (or of bytes), or an image in memory."""
    ref: _PageRef = None
    image: Any = None   # B, G, R array
    name: str = None


def _entries(source, rgb, password) -> list:
    if isinstance(source, (list, tuple)):
        return [e for s in source for e in _entries(s, rgb, password)]
    if isinstance(source, (str, os.PathLike)):
        return _path_entries(os.fspath(source), password)
    if isinstance(source, (bytes, bytearray, memoryview)):
        return _bytes_entries(bytes(source), None, password)
    if hasattr(source, "read"):
        data = source.read()
        if not isinstance(data, (bytes, bytearray)):
            raise TypeError("a file object must be opened in binary mode ('rb')")
        name = getattr(source, "name", None)
        return _bytes_entries(bytes(data), name if isinstance(name, str) else None, password)
    if isinstance(source, np.ndarray):
        return [_Entry(image=_array_bgr(source, rgb))]
    if _is_pil(source):
        return [_Entry(image=_bgr(source))]
    raise TypeError(f"cannot read a {type(source).__name__}: give a path, bytes, a binary file, "
                    "a PIL image or a numpy array")


def _is_pil(obj):
    try:
        from PIL import Image
    except ImportError:
        return False
    return isinstance(obj, Image.Image)


def _array_bgr(img, rgb):
    if img.dtype != np.uint8:
        raise ValueError(f"an image array holds uint8 values, got {img.dtype}")
    if img.ndim == 2:
        img = np.repeat(img[:, :, None], 3, axis=2)
    elif img.ndim == 3 and img.shape[2] in (3, 4):
        img = img[:, :, :3]
        if rgb:
            img = img[:, :, ::-1]
    else:
        raise ValueError(f"an image array is H x W x 3 (or H x W, or H x W x 4), got shape {img.shape}")
    if img.shape[0] == 0 or img.shape[1] == 0:
        raise ValueError(f"the image is empty ({img.shape[1]} x {img.shape[0]} pixels)")
    return np.ascontiguousarray(img)


def _path_entries(path, password):
    """A file gives its pages; a folder its image and PDF files, sorted; a glob its matches."""
    if not os.path.exists(path) and not glob.has_magic(path):
        os.stat(path)  # raises the system's own error: FileNotFoundError, NotADirectoryError, ...
    if os.path.isfile(path):
        return [_Entry(ref) for ref in _pages_of(path, password)]
    entries = []
    for found in expand([path]):
        if isinstance(found, InputError):
            if not os.path.isdir(path) and not os.path.exists(path):
                raise FileNotFoundError(2, f"no image or PDF file matches {path!r}", path)
            raise ValueError(str(found))
        entries += [_Entry(ref) for ref in _pages_of(found, password)]
    return entries


def _pages_of(path, password):
    try:
        return list_pages(path, password)
    except InputError as e:
        raise ValueError(str(e)) from None


def _bytes_entries(data, name, password):
    try:
        return [_Entry(ref) for ref in list_data_pages(data, name or "<bytes>", password)]
    except InputError as e:
        raise ValueError(str(e)) from None


# -- reading -----------------------------------------------------------------------------------

class Reader:
    """The models, loaded once, and how pages are read; `read()` gives a Document of pages.

    A Reader is safe to share between threads. Models that do not load raise here:
    FileNotFoundError for a models folder without them, RuntimeError for a model that would
    not load (the log lines say which), or for layout/tables/orientation without their model.
    """

    def __init__(self, models: str | os.PathLike | None = None, *, layout: bool = False, tables: bool = False,
                 words: bool = False, orientation: bool = False, dpi: float = 150, password: str | None = None,
                 workers: int | None = None):
        """`models` is a folder of models (the installed ones by default). layout=True finds
        layout regions and reads lines in their reading order; tables=True (implies layout)
        reads tables as HTML; words=True places each line's words; orientation=True turns
        pages upright first; dpi is the resolution PDF pages are rendered at, 30 to 1200;
        password opens encrypted PDFs; workers is how many pages are read at once (by default
        as many as the `norvaocr` command would use on this machine)."""
        os.environ.setdefault("LOG_LEVEL", "warn")
        import _norvaocr

        if not MIN_DPI <= dpi <= MAX_DPI:  # NaN fails this too
            raise ValueError(f"dpi must be between {MIN_DPI} and {MAX_DPI}, got {dpi}")
        if workers is not None and workers < 1:
            raise ValueError(f"workers must be at least 1, got {workers}")
        found = _norvaocr.default_models(None if models is None else os.fspath(models))
        layout = layout or tables
        for wanted, key, name in ((layout, "layout", "layout"), (orientation, "doc_ori", "page-orientation")):
            if wanted and not found.get(key):
                raise RuntimeError(f"no {name} model among the models ({found['det'] and Path(found['det']).parent})")
        self._options = Options(models=pipeline_models(found, layout, orientation), dpi=float(dpi), layout=layout,
                                tables=tables, orientation=orientation, password=password, words=words)
        self._workers = workers if workers is not None else self._default_workers(layout)
        self._lock = threading.Lock()
        self._engine = PageOcr(self._options)  # raises when the models do not load
        self._engines = None                   # for reading several pages at once, made when first needed

    @staticmethod
    def _default_workers(layout):
        from .cli import bound_workers, usable_cores

        return bound_workers(usable_cores(), layout, lambda message: None)

    @property
    def workers(self) -> int:
        return self._workers

    def read(self, source: Source, *, pages: Iterable[int] | str | None = None, rgb: bool = False) -> Document:
        """The pages of `source` as a Document, read as it is iterated. `pages` picks pages of
        each file by number from 1 ("1-3,7" or [1, 2]); rgb=True takes arrays as R, G, B.
        A missing file raises FileNotFoundError (or the system's own OSError), a file that is
        no image or PDF ValueError, both naming the file, here or when its page comes."""
        entries = _entries(source, rgb, self._options.password)
        if pages is not None:
            keep = _page_filter(pages)
            entries = [e for e in entries if keep(e.ref.number if e.ref else 1)]
            if not entries:
                raise ValueError(f"pages={pages!r} selects no page of {_source_name(source)}")
        return Document(self, entries)

    # Pages are read on engines taken from a queue: one engine (with the threads ONNX Runtime
    # is given by default) for a page at a time, and `workers` engines splitting the cores
    # between them for several.
    def _parallel_engines(self):
        with self._lock:
            if self._engines is None:
                from .cli import usable_cores

                threads = max(1, usable_cores() // self._workers)
                options = self._options
                if "ORT_NUM_THREADS" not in os.environ:
                    options = Options(**{**options.__dict__, "threads": threads})
                try:
                    engines = queue.Queue()
                    for _ in range(self._workers):
                        engines.put(PageOcr(options))
                finally:
                    if options.threads:
                        os.environ.pop("ORT_NUM_THREADS", None)
                self._engines = engines
            return self._engines

    def _recognize(self, entry, load, engines):
        img, turned = load(entry)
        engine = engines.get() if engines is not None else self._engine
        try:
            return engine.recognize(img, turned)
        except (RuntimeError, ValueError) as e:
            raise ValueError(f"{_entry_name(entry)}: {e}") from e
        finally:
            if engines is not None:
                engines.put(engine)


def _source_name(source):
    return os.fspath(source) if isinstance(source, (str, os.PathLike)) else type(source).__name__


def _entry_name(entry):
    if entry.ref is None:
        return "<image>"
    return f"{entry.ref.path}: page {entry.ref.number}"


def _page_filter(pages):
    if isinstance(pages, str):
        from .sink import UsageError, parse_pages

        try:
            return parse_pages(pages)
        except UsageError as e:
            raise ValueError(str(e).replace("--pages", "pages")) from None
    if isinstance(pages, int):
        pages = [pages]
    wanted = set(pages)
    return wanted.__contains__


class Document:
    """The pages of one read() call, read lazily, in order, as they are iterated (each page
    once: iterating again gives the pages read already, then reads on). Writes the formats of
    the `norvaocr` command; hOCR, ALTO and PDF need `pip install 'norvaocr[formats]'`."""

    def __init__(self, reader: Reader, entries: list):
        self._reader = reader
        self._entries = entries
        self._read = []           # the pages read so far
        self._pending = None      # the iterator reading on
        self._local = threading.local()
        self._iter_lock = threading.Lock()

    def __len__(self) -> int:
        return len(self._entries)

    def __iter__(self) -> Iterator[Page]:
        k = 0
        while True:
            with self._iter_lock:
                if k >= len(self._read):
                    if len(self._read) == len(self._entries):
                        return
                    if self._pending is None:
                        self._pending = self._reading(len(self._read))
                    try:
                        self._read.append(next(self._pending))
                    except BaseException:
                        # A page that failed fails again when asked for again; it is not skipped.
                        self._pending = None
                        raise
                page = self._read[k]
            yield page
            k += 1

    @property
    def pages(self) -> list:
        """Every page, read now if not yet."""
        return list(self)

    @property
    def text(self) -> str:
        """The text of every page; pages are split by a blank line."""
        return "\n\n".join(page.text for page in self)

    def to_dict(self) -> dict:
        return {"pages": [page.to_dict() for page in self]}

    def to_hocr(self) -> str:
        from . import formats

        return formats.to_hocr(self._ocr_pages())

    def to_alto(self) -> str:
        from . import formats

        return formats.to_alto(self._ocr_pages())

    def to_tsv(self) -> str:
        from .formats.tsv import to_tsv

        return to_tsv(self._ocr_pages())

    def save(self, path: str | os.PathLike, format: str | None = None) -> None:
        """Writes `path` in `format` ("text", "json", "hocr", "alto", "tsv" or "pdf", a
        searchable PDF), by default the one its suffix names (.txt, .json, .hocr or .html,
        .xml, .tsv, .pdf)."""
        path = os.fspath(path)
        name = format or _FORMAT_OF_SUFFIX.get(Path(path).suffix.lower())
        if name is None:
            raise ValueError(f"{path}: say which format to write (format=...): its suffix names none")
        if name == "pdf":
            self._save_pdf(path)
            return
        writers = {"text": lambda: self.text + "\n", "json": lambda: _json(self.to_dict()), "hocr": self.to_hocr,
                   "alto": self.to_alto, "tsv": self.to_tsv}
        if name not in writers:
            raise ValueError(f"unknown format {name!r} (choose from text, json, hocr, alto, tsv, pdf)")
        text = writers[name]()
        from .sink import OutputFile

        target = OutputFile(path)
        try:
            with open(target.temp, "w", encoding="utf-8") as f:
                f.write(text)
            target.commit()
        except BaseException:
            target.discard()
            raise

    def _ocr_pages(self):
        from .formats.model import make_page

        pages = self.pages
        several = len({p.file for p in pages}) > 1
        return [make_page(_record(p), (p.width, p.height), number=k if several else p.number,
                          image=os.path.basename(p.file) if p.file else "")
                for k, p in enumerate(pages, 1)]

    def _save_pdf(self, path):
        from . import formats
        from .sink import OutputFile, _to_source

        pages = self.pages
        refs = {e.ref.path if e.ref else None for e in self._entries}
        if len(refs) != 1 or None in refs:
            raise ValueError("a searchable PDF is made of one PDF or image file: read one at a time")
        entry = self._entries[0]
        ocr = self._ocr_pages()
        for page, p in zip(ocr, pages):
            _to_source(page, (p.orientation or 0) // 90)
        target = OutputFile(path)
        try:
            if entry.ref.data is None:
                formats.searchable_pdf(entry.ref.path, {p.number: p for p in ocr}, target.temp)
            else:
                import tempfile

                with tempfile.TemporaryDirectory() as folder:
                    source = os.path.join(folder, "source")
                    with open(source, "wb") as f:
                        f.write(entry.ref.data)
                    formats.searchable_pdf(source, {p.number: p for p in ocr}, target.temp)
            target.commit()
        except BaseException:
            target.discard()
            raise

    def close(self) -> None:
        """Stops reading: pages in flight are finished, the rest left."""
        with self._iter_lock:
            if self._pending is not None:
                self._pending.close()
                self._pending = None
            self._entries = self._entries[:len(self._read)]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- reading the pages ---------------------------------------------------------------------
    def _reading(self, start):
        entries = self._entries[start:]
        workers = min(self._reader.workers, len(entries))
        if workers <= 1:
            for entry in entries:
                yield self._page(entry, self._reader._recognize(entry, self._load, None))
            return
        engines = self._reader._parallel_engines()
        with ThreadPoolExecutor(workers, thread_name_prefix="norvaocr") as pool:
            try:
                ahead = deque()
                todo = iter(entries)
                for entry in todo:
                    ahead.append((entry, pool.submit(self._reader._recognize, entry, self._load, engines)))
                    if len(ahead) >= 2 * workers:
                        break
                while ahead:
                    entry, future = ahead.popleft()
                    nxt = next(todo, None)
                    if nxt is not None:
                        ahead.append((nxt, pool.submit(self._reader._recognize, nxt, self._load, engines)))
                    yield self._page(entry, future.result())
            finally:
                pool.shutdown(wait=True, cancel_futures=True)

    def _load(self, entry):
        """The entry's page as B, G, R, and whether it is a PDF page with /Rotate; each thread
        keeps a reader of its own."""
        if entry.ref is None:
            return entry.image, False
        reader = getattr(self._local, "pages", None)
        if reader is None:
            reader = self._local.pages = PageReader(self._reader._options.dpi, self._reader._options.password)
        try:
            img, notes = reader.read(entry.ref)
        except InputError as e:
            raise ValueError(str(e)) from None
        for note in notes:
            warnings.warn(note, stacklevel=4)
        return img, entry.ref.is_pdf and reader.rotation != 0

    def _page(self, entry, result):
        data, _ = result
        return _make_page(entry, data, lambda: self._load(entry)[0])


_FORMAT_OF_SUFFIX = {".txt": "text", ".json": "json", ".hocr": "hocr", ".html": "hocr", ".xml": "alto",
                     ".tsv": "tsv", ".pdf": "pdf"}


def _json(data):
    import json

    return json.dumps(data, ensure_ascii=False) + "\n"


def _make_page(entry, data, load):
    items = data.get("items", [])
    order = _reading_order(data) if "reading_order" in data else range(len(items))
    lines = [_line(items[i]) for i in order]
    regions = [Region(r.get("label", ""), r.get("box", []), float(r.get("score", 0.0))) for r in data.get("layout", [])]
    tables = [Table(t.get("content", ""), t.get("box", []), float(t.get("score", 0.0)), t.get("layout_id", -1))
              for t in data.get("tables", [])]
    region_order = []
    for line in lines:
        if line.region >= 0 and line.region not in region_order:
            region_order.append(line.region)
    ref = entry.ref
    return Page(file=None if ref is None or ref.data is not None else ref.path, number=ref.number if ref else 1,
                width=int(data["width"]), height=int(data["height"]), lines=lines, regions=regions,
                reading_order=region_order, tables=tables, orientation=data.get("orientation"), _load=load)


def _line(item):
    words = tuple(Word(w["text"], w["box"], float(w["confidence"])) for w in item.get("words") or [])
    return Line(item["text"], item["box"], float(item["confidence"]), words, item.get("layout_id", -1))


def _record(page):
    """The page as the formats' make_page() takes it: run()'s items in reading order."""
    items = []
    for line in page.lines:
        item = {"text": line.text, "box": line.box, "confidence": line.confidence, "layout_id": line.region}
        if line.words:
            item["words"] = [w.to_dict() for w in line.words]
        items.append(item)
    layout = [{"label": r.label, "box": r.box} for r in page.regions]
    return {"items": items, "layout": layout, "reading_order": list(range(len(items)))}


_readers = {}
_readers_lock = threading.Lock()


def read(source: Source, *, pages: Iterable[int] | str | None = None, rgb: bool = False,
         models: str | os.PathLike | None = None, layout: bool = False, tables: bool = False, words: bool = False,
         orientation: bool = False, dpi: float = 150, password: str | None = None,
         workers: int | None = None) -> Document:
    """Reads `source` (see Reader and Reader.read for the arguments) with a Reader kept for
    the next call with the same options, so that the models load once."""
    key = (None if models is None else os.fspath(models), layout, tables, words, orientation, float(dpi), password,
           workers)
    with _readers_lock:
        reader = _readers.get(key)
        if reader is None:
            reader = Reader(models, layout=layout, tables=tables, words=words, orientation=orientation, dpi=dpi,
                            password=password, workers=workers)
            _readers.clear()  # one set of models kept: each holds hundreds of MB
            _readers[key] = reader
    return reader.read(source, pages=pages, rgb=rgb)
