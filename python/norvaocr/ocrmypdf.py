"""This engine inside OCRmyPDF:

    ocrmypdf --plugin norvaocr.ocrmypdf in.pdf out.pdf

OCRmyPDF hands each page that needs reading to this engine as an image, in one of its workers
(threads of one process by default, processes with --no-use-threads); each worker keeps one
Pipeline for its life. A scanned page's image is taken from the PDF as it is rather than
rendered, and the page's words go back as OCRmyPDF's own element tree (hOCR, or a text-only
PDF, for its other renderers), which it lays over the page as its text layer.

The models are the packaged ones with the tiny detector and recognizer in place of the
full-size ones (NORVAOCR_OCRMYPDF_MODELS=full keeps the full-size ones), or those of the folder
in NORVAOCR_MODELS. Unless ORT_NUM_THREADS is set, each worker's sessions get the usable cores
divided by OCRmyPDF's --jobs, so that the workers together use the machine once over; with more
than one worker their idle threads do not spin (unless ORT_SPIN is set); and the sessions keep
no arena of run buffers between pages (unless ORT_ARENA is set)."""
import logging
import os
import threading

from ocrmypdf import hookimpl
from ocrmypdf.pluginspec import OcrEngine, OrientationConfidence

from .cores import usable_cores as _cores
from .formats import make_page, to_hocr, to_text
from .formats.reading import with_words

log = logging.getLogger(__name__)
MODELS_VARIABLE = "NORVAOCR_MODELS"
SIZE_VARIABLE = "NORVAOCR_OCRMYPDF_MODELS"
# Beside the packaged models: read a page in about a third of the time of the full-size
# detector and recognizer, still with fewer errors than OCRmyPDF's Tesseract.
TINY = {"det": "ppocrv6_tiny_det.onnx", "rec": "ppocrv6_tiny_rec.onnx", "dict": "ppocrv6_tiny_dict.txt"}
# Scripts the recognizer's dictionary covers, as OCRmyPDF's -l names them; a page in any of
# them reads alike, since the recognizer takes no language.
LANGUAGES = {"eng", "chi_sim", "chi_tra", "deu", "fra", "spa", "ita", "por", "nld"}

_local = threading.local()


def _models(module):
    """The model files this plugin reads with: the packaged ones with the tiny detector and
    recognizer in place of the full-size ones (unless NORVAOCR_OCRMYPDF_MODELS=full), or those
    of the folder that NORVAOCR_MODELS names, under the packaged names."""
    folder = os.environ.get(MODELS_VARIABLE) or None
    size = os.environ.get(SIZE_VARIABLE, "").strip().lower() or "tiny"
    if size not in ("tiny", "full"):
        raise ValueError(f"norvaocr: {SIZE_VARIABLE} is 'tiny' or 'full', not {os.environ[SIZE_VARIABLE]!r}")
    models = module.default_models(folder)
    if folder is None and size == "tiny":
        beside = os.path.dirname(models["det"])
        tiny = {arg: os.path.join(beside, name) for arg, name in TINY.items()}
        if all(os.path.isfile(path) for path in tiny.values()):
            models.update(tiny)
        else:
            log.warning("norvaocr: the tiny detector and recognizer are not installed; reading with the "
                        "full-size ones, about three times slower")
    return models


