"""OCRmyPDF itself with this engine as its plugin, on a real page made into an image-only PDF:
turned a quarter turn so that the page-orientation model is asked too, and upright, where the
page's own image is read in place of a rendering and each word lands where the engine found it;
which renderings the plugin takes over, and which models it reads with."""
import os
import shutil
import subprocess
import sys
from collections import Counter
from pathlib import Path

from types import SimpleNamespace

import cv2
import pikepdf
import pytest

from PIL import Image

from conftest import ROOT
from page_checks import slanted_line

PAGE = ROOT / "examples" / "manual_table.png"   # page 36 of the R introduction, 150 dpi
OCRMYPDF = Path(sys.executable).parent / "ocrmypdf"


@pytest.fixture(scope="module")
def scanned(tmp_path_factory):
    import img2pdf

    from PIL import Image

    folder = tmp_path_factory.mktemp("ocrmypdf")
    turned = folder / "turned.png"
    with Image.open(PAGE) as page:  # a quarter turn counter-clockwise: its top to the left
        page.transpose(Image.Transpose.ROTATE_90).save(turned, dpi=(150, 150))
    source = folder / "scanned.pdf"
    source.write_bytes(img2pdf.convert(str(turned)))
    return source


def test_ocrmypdf_reads_with_the_engine(scanned, tmp_path):
    import _norvaocr

    out = tmp_path / "out.pdf"
    env = {k: v for k, v in os.environ.items() if k != "ORT_NUM_THREADS"}
    run = subprocess.run([str(OCRMYPDF if OCRMYPDF.exists() else shutil.which("ocrmypdf")), "--plugin",
                          "norvaocr.ocrmypdf", "--rotate-pages", "--output-type", "pdf", "--optimize", "0",
                          "--jobs", "1", str(scanned), str(out)], capture_output=True, text=True, timeout=300, env=env)
    assert run.returncode == 0, run.stderr[-3000:]
    assert "norvaocr" in subprocess.run(["pdfinfo", str(out)], capture_output=True, text=True).stdout
    with pikepdf.open(out) as pdf:
        assert pdf.pages[0].obj.get("/Rotate") == 90  # turned back a quarter turn clockwise

    from norvaocr.ocrmypdf import _models

    p = _norvaocr.Pipeline()
    assert p.init(**{k: v for k, v in _models(_norvaocr).items() if k in ("det", "rec", "dict", "cls")})
    # The text layer holds what the engine, with the plugin's models, reads on the page upright.
    engine = [w for item in p.run(cv2.imread(str(PAGE))) for w in item.text.split()]
    layer = subprocess.run(["pdftotext", str(out), "-"], capture_output=True, text=True, check=True).stdout.split()
    # OCRmyPDF hands the engine its own rendering of the page turned upright, which can read a
    # quote or two otherwise; pdftotext joins a word hyphenated across two lines ("multi-"
    # "nomial"). So the characters are compared without hyphens, all but a hundredth the same,
    # and the words the layer lacks are few beside the engine's.
    chars = Counter("".join(engine).replace("-", ""))
    other = Counter("".join(layer).replace("-", ""))
    assert sum(((chars - other) + (other - chars)).values()) <= sum(chars.values()) / 100
    assert sum((Counter(engine) - Counter(layer)).values()) <= len(engine) / 20
    assert len(engine) > 200  # the page was read, not left empty


def test_the_plugin_is_the_engine_only_when_chosen():
    from norvaocr.ocrmypdf import NorvaOcrEngine, get_ocr_engine

    class Options:
        def __init__(self, engine):
            self.ocr_engine = engine

    assert isinstance(get_ocr_engine(Options("auto")), NorvaOcrEngine)
    assert get_ocr_engine(Options("tesseract")) is None
    assert get_ocr_engine(Options("none")) is None


def run_ocrmypdf(source, out, *args):
    env = {k: v for k, v in os.environ.items() if k not in ("ORT_NUM_THREADS", "NORVAOCR_MODELS",
                                                            "NORVAOCR_OCRMYPDF_MODELS")}
    return subprocess.run([str(OCRMYPDF if OCRMYPDF.exists() else shutil.which("ocrmypdf")), "--plugin",
                           "norvaocr.ocrmypdf", "--output-type", "pdf", "--optimize", "0", *args, str(source),
                           str(out)], capture_output=True, text=True, timeout=300, env=env)


