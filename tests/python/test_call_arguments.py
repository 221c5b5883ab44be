"""What Python callers hand a Pipeline is taken as Python takes it: a path as open() takes it, a
flag as True or False whatever made it, and a call that names an argument wrongly says which."""
import os
import shutil
from pathlib import Path

import numpy as np
import pytest

import _norvaocr

BLANK = np.full((40, 60, 3), 255, np.uint8)
PATH_ARGUMENTS = ("det", "rec", "dict", "cls", "layout", "doc_ori")
FLAGS = ("layout", "reading_order", "tables", "formulas", "text")


class ModelPath:
    """An os.PathLike of the caller's own, as libraries other than pathlib make them."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.fixture(scope="module")
def models(tiny_models, real_models, real_doc_ori, test_models_dir):
    """Every path init takes, each naming a model that loads."""
    return dict(tiny_models, cls=real_models["cls"], layout=str(test_models_dir / "layout_sample_page.onnx"),
                doc_ori=real_doc_ori)


@pytest.fixture(scope="module")
def with_layout(models):
    p = _norvaocr.Pipeline()
    assert p.init(**models) is True
    return p


# What open() takes as a path, given for every path of init at once.
@pytest.mark.parametrize("as_path", [str, Path, ModelPath, os.fsencode, lambda p: ModelPath(os.fsencode(p))],
                         ids=["str", "pathlib.Path", "os.PathLike", "bytes", "os.PathLike-of-bytes"])
def test_every_path_is_taken_as_open_takes_it(models, as_path):
    p = _norvaocr.Pipeline()
    assert p.init(**{name: as_path(path) for name, path in models.items()}) is True
    assert p.capabilities() == {"autorotate": True, "formulas": False, "layout": True, "tables": False}
    assert p.run(BLANK) == []


# A name that is not UTF-8 is a str only through the file system's escapes, as os.listdir gives
# it: open() takes it, and so does init, as that str and as the name's bytes.
def test_a_file_name_that_is_not_utf8_loads(models, tmp_path):
    raw = os.fsencode(tmp_path) + b"/det-\xff.onnx"
    shutil.copyfile(models["det"], raw)
    for det in (raw, os.fsdecode(raw), Path(os.fsdecode(raw))):
        assert _norvaocr.Pipeline().init(**dict(models, det=det)) is True, det


@pytest.mark.parametrize("argument", PATH_ARGUMENTS)
@pytest.mark.parametrize("value, type_name", [
    (5, "int"),
    (None, "NoneType"),
    (1.5, "float"),
    (bytearray(b"det.onnx"), "bytearray"),  # open() refuses it too
    (["det.onnx"], "list"),
])
def test_a_path_that_is_not_text_is_a_type_error_naming_its_argument(with_layout, models, argument, value,
                                                                    type_name):
    with pytest.raises(TypeError) as info:
        with_layout.init(**dict(models, **{argument: value}))
    assert str(info.value) == (f"Pipeline.init(): {argument} must be a path (str, bytes or os.PathLike), "
                               f"not {type_name}")
    assert with_layout.run(BLANK) == []  # refused before anything changed


def test_a_path_like_that_gives_no_path_says_so(models):
    """os.fspath's own error: the object is path-like, its __fspath__ is at fault."""
    with pytest.raises(TypeError, match=r"__fspath__\(\) to return str or bytes, not int"):
        _norvaocr.Pipeline().init(**dict(models, det=ModelPath(5)))


@pytest.mark.parametrize("argument, value", [("backend", None), ("mode", 1), ("device", b"0")])
def test_a_text_argument_that_is_not_str_is_a_type_error_naming_it(models, argument, value):
    with pytest.raises(TypeError) as info:
        _norvaocr.Pipeline().init(**dict(models, **{argument: value}))
    assert str(info.value) == f"Pipeline.init(): {argument} must be a str, not {type(value).__name__}"


# A flag is True or False, whatever made it: a bool, the numpy.bool_ that numpy's comparisons
# and any() return, or the ints 0 and 1.
TAKEN = [(True, True), (False, False), (np.True_, True), (np.False_, False), (1, True), (0, False),
         (np.int64(1), True), (np.uint8(0), False)]
