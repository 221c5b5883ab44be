"""One Pipeline per process, and what it makes of one page: plain data the command prints."""
import os
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .formats.reading import page_has_text, with_words
from .pages import InputError, PageReader, about

TABLE_ENCODER_VARIABLE = "TABLE_SLANEXT_ENCODER_ONNX"


@dataclass(frozen=True)
class Options:
    models: dict          # what _norvaocr.default_models() returned, with unwanted models left out
    dpi: float
    layout: bool
    tables: bool
    orientation: bool
    threads: int = 0      # ORT_NUM_THREADS for this process; 0 keeps what the environment says
    password: str = None  # of encrypted PDFs
    words: bool = False   # each line's words with their boxes, for the formats that write words
    skip_text: bool = False  # PDF pages that already hold text are not read
    order: str = "learned"   # run_with_layout's reading order: "learned" or "rules"


@dataclass(frozen=True)
class PageResult:
    """What became of one page: its record and lines, or the message saying why there are none.
    `notes` are lines to say about it either way (a lower resolution, for one)."""
    record: dict = None
    lines: list = ()
    notes: list = ()
    error: str = ""


def pipeline_models(models, layout, orientation):
    """The init() arguments for what was asked: a layout model not asked for is not loaded,
    since it costs load time and memory in every worker. The page-orientation model (7 MB)
    is loaded all the same: a PDF page with /Rotate is turned upright with it."""
    wanted = dict(models)
    if not layout:
        wanted["layout"] = ""
    return {name: path for name, path in wanted.items() if path}


class PageOcr:
    def __init__(self, options):
        import _norvaocr

        if options.threads:
            os.environ["ORT_NUM_THREADS"] = str(options.threads)
        self.options = options
        self.pipeline = _norvaocr.Pipeline()
        if not self.pipeline.init(**options.models):
            raise RuntimeError("the models did not load (the log lines above say which)")
        if options.tables:
            self._load_tables(options.models)
        self.pages = PageReader(options.dpi, options.password)

    def _load_tables(self, models):
        # A models folder keeps its table model in table/ beside the text models; load_structure()
        # itself only knows the installed one, so a folder named with --models is said here.
        encoder = Path(models["det"]).parent / "table" / "slanet_plus_encoder.onnx"
        if TABLE_ENCODER_VARIABLE not in os.environ and encoder.is_file():
            os.environ[TABLE_ENCODER_VARIABLE] = str(encoder)
        if not self.pipeline.load_structure() or not self.pipeline.has_table_backend():
            raise RuntimeError(f"the table model did not load: set {TABLE_ENCODER_VARIABLE}")

    def read(self, page):
        """The record holds "file", "page", "orientation" when asked, and the result's
        to_dict() ("items" alone without layout); lines are the text in reading order."""
        record = {"file": page.path, "page": page.number}
        if self.options.skip_text and page.is_pdf and page_has_text(page.path, page.number,
                                                                    self.options.password):
            record["skipped"] = "has text"
            return PageResult(record, [], [about(page.path, "holds text already: left unread", page.number)])
        img, notes = self.pages.read(page)
        data, lines = self.recognize(img, turned=page.is_pdf and self.pages.rotation != 0)
        record.update(data)
        return PageResult(record, lines, notes)

    def recognize(self, img, turned=False):
        """(data, lines) of one B, G, R page: "orientation" when asked, the size of the page as
        read, and the result's to_dict(); lines are the text in reading order. A `turned` page
        (a PDF page with /Rotate) is turned upright when the orientation model is there: turning
        a page for display as often turns its text off the upright as onto it."""
        import _norvaocr

        data = {}
        if self.options.orientation or (turned and "doc_ori" in self.options.models):
            angle = self.pipeline.detect_orientation(img)
            data["orientation"] = angle
            # The angle is how far the page is turned clockwise: turn it back as far.
            img = np.ascontiguousarray(np.rot90(img, k=angle // 90))
        data["width"], data["height"] = img.shape[1], img.shape[0]  # of the page as read
        if self.options.layout:
            result = with_words(self.pipeline.run_with_layout, img, self.options.words, layout=True,
                                reading_order=True, tables=self.options.tables, order=self.options.order)
            data.update(result.to_dict())
            lines = [data["items"][i]["text"] for i in _reading_order(data)]
        else:
            data["items"] = _norvaocr.to_dicts(with_words(self.pipeline.run, img, self.options.words))
            lines = [item["text"] for item in data["items"]]
        return data, lines


def _reading_order(data):
    # Items the order leaves out still print, after it, in the order run() gives.
    order = list(data["reading_order"])
    seen = set(order)
    return order + [i for i in range(len(data["items"])) if i not in seen]


def read_page(ocr, page):
    """A page that cannot be read must not end the run: its result names it."""
    try:
        return ocr.read(page)
    except InputError as e:
        return PageResult(error=str(e))
    except (RuntimeError, ValueError) as e:
        return PageResult(error=about(page.path, str(e), page.number))