def layer_words(pdf):
    """(text, centre x, centre y) in points of each word of the PDF's text layer."""
    from lxml import etree

    html = subprocess.run(["pdftotext", "-bbox", str(pdf), "-"], capture_output=True, check=True).stdout
    words = etree.fromstring(html, etree.HTMLParser()).iter("word")  # the parser lowers attribute names
    return [(w.text, (float(w.get("xmin")) + float(w.get("xmax"))) / 2, (float(w.get("ymin")) + float(w.get("ymax"))) / 2)
            for w in words]


@pytest.mark.parametrize("renderer", [[], ["--pdf-renderer", "sandwich"]])  # element tree; text-only PDF
def test_an_upright_scan_is_read_from_its_own_image_and_each_word_lands_where_it_was_read(tmp_path, renderer):
    import img2pdf

    import _norvaocr
    from norvaocr.ocrmypdf import _models

    with Image.open(PAGE) as page:
        page.save(tmp_path / "page.png", dpi=(150, 150))
    source = tmp_path / "scanned.pdf"
    source.write_bytes(img2pdf.convert(str(tmp_path / "page.png")))
    out = tmp_path / "out.pdf"
    run = run_ocrmypdf(source, out, "--jobs", "1", "-v", "1", *renderer)
    assert run.returncode == 0, run.stderr[-3000:]
    assert "with the pypdfium2 rasterizer" not in run.stderr  # OCRmyPDF's renderer was not needed

    p = _norvaocr.Pipeline()
    assert p.init(**{k: v for k, v in _models(_norvaocr).items() if k in ("det", "rec", "dict", "cls")})
    words = [w for item in p.run(cv2.imread(str(PAGE)), words=True) for w in item.words]
    assert len(words) > 200
    layer = {}
    for text, x, y in layer_words(out):
        layer.setdefault(text, []).append((x, y))
    # Each word the engine read is in the layer at its place on the page (pixels at 150 dpi
    # to points), within a point or two; a rare word cut otherwise in the layer may miss.
    placed = 0
    for w in words:
        xs, ys = [q[0] for q in w.box], [q[1] for q in w.box]
        x, y = (min(xs) + max(xs)) / 2 * 72 / 150, (min(ys) + max(ys)) / 2 * 72 / 150
        placed += any(abs(x - lx) < 2 and abs(y - ly) < 2 for lx, ly in layer.get(w.text, []))
    assert placed >= 0.95 * len(words)


@pytest.mark.parametrize("change,taken", [
    ({}, True),
    ({"lossless_reconstruction": False}, False),   # --force-ocr, --deskew...: the rendering is shown
    ({"clean": True}, False),                      # cleaned for reading
    ({"ocr_engine": "tesseract"}, False),          # another engine reads it
    ({"rasterizer": "ghostscript"}, False),        # a renderer chosen by name
    ({"rotation": 90}, False),                     # turned upright first
    ({"raster_device": "jpeggray"}, False),        # a preview of another kind
])
def test_the_plugin_takes_over_only_renderings_that_are_read_and_not_shown(tmp_path, change, taken):
    import img2pdf

    from ocrmypdf.helpers import Resolution

    from norvaocr.ocrmypdf import rasterize_pdf_page

    with Image.open(PAGE) as page:
        page.save(tmp_path / "page.png", dpi=(150, 150))
    source = tmp_path / "scanned.pdf"
    source.write_bytes(img2pdf.convert(str(tmp_path / "page.png")))
    args = dict(raster_device="png16m", rotation=0)
    options = dict(ocr_engine="auto", rasterizer="auto", lossless_reconstruction=True, clean=False,
                   remove_vectors=False)
    for key, value in change.items():
        (args if key in args else options)[key] = value
    options = SimpleNamespace(**options)
    out = tmp_path / "rasterize.png"
    got = rasterize_pdf_page(input_file=source, output_file=out, raster_dpi=Resolution(150.0, 150.0), pageno=1,
                             page_dpi=Resolution(150.0, 150.0), filter_vector=False, options=options,
                             use_cropbox=False, **args)
    assert (got == out) is taken and out.exists() is taken