REFUSED = [(2, "int 2"), (-1, "int -1"), (np.int64(7), "numpy.int64 7"), (1.0, "float"), ("False", "str"),
           (None, "NoneType"), (np.array(True), "numpy.ndarray"), ([], "list"),
           # An array is no flag, whatever it holds, so np.array(1) is refused as np.array(True) is.
           (np.array(1), "numpy.ndarray"), (np.array(0, np.int64), "numpy.ndarray"),
           (np.array([True]), "numpy.ndarray")]
FLAG_MESSAGE = "must be True or False (numpy.bool_, 0 and 1 are taken too), not "


def read_as_true(pipeline, image, flag, value):
    """Whether a layout request shows the flag as set."""
    try:
        result = pipeline.run_with_layout(image, **{flag: value})
    except ValueError as refused:  # this pipeline has no table or formula recognizer
        assert flag in ("tables", "formulas") and str(refused).startswith(flag + " is required"), refused
        return True
    shown = {"layout": result.layout, "reading_order": result.reading_order, "text": result.items,
             "tables": result.tables, "formulas": result.formulas}
    return bool(shown[flag])


@pytest.mark.parametrize("flag", FLAGS)
@pytest.mark.parametrize("value, meant", TAKEN, ids=[repr(v) for v, _ in TAKEN])
def test_a_flag_is_taken_whatever_made_it(with_layout, sample_page, flag, value, meant):
    assert read_as_true(with_layout, sample_page[0], flag, value) is meant


@pytest.mark.parametrize("flag", FLAGS)
@pytest.mark.parametrize("value, got", REFUSED, ids=[g for _, g in REFUSED])
def test_anything_else_as_a_flag_is_a_type_error_naming_it(with_layout, flag, value, got):
    with pytest.raises(TypeError) as info:
        with_layout.run_with_layout(BLANK, **{flag: value})
    assert str(info.value) == f"Pipeline.run_with_layout(): {flag} {FLAG_MESSAGE}{got}"


def test_fp16_is_a_flag_too(models):
    p = _norvaocr.Pipeline()
    for value, _ in TAKEN:
        assert p.init(**models, fp16=value) is True, value
    for value, got in REFUSED:
        with pytest.raises(TypeError) as info:
            p.init(**models, fp16=value)
        assert str(info.value) == f"Pipeline.init(): fp16 {FLAG_MESSAGE}{got}"


