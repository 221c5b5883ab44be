"""OCRmyPDF itself with this engine as its plugin, on a real page made into an image-only PDF."""
import os
import shutil
import subprocess
import sys
from collections import Counter
from pathlib import Path

import cv2
import pytest

from conftest import ROOT

PAGE = ROOT / "examples" / "manual_table.png"   # page 36 of the R introduction, 150 dpi
OCRMYPDF = Path(sys.executable).parent / "ocrmypdf"


@pytest.fixture(scope="module")
def scanned(tmp_path_factory):
    import img2pdf

    folder = tmp_path_factory.mktemp("ocrmypdf")
    source = folder / "scanned.pdf"
    source.write_bytes(img2pdf.convert(str(PAGE)))
    return source


def test_ocrmypdf_reads_with_the_engine(scanned, tmp_path):
    import _norvaocr

    out = tmp_path / "out.pdf"
    env = {k: v for k, v in os.environ.items() if k != "ORT_NUM_THREADS"}
    run = subprocess.run([str(OCRMYPDF if OCRMYPDF.exists() else shutil.which("ocrmypdf")), "--plugin",
                          "norvaocr.ocrmypdf", "--output-type", "pdf", "--optimize", "0", "--jobs", "1",
                          str(scanned), str(out)], capture_output=True, text=True, timeout=300, env=env)
    assert run.returncode == 0, run.stderr[-3000:]
    assert "norvaocr" in subprocess.run(["pdfinfo", str(out)], capture_output=True, text=True).stdout

    # The words of the text layer are the words the engine reads on the same image.
    p = _norvaocr.Pipeline()
    assert p.init(**{k: v for k, v in _norvaocr.default_models().items() if k in ("det", "rec", "dict", "cls")})
    engine = [w for item in p.run(cv2.imread(str(PAGE))) for w in item.text.split()]
    layer = subprocess.run(["pdftotext", str(out), "-"], capture_output=True, text=True, check=True).stdout.split()
    # pdftotext joins a word hyphenated across two lines ("multi-" "nomial"): the characters are
    # compared without hyphens, and only such halves may be missing from the words.
    assert Counter("".join(layer).replace("-", "")) == Counter("".join(engine).replace("-", ""))
    missing = Counter(engine) - Counter(layer)
    assert sum(not w.endswith("-") for w in missing) <= sum(w.endswith("-") for w in missing)
    assert len(engine) > 200  # the page was read, not left empty


def test_the_plugin_is_the_engine_only_when_chosen():
    from norvaocr.ocrmypdf import NorvaOcrEngine, get_ocr_engine

    class Options:
        def __init__(self, engine):
            self.ocr_engine = engine

    assert isinstance(get_ocr_engine(Options("auto")), NorvaOcrEngine)
    assert get_ocr_engine(Options("tesseract")) is None
    assert get_ocr_engine(Options("none")) is None