def test_the_plugin_reads_with_the_tiny_models_unless_told_otherwise(tmp_path, monkeypatch):
    import _norvaocr

    from norvaocr.ocrmypdf import TINY, _models

    monkeypatch.delenv("NORVAOCR_MODELS", raising=False)
    monkeypatch.delenv("NORVAOCR_OCRMYPDF_MODELS", raising=False)
    full = _norvaocr.default_models()
    packaged = os.path.dirname(full["det"])
    if not all(os.path.isfile(os.path.join(packaged, name)) for name in TINY.values()):
        pytest.skip("the tiny models are not installed beside the module")
    assert _models(_norvaocr) == dict(full, **{arg: os.path.join(packaged, name) for arg, name in TINY.items()})
    monkeypatch.setenv("NORVAOCR_OCRMYPDF_MODELS", "full")
    assert _models(_norvaocr) == full
    # A folder of models is read as it is, under the packaged names.
    monkeypatch.setenv("NORVAOCR_OCRMYPDF_MODELS", "tiny")
    for name in ("ppocrv6_det.onnx", "ppocrv6_rec.onnx", "ppocrv6_dict.txt"):
        (tmp_path / name).write_bytes(b"x")
    monkeypatch.setenv("NORVAOCR_MODELS", str(tmp_path))
    assert _models(_norvaocr)["rec"] == str(tmp_path / "ppocrv6_rec.onnx")


def test_an_unknown_model_size_stops_ocrmypdf_before_any_page(tmp_path, scanned):
    env = dict(os.environ, NORVAOCR_OCRMYPDF_MODELS="huge")
    run = subprocess.run([str(OCRMYPDF if OCRMYPDF.exists() else shutil.which("ocrmypdf")), "--plugin",
                          "norvaocr.ocrmypdf", str(scanned), str(tmp_path / "out.pdf")],
                         capture_output=True, text=True, timeout=120, env=env)
    assert run.returncode != 0
    assert "NORVAOCR_OCRMYPDF_MODELS is 'tiny' or 'full', not 'huge'" in run.stderr
    assert not (tmp_path / "out.pdf").exists()


def test_a_page_image_changed_after_it_was_written_is_read_from_its_file(tmp_path):
    import time

    import numpy as np

    from norvaocr.ocrmypdf import _image, _keep_decoded

    path = tmp_path / "rasterize.png"
    page = cv2.imread(str(PAGE))
    cv2.imwrite(str(path), page)
    link = tmp_path / "ocr.png"  # OCRmyPDF hands over a link to an image it left as it was
    link.symlink_to(path)
    _keep_decoded(path, page, (150.0, 150.0))
    bgr, dpi = _image(link)
    assert bgr is page and dpi == (150.0, 150.0)

    _keep_decoded(path, page, (150.0, 150.0))
    time.sleep(0.01)
    masked = page.copy()
    masked[:400] = 255  # as OCRmyPDF blanks text it is not to read
    cv2.imwrite(str(path), masked)
    bgr, _ = _image(link)
    assert np.array_equal(bgr, masked)


@pytest.mark.parametrize("rotate", [90, 270])
@pytest.mark.parametrize("stored_upright", [False, True])
def test_a_page_with_rotate_gets_its_text_layer_over_its_words(tmp_path, rotate, stored_upright):
    """A page turned for display (its text sideways as shown) is read turned upright, and its
    layer still lies over the words as shown."""
    from test_cli_edges import assert_layer_over_ink, turned_pdf

    source, out = tmp_path / "turned.pdf", tmp_path / "out.pdf"
    turned_pdf(source, rotate, stored_upright)
    env = {k: v for k, v in os.environ.items() if k != "ORT_NUM_THREADS"}
    run = subprocess.run([str(OCRMYPDF if OCRMYPDF.exists() else shutil.which("ocrmypdf")), "--plugin",
                          "norvaocr.ocrmypdf", "--output-type", "pdf", "--optimize", "0", "--jobs", "1",
                          str(source), str(out)], capture_output=True, text=True, timeout=300, env=env)
    assert run.returncode == 0, run.stderr[-3000:]
    assert_layer_over_ink(out)


# --- The text layer OCRmyPDF lays from the plugin's element tree ---------------------------

def rendered_layer(page, tmp_path, dpi=300.0):
    """The page's text layer as OCRmyPDF renders the plugin's element tree of it."""
    import ocrmypdf
    from ocrmypdf.font import MultiFontManager
    from ocrmypdf.fpdf_renderer.renderer import Fpdf2MultiPageRenderer

    from norvaocr.ocrmypdf import _ocr_tree

    out = tmp_path / "layer.pdf"
    fonts = MultiFontManager(Path(ocrmypdf.__file__).parent / "data")
    Fpdf2MultiPageRenderer([(0, _ocr_tree(page, (dpi, dpi), 0), dpi)], fonts).render(out)
    return out


