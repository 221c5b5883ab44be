"""The Pipeline object without models: module surface, empty pipeline, argument types."""
import re
from pathlib import Path

import numpy as np
import pytest

import _norvaocr
from page_checks import IMAGE_MESSAGE, NOT_INITIALIZED


def test_module_surface():
    assert _norvaocr.__version__ == "0.2.0"
    assert "NorvaOCR" in _norvaocr.__doc__
    p = _norvaocr.Pipeline
    assert p.run.__doc__.endswith("Run OCR on a BGR uint8 HxWx3 image; returns list[Item]. words=True also "
                                  "places each line's words (Item.words: text, box in page pixels, confidence).")
    assert p.mode.__doc__.startswith("mode(self) -> str\n\nThe engine mode in use: 'native' or 'onnx'")
    assert "(layout, tables, formulas, autorotate)." in p.capabilities.__doc__
    assert "HTTP" not in p.capabilities.__doc__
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


# Before a successful init the queries answer instead of raising: nothing is loaded, so every
# capability is False and the mode is "". A failed init leaves the same answers, also on a
# Pipeline that was loaded before it.
def test_queries_before_a_successful_init_say_that_nothing_is_loaded(tiny_models, test_models_dir, tmp_path):
    missing = dict(tiny_models, det=str(tmp_path / "missing.onnx"))
    fresh = _norvaocr.Pipeline()
    failed = _norvaocr.Pipeline()
    assert failed.init(**missing) is False
    no_backend = _norvaocr.Pipeline()
    assert no_backend.init(**tiny_models, backend="no-such-backend") is False
    reloaded = _norvaocr.Pipeline()
    assert reloaded.init(**tiny_models, layout=str(test_models_dir / "layout_sample_page.onnx")) is True
    assert reloaded.mode() == "onnx" and reloaded.has_layout()
    assert reloaded.init(**missing) is False
    for p in (fresh, failed, no_backend, reloaded):
        assert p.mode() == ""
        assert p.capabilities() == {"autorotate": False, "formulas": False, "layout": False, "tables": False}
        assert not (p.has_layout() or p.has_table_backend() or p.has_formula_backend() or p.has_doc_ori())
    for query in ("capabilities", "mode", "has_layout", "has_table_backend", "has_formula_backend", "has_doc_ori"):
        assert "before a successful init()" in getattr(_norvaocr.Pipeline, query).__doc__, query


def test_init_argument_types(real_models):
    p = _norvaocr.Pipeline()
    with pytest.raises(TypeError):
        p.init(**real_models, fp16=2)
    with pytest.raises(TypeError):
        p.init(**dict(real_models, det=None))
    with pytest.raises(TypeError):
        p.init(real_models["det"], real_models["rec"])  # dict is required
    assert p.mode() == ""



GRAY = "; for a grayscale image use cv2.cvtColor(img, cv2.COLOR_GRAY2BGR)"
NOT_UINT8 = "; pixels must be uint8 values 0 to 255"
A_PATH = ": the engine takes pixels, not a path; read the file with cv2.imread(path)"


def _pil_image():
    from PIL import Image
    return Image.new("RGB", (8, 8))


# What a newcomer passes by mistake, what the message says it got and how to fix it. Anything
# that is not an array at all is TypeError; an array of the wrong shape or type is ValueError.
# Bytes expose the buffer protocol, so they are a 1-D uint8 array.
@pytest.mark.parametrize("make, error, got, advice", [
    (lambda: None, TypeError, "None", ": cv2.imread returns None when it cannot read the file"),
    (lambda: "page.png", TypeError, "str", A_PATH),
    (lambda: Path("page.png"), TypeError, "pathlib.PosixPath", A_PATH),
    (_pil_image, TypeError, "PIL.Image.Image",
     ": a PIL image holds R, G, B; use cv2.cvtColor(numpy.asarray(img.convert('RGB')), cv2.COLOR_RGB2BGR)"),
    (lambda: [[0, 0, 0]], TypeError, "list", ""),
    (lambda: np.zeros((480, 640), np.uint8), ValueError, "shape (480, 640) uint8", GRAY),
    (lambda: np.zeros((4, 5, 1), np.uint8), ValueError, "shape (4, 5, 1) uint8", GRAY),
    (lambda: np.zeros((0, 0), np.uint8), ValueError, "shape (0, 0) uint8", GRAY),
    (lambda: np.zeros((4, 5, 4), np.uint8), ValueError, "shape (4, 5, 4) uint8",
     "; for a BGRA image use cv2.cvtColor(img, cv2.COLOR_BGRA2BGR)"),
    (lambda: np.zeros((4, 5, 3), np.float32), ValueError, "shape (4, 5, 3) float32", NOT_UINT8),
    (lambda: np.zeros((4, 5, 3), bool), ValueError, "shape (4, 5, 3) bool", NOT_UINT8),
    (lambda: b"\x89PNG\r\n\x1a\n", ValueError, "shape (8,) uint8",
     "; encoded file bytes are not decoded here: use "
     "cv2.imdecode(numpy.frombuffer(data, numpy.uint8), cv2.IMREAD_COLOR)"),
])
def test_wrong_images_say_what_was_given_and_how_to_fix_it(make, error, got, advice):
    prefix = "image must be a numpy array (HxWx3 BGR uint8), got " if error is TypeError else IMAGE_MESSAGE + ": got "
    p = _norvaocr.Pipeline()  # images are checked before the engine is looked for
    good = np.zeros((4, 4, 3), np.uint8)
    calls = [
        (lambda img: p.run(img), ""),
        (lambda img: p.detect_orientation(img), ""),
        (lambda img: p.run_with_layout(img, layout=False), ""),
        (lambda img: p.run_batch([good, img]), " at index 1"),  # which image of the batch
    ]
    for call, where in calls:
        with pytest.raises(error) as info:
            call(make())
        assert str(info.value) == prefix + got + where + advice


