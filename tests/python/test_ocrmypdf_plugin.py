"""OCRmyPDF itself with this engine as its plugin, on a real page made into an image-only PDF,
turned a quarter turn so that the page-orientation model is asked too."""
import os
import shutil
import subprocess
import sys
from collections import Counter
from pathlib import Path

import cv2
import pikepdf
import pytest

from conftest import ROOT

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

    p = _norvaocr.Pipeline()
    assert p.init(**{k: v for k, v in _norvaocr.default_models().items() if k in ("det", "rec", "dict", "cls")})
    # The text layer holds what the engine reads on the page upright.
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