def pdf_word_boxes(pdf, dpi):
    """(text, (x0, y0, x1, y1) in pixels at `dpi`) of each word pdftotext finds, in its order."""
    from lxml import etree

    html = subprocess.run(["pdftotext", "-bbox", str(pdf), "-"], capture_output=True, check=True).stdout
    k = dpi / 72.0
    return [(w.text, tuple(float(w.get(a)) * k for a in ("xmin", "ymin", "xmax", "ymax")))
            for w in etree.fromstring(html, etree.HTMLParser()).iter("word")]


def inside(point, quad):
    """Whether a point lies inside a convex quad (corners in order)."""
    signs = set()
    for a, b in zip(quad, quad[1:] + quad[:1]):
        cross = (b[0] - a[0]) * (point[1] - a[1]) - (b[1] - a[1]) * (point[0] - a[0])
        signs.add(cross > 0)
    return len(signs) == 1


@pytest.mark.parametrize("degrees", [-1.5, -0.5, 0.0, 0.7, 1.5])
def test_the_layer_lays_each_word_over_its_own_height_along_a_slanting_line(tmp_path, degrees):
    from norvaocr.formats import make_page

    # Long lines at a slant, as on a scan turned by a degree or so: their upright bounds are far
    # taller than the text and overlap their neighbours.
    items = [slanted_line(150, 200 + 60 * k, degrees, 34, [160, 90, 220, 130, 180, 250, 140, 200], 24)
             for k in range(6)]
    page = make_page(items, (2000, 1000))
    words = {w["text"]: w["box"] for item in items for w in item["words"]}
    layer = pdf_word_boxes(rendered_layer(page, tmp_path), 300.0)
    assert sorted(text for text, _ in layer) == sorted(words)
    for text, (x0, y0, x1, y1) in layer:
        assert inside(((x0 + x1) / 2, (y0 + y1) / 2), words[text]), text
        assert 0.85 < (y1 - y0) / 34 < 1.2, (text, y1 - y0)
    # pdftotext's own reading, in its default mode, gives the lines in order, whole.
    text = subprocess.run(["pdftotext", str(rendered_layer(page, tmp_path)), "-"], capture_output=True,
                          text=True, check=True).stdout
    assert [line.split() for line in text.split("\n") if line.strip()] == [i["text"].split() for i in items]


@pytest.mark.parametrize("degrees", [-1.4, 0.0, 1.0, 1.5])
def test_pdftotext_reads_a_two_column_layer_one_column_after_the_other(tmp_path, degrees):
    from norvaocr.formats import make_page

    # Columns of a page scanned at 300 dpi, their lines as the detector boxes them: a little
    # taller than the step between them.
    widths = [230, 170, 250, 190, 140, 100]

    def column(x):
        return [slanted_line(x, 150 + 45 * k, degrees, 48, widths[k % 6:] + widths[:k % 6], 16) for k in range(14)]

    left, right = column(120), column(1360)
    page = make_page(left + right, (2550, 1000))
    text = subprocess.run(["pdftotext", str(rendered_layer(page, tmp_path)), "-"], capture_output=True,
                          text=True, check=True).stdout
    assert text.split() == [w for item in left + right for w in item["text"].split()]


@pytest.mark.parametrize("jobs,cores,preset,threads,spin", [
    (1, 8, {}, "8", None),                  # one worker: the whole machine, spinning as it likes
    (4, 8, {}, "2", "0"),                   # workers share the cores: no spinning
    (8, 2, {}, "1", "0"),                   # more workers than cores: one thread each
    (3, 8, {}, "2", "0"),
    (4, 8, {"ORT_NUM_THREADS": "3", "ORT_SPIN": "1"}, "3", "1"),  # the user's settings hold
])
def test_each_worker_gets_its_share_of_the_cores_and_does_not_spin_beside_others(monkeypatch, jobs, cores, preset,
                                                                                threads, spin):
    from norvaocr import ocrmypdf as plugin

    for name in ("ORT_NUM_THREADS", "ORT_SPIN", "ORT_ARENA"):
        monkeypatch.delenv(name, raising=False)
    for name, value in preset.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setattr(plugin, "_cores", lambda: cores)
    plugin._fit_threads(SimpleNamespace(jobs=jobs))
    assert os.environ.get("ORT_NUM_THREADS") == threads
    assert os.environ.get("ORT_SPIN") == spin
    assert os.environ.get("ORT_ARENA") == "0"  # run buffers given back: one worker's memory per page