@pytest.fixture(scope="module")
def tiny(tiny_models, real_doc_ori):
    p = _norvaocr.Pipeline()
    assert p.init(**tiny_models, doc_ori=real_doc_ori) is True
    return p


# A page without rows or columns reads as no text. Such an array's strides mean nothing (numpy
# 2.4 reports them all as 0), so they must not decide whether it is contiguous.
@pytest.mark.parametrize("make", [
    lambda: np.zeros((0, 100, 3), np.uint8),
    lambda: np.zeros((0, 0, 3), np.uint8),
    lambda: np.zeros((100, 0, 3), np.uint8),
    lambda: np.zeros((10, 100, 3), np.uint8)[4:4],        # an empty view into a page
    lambda: np.zeros((100, 10, 3), np.uint8)[:, 3:3],
], ids=["0x100", "0x0", "100x0", "no-rows-view", "no-columns-view"])
def test_an_empty_page_reads_as_no_text(tiny, make):
    assert tiny.run(make()) == []
    assert tiny.detect_orientation(make()) == 0
    result = tiny.run_with_layout(make(), layout=False)
    assert result.items == [] and not result.text_degraded
    assert tiny.run_batch([make(), np.full((8, 8, 3), 255, np.uint8), make()]) == [[], [], []]


CONTIGUOUS = IMAGE_MESSAGE + " in C-contiguous order (numpy.ascontiguousarray makes such a copy)"


# Memory layouts as numpy describes them: rows, columns and channels one after another are
# read in place whatever the strides of a dimension of size 1; any other order is refused.
@pytest.mark.parametrize("make, refused", [
    (lambda page: page, False),
    (lambda page: page[2:6], False),                      # whole rows of a page
    (lambda page: page[3:4, 5:6], False),                 # one pixel
    (lambda page: page[3:4], False),                      # one row
    (lambda page: page[:, 5:6], True),                    # one column of every row
    (lambda page: page[:, ::2], True),
    (lambda page: page[::-1], True),
    (lambda page: page[:, :, ::-1], True),                # R, G, B turned around in place
    (lambda page: np.asfortranarray(page), True),
    (lambda page: np.moveaxis(np.ascontiguousarray(np.moveaxis(page, 2, 0)), 0, 2), True),  # planar
], ids=["page", "rows", "pixel", "row", "column", "every-other-column", "upside-down", "channels-reversed",
        "fortran", "planar"])
def test_memory_layouts_are_read_in_place_or_refused(tiny, make, refused):
    image = make(np.full((40, 60, 3), 255, np.uint8))
    if not refused:
        assert tiny.run(image) == []
        return
    for call in (tiny.run, tiny.detect_orientation, lambda img: tiny.run_with_layout(img, layout=False)):
        with pytest.raises(ValueError) as info:
            call(image)
        assert str(info.value) == CONTIGUOUS


# One array is a sequence of its rows: read as a batch it was refused with grayscale advice.
@pytest.mark.parametrize("batch, got", [
    (np.zeros((4, 5, 3), np.uint8), "got one array: use run(img) for a single image, or run_batch([img])"),
    (5, "got int"),
])
def test_run_batch_says_it_takes_a_sequence_of_images(batch, got):
    with pytest.raises(TypeError) as info:
        _norvaocr.Pipeline().run_batch(batch)
    assert str(info.value) == "run_batch takes a sequence of images (a list of HxWx3 BGR uint8 arrays), " + got


def test_running_after_a_failed_init_says_that_init_failed(tmp_path):
    p = _norvaocr.Pipeline()
    missing = str(tmp_path / "missing.onnx")
    assert p.init(det=missing, rec=missing, dict=str(tmp_path / "missing.txt")) is False
    with pytest.raises(RuntimeError) as info:
        p.run(np.zeros((8, 8, 3), np.uint8))
    assert str(info.value).startswith(NOT_INITIALIZED)
    assert "a failed init() leaves it uninitialized" in str(info.value)
