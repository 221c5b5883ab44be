"""Paths the Python tests read: real models, synthetic models and the sample-page renderer."""
import os
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DEPS = Path(os.environ.get("NORVA_DEPS_DIR") or ROOT / ".deps")
sys.path.insert(0, str(ROOT / "examples"))


def _need(path):
    if not path.is_file():
        pytest.fail(f"missing {path}: run scripts/setup.sh (and tests/models/make_test_models.py)")
    return str(path)


@pytest.fixture(scope="session")
def real_models():
    m = DEPS / "models"
    return {
        "det": _need(m / "ch_PP-OCRv4_det_infer.onnx"),
        "rec": _need(m / "ch_PP-OCRv4_rec_infer.onnx"),
        "dict": _need(m / "ppocr_keys_v1.txt"),
        "cls": _need(m / "ch_ppocr_mobile_v2.0_cls_infer.onnx"),
    }


@pytest.fixture(scope="session")
def test_models_dir():
    return DEPS / "test_models"


@pytest.fixture(scope="session")
def sample_page(tmp_path_factory):
    """The rendered sample page as a B, G, R uint8 array, and its lines in reading order."""
    import cv2
    from make_sample_page import render_page

    path = tmp_path_factory.mktemp("page") / "sample_page.png"
    lines = render_page(path)
    return cv2.imread(str(path)), lines


@pytest.fixture(scope="session")
def loaded(real_models):
    import _norvaocr

    p = _norvaocr.Pipeline()
    assert p.init(**real_models) is True
    return p