def _fit_threads(options):
    """Each worker's share of the cores, unless ORT_NUM_THREADS / ORT_SPIN say otherwise: the
    usable cores divided by --jobs (at least one). With more than one worker the runtime's idle
    threads sleep at once rather than spin: a spinning thread holds a core that another worker,
    OCRmyPDF's own steps or other work on the machine is waiting for."""
    jobs = max(1, int(getattr(options, "jobs", None) or _cores()))
    os.environ.setdefault("ORT_NUM_THREADS", str(max(1, _cores() // jobs)))
    if jobs > 1:
        os.environ.setdefault("ORT_SPIN", "0")
    # Each worker's sessions give their run buffers back after each page instead of keeping
    # the largest in an arena: half the memory of a run, for a few per cent more time.
    os.environ.setdefault("ORT_ARENA", "0")


def _pipeline(options):
    """This worker's Pipeline, made on its first page."""
    pipeline = getattr(_local, "pipeline", None)
    if pipeline is not None:
        return pipeline
    import _norvaocr

    _fit_threads(options)
    os.environ.setdefault("LOG_LEVEL", "warn")
    models = _models(_norvaocr)
    # The layout model is not used here: it costs load time and memory in every worker. The
    # page-orientation model (7 MB) serves --rotate-pages and pages with /Rotate.
    models["layout"] = ""
    pipeline = _norvaocr.Pipeline()
    if not pipeline.init(**{name: path for name, path in models.items() if path}):
        raise RuntimeError("norvaocr: the models did not load (the log lines above say which)")
    _local.pipeline = pipeline
    return pipeline


# Page images this process wrote from a scanned page, decoded once already: file -> (its size
# and time, the BGR pixels, the resolution written). The page is read in the process, and
# mostly on the thread, that wrote it; an image OCRmyPDF altered in between is another file.
_decoded = {}
_decoded_lock = threading.Lock()
_turned = set()  # page images rendered from a page with /Rotate


def _stamp(path):
    st = os.stat(path)
    return st.st_size, st.st_mtime_ns


def _keep_decoded(path, bgr, dpi):
    key = os.path.realpath(path)
    entry = (_stamp(key), bgr, dpi)
    with _decoded_lock:
        _decoded[key] = entry
        # A page written and never read (its task failed) is dropped once the workers have
        # written twice as many pages as they read at once; a page dropped is read from its file.
        while len(_decoded) > 2 * _cores():
            del _decoded[next(iter(_decoded))]


def _take_decoded(path):
    key = os.path.realpath(path)
    with _decoded_lock:
        entry = _decoded.pop(key, None)
    if entry is None:
        return None
    try:
        return entry[1:] if _stamp(key) == entry[0] else None
    except OSError:
        return None


def _image(input_file):
    """The page image as the engine takes it (H x W x 3 BGR), and its resolution (x, y) when
    the file records one."""
    from PIL import Image

    decoded = _take_decoded(input_file)
    if decoded is not None:
        return decoded

    with Image.open(input_file) as img:  # the header only, until pixels are asked for
        dpi = img.info.get("dpi")
        if img.mode in ("1", "L", "RGB"):
            # OCRmyPDF's renderings: OpenCV decodes them straight to BGR, without holding the
            # interpreter lock that OCRmyPDF's other workers wait on.
            import cv2

            bgr = cv2.imread(str(input_file), cv2.IMREAD_COLOR)
        else:
            bgr = None
        if bgr is None:
            from .pages import _bgr

            bgr = _bgr(img)
    return bgr, dpi


def _note_turned(output_file, pdf_path, pageno):
    """Remembers whether the page rendered into `output_file` has /Rotate. OCRmyPDF renders
    such a page as shown, and a page turned for display shows its text sideways as often as
    upright; its text is then read turned upright."""
    try:
        import pikepdf

        with pikepdf.open(pdf_path) as pdf:
            turned = int(pdf.pages[pageno - 1].obj.get("/Rotate", 0)) % 360 != 0
    except Exception:  # a page the renderers will say more about
        return
    key = os.path.realpath(output_file)
    with _decoded_lock:
        if turned:
            _turned.add(key)
        else:
            _turned.discard(key)


def _was_turned(path):
    with _decoded_lock:
        return os.path.realpath(path) in _turned


def _read(input_file, options):
    """The OcrPage read from a page image, and the image's resolution."""
    import numpy as np

    from .sink import _to_source

    bgr, dpi = _image(input_file)
    pipeline = _pipeline(options)
    turns = 0
    if _was_turned(input_file) and pipeline.has_doc_ori():
        turns = pipeline.detect_orientation(bgr) // 90
        if turns:
            bgr = np.ascontiguousarray(np.rot90(bgr, k=turns))
    items = with_words(pipeline.run, bgr, True)
    page = make_page(items, (bgr.shape[1], bgr.shape[0]), image=os.path.basename(input_file))
    _to_source(page, turns)  # the text layer goes on the image as OCRmyPDF rendered it
    return page, dpi


def _ocr_tree(page, dpi, page_number):
    """The page as OCRmyPDF's own OcrElement tree: what its renderer would parse out of the
    page's hOCR, without writing and parsing it."""
    import unicodedata

    from ocrmypdf.models.ocr_element import Baseline, BoundingBox, OcrClass, OcrElement

    from .formats.hocr import ABOVE, line_geometry
    from .formats.layer import level_words
    from .formats.model import union

    def bbox(box):
        return BoundingBox(left=box[0], top=box[1], right=box[2], bottom=box[3])

    # The resolution the image was read at, as an hOCR page's scan_res gives it; one that differs
    # across the axes cannot be given, and OCRmyPDF then takes the page's own.
    square = dpi and len(dpi) == 2 and float(dpi[0]) == float(dpi[1]) and float(dpi[0]) > 0
    root = OcrElement(ocr_class=OcrClass.PAGE, bbox=bbox((0, 0, page.width, page.height)),
                      dpi=float(dpi[0]) if square else None, page_number=page_number)

    def word_element(word, box):
        text = unicodedata.normalize("NFKC", word.text).strip()
        return OcrElement(ocr_class=OcrClass.WORD, bbox=bbox(box), text=text,
                          confidence=min(1.0, max(0.0, float(word.confidence)))) if text else None

    for block in page.blocks:
        rows = []
        for line in block.lines:
            laid = level_words(line)
            if laid is None:  # turned: one line along its own direction
                g = line_geometry(line, page)
                row = OcrElement(ocr_class=OcrClass.LINE, bbox=bbox(g.box), textangle=float(g.turned) or None,
                                 baseline=Baseline(slope=g.slope, intercept=float(g.intercept)))
                row.children += [e for e in (word_element(w, page.bbox(w.quad)) for w in line.words) if e]
                rows.append(row)
                continue
            # Each word its own level line at its own baseline (see formats.layer). The renderer
            # sizes a line's font by the baseline's height under the box's top.
            for at in laid:
                quad = at.quad(ABOVE)
                box = (max(0.0, quad[0][0]), max(0.0, quad[0][1]), min(float(page.width), quad[2][0]),
                       min(float(page.height), quad[2][1]))
                element = word_element(at.word, box)
                if element is None or box[3] <= box[1] or box[2] <= box[0]:
                    continue
                row = OcrElement(ocr_class=OcrClass.LINE, bbox=bbox(box),
                                 baseline=Baseline(slope=0.0, intercept=float(at.baseline - box[3])))
                row.children.append(element)
                rows.append(row)
        rows = [row for row in rows if row.children]
        if rows:
            par = OcrElement(ocr_class=OcrClass.PARAGRAPH,
                             bbox=bbox(union((r.bbox.left, r.bbox.top, r.bbox.right, r.bbox.bottom) for r in rows)))
            par.children += rows
            root.children.append(par)
    return root


class NorvaOcrEngine(OcrEngine):
    @staticmethod
    def version():
        try:
            from importlib.metadata import version

            return version("norvaocr")
        except Exception:  # a checkout without an installed distribution
            return "unknown"

    @staticmethod
    def creator_tag(options):
        return f"norvaocr {NorvaOcrEngine.version()}"

    def __str__(self):
        return f"norvaocr {self.version()}"

    @staticmethod
    def languages(options):
        return LANGUAGES

    @staticmethod
    def get_orientation(input_file, options):
        from PIL import Image

        from .pages import _bgr

        pipeline = _pipeline(options)
        if not pipeline.has_doc_ori():  # no page-orientation model installed
            return OrientationConfidence(angle=0, confidence=0.0)
        with Image.open(input_file) as img:
            turned = pipeline.detect_orientation(_bgr(img))
        # Both count how far the page is turned clockwise from upright.
        return OrientationConfidence(angle=turned % 360, confidence=15.0)

    @staticmethod
    def get_deskew(input_file, options):
        return 0.0

    @staticmethod
    def supports_generate_ocr():
        return True

    @staticmethod
    def generate_ocr(input_file, options, page_number=0):
        page, dpi = _read(input_file, options)
        return _ocr_tree(page, dpi, page_number), to_text(page)

    @staticmethod
    def generate_hocr(input_file, output_hocr, output_text, options):
        page, _ = _read(input_file, options)
        output_hocr.write_text(to_hocr(page), encoding="utf-8")
        output_text.write_text(to_text(page), encoding="utf-8")

    @staticmethod
    def generate_pdf(input_file, output_pdf, output_text, options):
        from .formats.pdf import text_only_pdf

        page, dpi = _read(input_file, options)
        dpi = dpi or (300, 300)
        text_only_pdf(page, (page.width * 72 / float(dpi[0]), page.height * 72 / float(dpi[1])), output_pdf)
        output_text.write_text(to_text(page), encoding="utf-8")


@hookimpl
def check_options(options):
    if _chosen(options):
        value = os.environ.get(SIZE_VARIABLE, "").strip().lower()
        if value not in ("", "tiny", "full"):
            from ocrmypdf.exceptions import BadArgsError

            raise BadArgsError(f"norvaocr: {SIZE_VARIABLE} is 'tiny' or 'full', not {os.environ[SIZE_VARIABLE]!r}")


def _chosen(options):
    # Loading this plugin is the choice of engine; --ocr-engine keeps its other meanings.
    return options is None or getattr(options, "ocr_engine", "auto") in ("auto", "norvaocr")


@hookimpl
def get_ocr_engine(options):
    return NorvaOcrEngine() if _chosen(options) else None


@hookimpl(tryfirst=True)  # ahead of OCRmyPDF's own renderers, which it loads after plugins
def rasterize_pdf_page(input_file, output_file, raster_device, raster_dpi, pageno, page_dpi, rotation,
                       filter_vector, options, use_cropbox):
    """A scanned page's own image in place of a rendering, when the image is only read.

    OCRmyPDF renders one page at a time (its renderer is not thread-safe) and compresses each
    rendering under the interpreter lock, which together take longer than this engine reads a
    page. A page that is one image over its media box looks exactly like the image, which is
    written out without being rendered. A rendering that may be shown (--force-ocr, --deskew,
    --clean-final, --remove-background), cleaned or turned, a chosen --rasterizer, another
    engine, or any other page goes to OCRmyPDF's renderers."""
    if options is None or not _chosen(options):
        return None
    _note_turned(output_file, input_file, pageno)
    if getattr(options, "rasterizer", "auto") != "auto":
        return None
    if rotation or filter_vector or use_cropbox or not str(raster_device).lower().startswith("png"):
        return None
    if not getattr(options, "lossless_reconstruction", False) or getattr(options, "clean", False) \
            or getattr(options, "remove_vectors", False):
        return None
    from .scan_image import scanned_page_png

    dpi = (float(raster_dpi.x), float(raster_dpi.y))
    shown = (float(page_dpi.x), float(page_dpi.y)) if page_dpi else dpi
    try:
        bgr = scanned_page_png(input_file, pageno, dpi, output_file, written_dpi=shown)
        if bgr is not None:
            _keep_decoded(output_file, bgr, shown)
            return output_file
    except Exception as e:  # an odd page the renderers know better
        log.debug("page %d is rendered: its image could not be taken as it is (%s)", pageno, e)
    return None
