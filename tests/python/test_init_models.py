"""init with models the caller named: every one must load, on both backends. A classifier,
layout or page-orientation model that is missing, is not a model, does not fit its stage or is
of another kind makes init return False and leaves the Pipeline without an engine, as a bad
detector does."""
import json
import re

import numpy as np
import pytest

import _norvaocr
from page_checks import NOT_INITIALIZED

BLANK = np.full((64, 64, 3), 255, np.uint8)
INIT_FAILED = "init failed: a model the caller named did not load"


@pytest.fixture(scope="module")
def backends(tiny_models, apple_models):
    """Text models per backend: the CPU one reads ONNX files, the apple one (native mode) the
    exports beside them, its classifier included."""
    apple = dict(apple_models)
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
    if kind == "detector":
        return real_models["det"]
    raise AssertionError(kind)


CASES = [(backend, argument, kind)
         for backend in ("cpu", "apple")
         for argument, kind in (("cls", "missing"), ("cls", "not a model"),
                                ("layout", "missing"), ("layout", "not a model"), ("layout", "wrong contract"),
                                ("doc_ori", "missing"), ("doc_ori", "not a model"))] + [
    ("apple", "cls", "onnx without export")]

# A model of another kind where a classifier belongs: the detector, as an ONNX file or, for the
# Apple backend's native classifier, as one of its exported canvases. Each loads, then fails
# the stage's contract: the refusal names the model and the shape it gave (or why the run
# failed).
REFUSALS = {"cls": "angle classifier: model REFUSED, it does not give one row of 2 class scores per line",
            "doc_ori": "page orientation: model REFUSED, it does not give one row of 4 class scores per page",
            "rec": "recognizer: model REFUSED, its trial run at load failed"}
WRONG_KIND = [("cpu", "cls", "detector", "the run failed: "),  # 80 x 160 is no multiple of 32
              ("cpu", "rec", "detector", "the run failed: "),  # nor is 48 x 4000
              ("cpu", "doc_ori", "detector", "[1, 1, 224, 224]"),
              ("apple", "cls", "detector export", "[4, 1, 640, 1280]"),
              ("apple", "doc_ori", "detector", "[1, 1, 224, 224]")]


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

    # Left as a failed detector leaves it: the old engine gone, nothing reported as loaded.
    assert p.mode() == ""
    assert not any(p.capabilities().values())
    assert not (p.has_layout() or p.has_doc_ori())
    with pytest.raises(RuntimeError, match=re.escape(NOT_INITIALIZED)):
        p.run(BLANK)

    # The optional path left empty: the same Pipeline loads and reads.
    assert p.init(**dict(models, **{argument: ""}), backend=backend, mode=mode) is True
    assert p.run(BLANK) == []


@pytest.mark.parametrize("backend,argument,kind,output", WRONG_KIND)
def test_model_of_another_kind_fails_init_naming_its_shape(backends, loaded, backend, argument, kind, output,
                                                           test_models_dir, real_models, capfd):
    models, mode = backends[backend]
    if kind == "detector export":
        path = str(test_models_dir / "apple_models" / "ppocrv6_det" / "det_c640x1280")
    else:
        path = real_models["det"]
    p = loaded[backend]
    capfd.readouterr()
    assert p.init(**dict(models, **{argument: path}), backend=backend, mode=mode) is False
    err = capfd.readouterr().err
    refusals = [json.loads(line) for line in err.splitlines() if REFUSALS[argument] in line]
    assert len(refusals) == 1, err
    assert refusals[0]["model"] == path and refusals[0]["output"].startswith(output), refusals[0]
    failed = [line for line in err.splitlines() if INIT_FAILED in line]
    assert len(failed) == 1 and f'"stage":"{argument}"' in failed[0] and f'"model":"{path}"' in failed[0], err
    assert not p.has_doc_ori()
    with pytest.raises(RuntimeError, match=re.escape(NOT_INITIALIZED)):
        p.detect_orientation(BLANK)

    assert p.init(**models, backend=backend, mode=mode) is True


def test_named_optional_models_that_load_are_reported(backends, test_models_dir, real_doc_ori):
    layout = str(test_models_dir / "layout_sample_page.onnx")
    for backend, (models, mode) in backends.items():
        p = _norvaocr.Pipeline()
        assert p.init(**models, layout=layout, doc_ori=real_doc_ori, backend=backend, mode=mode) is True, backend
        assert p.has_layout() and p.has_doc_ori(), backend
        assert p.run(BLANK) == []


@pytest.mark.parametrize("backend", ["cpu", "apple"])
def test_a_recognizer_whose_trial_run_fails_fails_init_with_the_runtimes_message(backends, tiny_models,
                                                                                test_models_dir, backend,
                                                                                monkeypatch, capfd):
    """The recognizer's trial run at load fails, as it does when the runtime cannot get the memory
    for it: init says False and why, and raises nothing. The model fails every run but at width
    320. The apple backend reads ONNX models in onnx mode, here on the CPU provider."""
    monkeypatch.setenv("NORVA_EP_PROVIDER", "cpu")
    model = str(test_models_dir / "rec_only_320.onnx")
    p = _norvaocr.Pipeline()
    capfd.readouterr()
    assert p.init(**dict(tiny_models, rec=model), backend=backend, mode="onnx") is False
    err = capfd.readouterr().err
    refusals = [json.loads(line) for line in err.splitlines() if REFUSALS["rec"] in line]
    assert len(refusals) == 1, err
    assert refusals[0]["model"] == model and refusals[0]["input"] == "[1, 3, 48, 4000]", refusals[0]
    assert refusals[0]["output"].startswith("the run failed: ") and "Reshape" in refusals[0]["output"], refusals[0]
    failed = [line for line in err.splitlines() if INIT_FAILED in line]
    assert len(failed) == 1 and '"stage":"rec"' in failed[0] and f'"model":"{model}"' in failed[0], err
    with pytest.raises(RuntimeError, match=re.escape(NOT_INITIALIZED)):
        p.run(BLANK)

    assert p.init(**tiny_models, backend=backend, mode="onnx") is True
    assert p.run(BLANK) == []


def test_a_recognizer_given_as_det_fails_init(real_models, capfd):
    """A recognizer loads as det= as well as a detector does; the first page would fail deep
    in the runtime, so the init refuses it, naming the argument."""
    p = _norvaocr.Pipeline()
    capfd.readouterr()
    assert p.init(**dict(real_models, det=real_models["rec"])) is False
    said = "the model given as det= is a text recognizer"
    refusals = [json.loads(line) for line in capfd.readouterr().err.splitlines() if said in line]
    assert len(refusals) == 1 and refusals[0]["det"] == real_models["rec"], refusals
    with pytest.raises(RuntimeError, match=re.escape(NOT_INITIALIZED)):
        p.run(BLANK)
