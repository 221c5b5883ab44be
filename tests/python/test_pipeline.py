"""The Pipeline object without models: module surface, empty pipeline, argument types."""
import re

import numpy as np
import pytest

import _norvaocr
from page_checks import IMAGE_MESSAGE, NOT_INITIALIZED


def test_module_surface():
    assert _norvaocr.__version__ == "0.2.0"
    assert "NorvaOCR" in _norvaocr.__doc__
    p = _norvaocr.Pipeline
    assert p.run.__doc__.endswith("Run OCR on a BGR uint8 HxWx3 image; returns list[Item].")
    assert p.mode.__doc__.endswith("The engine mode actually in use: 'native' or 'onnx'.")
    assert "(layout/tables/formulas/autorotate)." in p.capabilities.__doc__
    assert p.init.__doc__.endswith("'onnx'/'fast', or 'auto'. Returns True on success.")
    with pytest.raises(TypeError):
        _norvaocr.Item()  # made only by the module


def test_empty_pipeline():
    p = _norvaocr.Pipeline()
    assert p.mode() == ""
    assert p.capabilities() == {"autorotate": False, "formulas": False, "layout": False, "tables": False}
    assert list(p.capabilities()) == ["autorotate", "formulas", "layout", "tables"]
    assert not (p.has_layout() or p.has_table_backend() or p.has_formula_backend() or p.has_doc_ori())
    with pytest.raises(RuntimeError, match=re.escape(NOT_INITIALIZED)):
        p.run(np.zeros((8, 8, 3), np.uint8))
    # The image is checked before the engine.
    with pytest.raises(ValueError, match=re.escape(IMAGE_MESSAGE)):
        p.run(np.zeros((8, 8, 4), np.uint8))


def test_init_argument_types(real_models):
    p = _norvaocr.Pipeline()
    with pytest.raises(TypeError):
        p.init(**real_models, fp16=1)
    with pytest.raises(TypeError):
        p.init(**dict(real_models, det=None))
    with pytest.raises(TypeError):
        p.init(real_models["det"], real_models["rec"])  # dict is required
    assert p.mode() == ""