# A keyword that names no argument, or an argument left out, is named, as Python names it for
# its own functions; the Pipeline is left as it was.
@pytest.mark.parametrize("call, message", [
    (lambda p, m: p.init(dets=m["det"], rec=m["rec"], dict=m["dict"]),
     "Pipeline.init() got an unexpected keyword argument 'dets'. Did you mean 'det'?"),
    (lambda p, m: p.init(**m, fp61=False),
     "Pipeline.init() got an unexpected keyword argument 'fp61'. Did you mean 'fp16'?"),
    (lambda p, m: p.init(**m, threads=4), "Pipeline.init() got an unexpected keyword argument 'threads'"),
    (lambda p, m: p.init(rec=m["rec"], dict=m["dict"]),
     "Pipeline.init() missing 1 required positional argument: 'det'"),
    (lambda p, m: p.init(m["det"]),
     "Pipeline.init() missing 2 required positional arguments: 'rec' and 'dict'"),
    (lambda p, m: p.init(), "Pipeline.init() missing 3 required positional arguments: 'det', 'rec', and 'dict'"),
    (lambda p, m: p.run_with_layout(BLANK, layuot=False),
     "Pipeline.run_with_layout() got an unexpected keyword argument 'layuot'. Did you mean 'layout'?"),
    (lambda p, m: p.run_with_layout(layout=False),
     "Pipeline.run_with_layout() missing 1 required positional argument: 'img'"),
    (lambda p, m: p.run(image=BLANK),
     "Pipeline.run() got an unexpected keyword argument 'image'. Did you mean 'img'?"),
    (lambda p, m: p.run(), "Pipeline.run() missing 1 required positional argument: 'img'"),
    (lambda p, m: p.run_batch(images=[BLANK]),
     "Pipeline.run_batch() got an unexpected keyword argument 'images'. Did you mean 'imgs'?"),
    (lambda p, m: p.detect_orientation(),
     "Pipeline.detect_orientation() missing 1 required positional argument: 'img'"),
    (lambda p, m: p.warmup(x=1), "Pipeline.warmup() got an unexpected keyword argument 'x'"),
    (lambda p, m: p.load_structure(tables=True),
     "Pipeline.load_structure() got an unexpected keyword argument 'tables'"),
    (lambda p, m: _norvaocr.set_det_config(thresh=0.3, max_side=4096),
     "set_det_config() got an unexpected keyword argument 'max_side'. Did you mean 'max_side_limit'?"),
    (lambda p, m: _norvaocr.set_det_config(limit_side_len=960.0),
     "set_det_config(): limit_side_len must be an int, not float"),
    (lambda p, m: _norvaocr.set_det_config(box_thresh="0.5"), "set_det_config(): box_thresh must be a float, not str"),
    (lambda p, m: _norvaocr.set_det_config(limit_type=None), "set_det_config(): limit_type must be a str, not NoneType"),
    (lambda p, m: _norvaocr.default_models(model="."),
     "default_models() got an unexpected keyword argument 'model'. Did you mean 'models'?"),
], ids=["init-dets", "init-fp61", "init-unknown", "init-no-det", "init-no-rec-dict", "init-nothing", "layuot",
        "run_with_layout-no-img", "run-image", "run-nothing", "run_batch-images", "detect_orientation-nothing",
        "warmup-x", "load_structure-tables", "set_det_config-max_side", "set_det_config-float-side",
        "set_det_config-str-thresh", "set_det_config-None-type", "default_models-model"])
def test_a_wrong_keyword_or_a_missing_argument_is_named(with_layout, models, call, message):
    with pytest.raises(TypeError) as info:
        call(with_layout, models)
    assert str(info.value) == message
    assert with_layout.capabilities()["layout"] and with_layout.run(BLANK) == []


class PassesForNumpyBool:
    """A type that numpy's bool scalar is recognised by, whose truth cannot be told."""

    def __bool__(self):
        raise ZeroDivisionError("no truth here")


PassesForNumpyBool.__module__, PassesForNumpyBool.__qualname__ = "numpy", "bool"


def test_a_flag_whose_truth_raises_raises_that(with_layout, models):
    calls = [lambda: with_layout.run_with_layout(BLANK, **{flag: PassesForNumpyBool()}) for flag in FLAGS]
    calls.append(lambda: _norvaocr.Pipeline().init(**models, fp16=PassesForNumpyBool()))
    for call in calls:
        with pytest.raises(ZeroDivisionError, match="^no truth here$"):
            call()
    assert with_layout.run(BLANK) == []


def test_signatures_show_what_is_taken():
    p = _norvaocr.Pipeline
    assert p.init.__doc__.startswith(
        "init(self, det: str | bytes | os.PathLike, rec: str | bytes | os.PathLike, "
        "dict: str | bytes | os.PathLike, cls: str | bytes | os.PathLike = '', "
        "layout: str | bytes | os.PathLike = '', doc_ori: str | bytes | os.PathLike = '', "
        "backend: str = 'cpu', mode: str = 'auto', fp16: bool = True, device: str = '') -> bool\n")
    assert p.run_with_layout.__doc__.startswith(
        "run_with_layout(self, img: numpy.ndarray, layout: bool = True, reading_order: bool = False, "
        "tables: bool = False, formulas: bool = False, text: bool = True, find_tables: bool = True, "
        "words: bool = False, order: str = 'learned') -> LayoutResult\n")
    assert p.run.__doc__.startswith("run(self, img: numpy.ndarray, words: bool = False) -> list[Item]\n")
    assert p.run_batch.__doc__.startswith(
        "run_batch(self, imgs: collections.abc.Sequence[numpy.ndarray], words: bool = False) -> list[list[Item]]\n")
