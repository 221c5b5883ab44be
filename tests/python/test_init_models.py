"""init with models the caller named: every one must load, on both backends. A classifier,
layout or page-orientation model that is missing, is not a model or does not fit its stage makes
init return False and leaves the Pipeline without an engine, as a bad detector does."""
import re

import numpy as np
import pytest

import _norvaocr
from page_checks import NOT_INITIALIZED

BLANK = np.full((64, 64, 3), 255, np.uint8)
INIT_FAILED = "init failed: a model the caller named did not load"


@pytest.fixture(scope="module")
def backends(tiny_models, test_models_dir, real_models):
    """Text models per backend: the CPU one reads ONNX files, the apple one (native mode) the
    exports beside them, its classifier included."""
    d = test_models_dir / "apple_models"
    if not (d / "done.txt").is_file():
        pytest.fail(f"missing {d}: run tests/models/make_test_models.py")
    apple = {"det": str(d / "ppocrv6_det.onnx"), "rec": str(d / "ppocrv6_rec.onnx"),
             "cls": str(d / "ppocrv5_cls.onnx"), "dict": real_models["dict"]}
    return {"cpu": (dict(tiny_models), "auto"), "apple": (apple, "native")}


@pytest.fixture(scope="module")
def loaded(backends):
    """One loaded Pipeline per backend; each case leaves it loaded again."""
    out = {}
    for backend, (models, mode) in backends.items():
        out[backend] = _norvaocr.Pipeline()
        assert out[backend].init(**models, backend=backend, mode=mode) is True
    return out


def bad_path(kind, tmp_path, real_models):
    if kind == "missing":
        return str(tmp_path / "typo" / "model.onnx")
    if kind == "not a model":
        path = tmp_path / "notes.onnx"
        path.write_text("these are notes, not a model\n")
        return str(path)
    if kind == "wrong contract":
        return real_models["det"]  # a real model whose input is not the layout stage's "image"
    if kind == "onnx without export":
        return real_models["cls"]  # fine on the CPU backend; native mode needs its exported graph
    raise AssertionError(kind)


CASES = [(backend, argument, kind)
         for backend in ("cpu", "apple")
         for argument, kind in (("cls", "missing"), ("cls", "not a model"),
                                ("layout", "missing"), ("layout", "not a model"), ("layout", "wrong contract"),
                                ("doc_ori", "missing"), ("doc_ori", "not a model"))] + [
    ("apple", "cls", "onnx without export")]


@pytest.mark.parametrize("backend,argument,kind", CASES)
def test_named_model_that_does_not_load_fails_init(backends, loaded, backend, argument, kind, tmp_path,
                                                   real_models, capfd):
    models, mode = backends[backend]
    path = bad_path(kind, tmp_path, real_models)
    p = loaded[backend]
    capfd.readouterr()
    assert p.init(**dict(models, **{argument: path}), backend=backend, mode=mode) is False
    err = capfd.readouterr().err
    lines = [line for line in err.splitlines() if INIT_FAILED in line]
    assert len(lines) == 1, err
    assert f'"stage":"{argument}"' in lines[0] and f'"model":"{path}"' in lines[0], lines[0]

    # Left as a failed detector leaves it: the old engine gone, the new backend kept, nothing
    # reported as loaded.
    assert p.mode() == ("native" if backend == "apple" else "onnx")
    assert not any(p.capabilities().values())
    assert not (p.has_layout() or p.has_doc_ori())
    with pytest.raises(RuntimeError, match=re.escape(NOT_INITIALIZED)):
        p.run(BLANK)

    # The optional path left empty: the same Pipeline loads and reads.
    assert p.init(**dict(models, **{argument: ""}), backend=backend, mode=mode) is True
    assert p.run(BLANK) == []


def test_named_optional_models_that_load_are_reported(backends, test_models_dir, real_doc_ori):
    layout = str(test_models_dir / "layout_sample_page.onnx")
    for backend, (models, mode) in backends.items():
        p = _norvaocr.Pipeline()
        assert p.init(**models, layout=layout, doc_ori=real_doc_ori, backend=backend, mode=mode) is True, backend
        assert p.has_layout() and p.has_doc_ori(), backend
        assert p.run(BLANK) == []
