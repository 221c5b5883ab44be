"""This engine inside OCRmyPDF:

    ocrmypdf --plugin norvaocr.ocrmypdf in.pdf out.pdf

OCRmyPDF renders each page that needs reading and hands the image to this engine in one of its
workers (threads of one process by default, processes with --no-use-threads); each worker keeps
one Pipeline for its life. The page's words come back as hOCR, which OCRmyPDF lays over the
page as its text layer.

The models are the packaged ones, or those of the folder in NORVAOCR_MODELS. Unless
ORT_NUM_THREADS is set, each worker's sessions get the usable cores divided by OCRmyPDF's
--jobs, so that the workers together use the machine once over."""
import logging
import os
import threading

from ocrmypdf import hookimpl
from ocrmypdf.pluginspec import OcrEngine, OrientationConfidence

from .formats import make_page, to_hocr, to_text
from .formats.reading import with_words

log = logging.getLogger(__name__)
MODELS_VARIABLE = "NORVAOCR_MODELS"
# Scripts the recognizer's dictionary covers, as OCRmyPDF's -l names them; a page in any of
# them reads alike, since the recognizer takes no language.
LANGUAGES = {"eng", "chi_sim", "chi_tra", "deu", "fra", "spa", "ita", "por", "nld"}

_local = threading.local()


def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _pipeline(options):
    """This worker's Pipeline, made on its first page."""
    pipeline = getattr(_local, "pipeline", None)
    if pipeline is not None:
        return pipeline
    import _norvaocr

    if "ORT_NUM_THREADS" not in os.environ:
        jobs = getattr(options, "jobs", None) or _cores()
        os.environ["ORT_NUM_THREADS"] = str(max(1, _cores() // jobs))
    os.environ.setdefault("LOG_LEVEL", "warn")
    models = _norvaocr.default_models(os.environ.get(MODELS_VARIABLE) or None)
    # The layout model is not used here, and the page-orientation model only for --rotate-pages:
    # each costs load time and memory in every worker.
    models["layout"] = ""
    if not getattr(options, "rotate_pages", False):
        models["doc_ori"] = ""
    pipeline = _norvaocr.Pipeline()
    if not pipeline.init(**{name: path for name, path in models.items() if path}):
        raise RuntimeError("norvaocr: the models did not load (the log lines above say which)")
    _local.pipeline = pipeline
    return pipeline


def _read(input_file, options):
    """The page image as the engine takes it, and the OcrPage read from it."""
    from PIL import Image

    from .pages import _bgr

    with Image.open(input_file) as img:
        bgr = _bgr(img)
    items = with_words(_pipeline(options).run, bgr, True)
    return bgr, make_page(items, (bgr.shape[1], bgr.shape[0]), image=os.path.basename(input_file))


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
    def generate_hocr(input_file, output_hocr, output_text, options):
        _, page = _read(input_file, options)
        output_hocr.write_text(to_hocr(page), encoding="utf-8")
        output_text.write_text(to_text(page), encoding="utf-8")

    @staticmethod
    def generate_pdf(input_file, output_pdf, output_text, options):
        from PIL import Image

        from .formats.pdf import text_only_pdf

        _, page = _read(input_file, options)
        with Image.open(input_file) as img:
            dpi = img.info.get("dpi") or (300, 300)
        text_only_pdf(page, (page.width * 72 / float(dpi[0]), page.height * 72 / float(dpi[1])), output_pdf)
        output_text.write_text(to_text(page), encoding="utf-8")


@hookimpl
def get_ocr_engine(options):
    # Loading this plugin is the choice of engine; --ocr-engine keeps its other meanings.
    if options is not None and getattr(options, "ocr_engine", "auto") not in ("auto", "norvaocr"):
        return None
    return NorvaOcrEngine()
