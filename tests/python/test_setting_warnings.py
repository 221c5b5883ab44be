"""A setting the engine cannot use as given says so, once: init's mode and device arguments,
CLS_ALL_BOXES without a classifier, set_det_config's arguments and the routing file. What is
used stays what it always was; only the silence goes."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import _norvaocr
from page_checks import json_lines

DET_DEFAULTS = ("min", 64, 1280, 0.2, 0.45, 2.5)
MODE_WARNING = "init: the mode names no engine mode (the names are case-sensitive); auto is used"
DEVICE_WARNING = "init: the device argument is not used; the stages run on `used`"
CLS_WARNING = "CLS_ALL_BOXES is on, but no angle classifier is loaded (init without cls=): no box is classified"


def log_lines(err, msg):
    """The logger lines (JSON) of `err` whose message is `msg`."""
    return [entry for entry in json_lines(err) if entry.get("msg") == msg]


@pytest.mark.parametrize("mode", ["fastest", "ONNX", "natve"])
def test_a_mode_that_names_no_mode_is_said_and_auto_is_used(tiny_models, mode, capfd):
    p = _norvaocr.Pipeline()
    capfd.readouterr()
    assert p.init(**tiny_models, mode=mode) is True
    assert p.mode() == "onnx"  # auto on the CPU backend
    said = log_lines(capfd.readouterr().err, MODE_WARNING)
    assert [(s["level"], s["mode"], s["used"]) for s in said] == [("warn", mode, "auto")]


@pytest.mark.parametrize("mode", ["auto", "onnx", "fast", "ort"])
def test_a_mode_the_cpu_backend_runs_says_nothing(tiny_models, mode, capfd):
    p = _norvaocr.Pipeline()
    capfd.readouterr()
    assert p.init(**tiny_models, mode=mode) is True
    assert '"level":"warn"' not in capfd.readouterr().err


def test_native_mode_on_the_cpu_backend_is_said_and_onnx_is_used(tiny_models, capfd):
    p = _norvaocr.Pipeline()
    capfd.readouterr()
    assert p.init(**tiny_models, backend="cpu", mode="native") is True
    assert p.mode() == "onnx"
    said = log_lines(capfd.readouterr().err, "init: this backend has no native engine mode; it runs its ONNX stages")
    assert [(s["level"], s["backend"], s["mode"], s["used"]) for s in said] == [("warn", "cpu", "native", "onnx")]


@pytest.mark.parametrize("device", ["cuda:7", "7", "GPU.0"])
def test_a_device_on_the_cpu_backend_is_said(tiny_models, device, capfd):
    p = _norvaocr.Pipeline()
    capfd.readouterr()
    assert p.init(**tiny_models, device=device) is True
    said = log_lines(capfd.readouterr().err, DEVICE_WARNING)
    assert [(s["level"], s["device"], s["provider"], s["used"]) for s in said] == [
        ("warn", device, "cpu", "the CPU")]


# CLS_ALL_BOXES is read once per process: each case runs in a fresh interpreter.
CLS_SCRIPT = """
import json, sys
import _norvaocr
models = json.loads(sys.argv[1])
for _ in range(2):
    assert _norvaocr.Pipeline().init(**models) is True
"""


@pytest.mark.parametrize("with_cls, said", [(False, 1), (True, 0)])
def test_cls_all_boxes_without_a_classifier_is_said_once(tiny_models, real_models, with_cls, said):
    models = dict(tiny_models, cls=real_models["cls"]) if with_cls else dict(tiny_models)
    env = dict(os.environ, CLS_ALL_BOXES="1")
    run = subprocess.run([sys.executable, "-c", CLS_SCRIPT, json.dumps(models)], env=env, capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    lines = log_lines(run.stderr, CLS_WARNING)
    assert [(s["level"], s["setting"]) for s in lines] == [("warn", "CLS_ALL_BOXES")] * said, run.stderr


REPLACED = "set_det_config: a value cannot be used as given; it uses `used` instead"
OUT_OF_RANGE = "set_det_config: a value is out of range; it uses `used` instead"


def test_set_det_config_says_each_value_it_clamps(capfd):
    capfd.readouterr()
    try:
        # 1e39 is a finite Python float: out of range like 2.0, although no float32 holds it.
        _norvaocr.set_det_config("bogus", 10000, 16, 1e39, 2.0, 0.0)
        err = capfd.readouterr().err
    finally:
        _norvaocr.set_det_config(*DET_DEFAULTS)
    said = [(s["msg"], s["level"], s["name"], s["value"], s["used"])
            for s in log_lines(err, REPLACED) + log_lines(err, OUT_OF_RANGE)]
    assert said == [
        (REPLACED, "warn", "limit_type", "bogus", "min"), (OUT_OF_RANGE, "warn", "limit_side_len", "10000", "4096"),
        (OUT_OF_RANGE, "warn", "max_side_limit", "16", "32"), (OUT_OF_RANGE, "warn", "thresh", "1e+39", "1"),
        (OUT_OF_RANGE, "warn", "box_thresh", "2", "1"), (OUT_OF_RANGE, "warn", "unclip_ratio", "0", "0.1")]
    assert "not a finite number" not in err
    _norvaocr.set_det_config(*DET_DEFAULTS)
    err = capfd.readouterr().err
    assert log_lines(err, REPLACED) + log_lines(err, OUT_OF_RANGE) == []


@pytest.fixture
def tiny_pipeline(tiny_models):
    p = _norvaocr.Pipeline()
    assert p.init(**tiny_models) is True
    return p


@pytest.mark.parametrize("body, reason", [
    ("[1,2]", "its top level is not a JSON object (it is array)"),
    ('{"routes": "table"}', '"routes" is a string; expected an object of modality to backend name'),
    ('{"backends": [1, 2]}', '"backends" is an array; expected an object of backend name to backend'),
    ('{"routes": {"table": 5}}', '"routes.table" is a number; expected a backend name or "default" (a string)'),
])
def test_routing_content_of_the_wrong_type_fails_load_structure(tiny_pipeline, monkeypatch, tmp_path, capfd, body,
                                                                  reason):
    routing = tmp_path / "routing.json"
    routing.write_text(body)
    monkeypatch.setenv("NORVA_ROUTING_CONFIG", str(routing))
    capfd.readouterr()
    assert tiny_pipeline.load_structure() is False
    errors = log_lines(capfd.readouterr().err, "routing file cannot be used; no structure backend is loaded")
    assert [(e["level"], e["config"]) for e in errors] == [("error", str(routing))]
    assert errors[0]["reason"].startswith(reason)


def test_a_misspelt_routing_key_is_said(tiny_pipeline, monkeypatch, tmp_path, capfd):
    routing = tmp_path / "routing.json"
    # The misspelt route names no backend: nothing uses it, so nothing about it fails the load.
    routing.write_text(json.dumps({"tabel": {"kind": "local", "engine": "slanext"},
                                   "routes": {"tabel": "x", "formula": "default"}}))
    monkeypatch.setenv("NORVA_ROUTING_CONFIG", str(routing))
    capfd.readouterr()
    assert tiny_pipeline.load_structure() is True  # nothing it can use is wrong
    assert tiny_pipeline.load_structure() is True
    err = capfd.readouterr().err
    said = log_lines(err, "routing file: a key it does not know is not used")
    assert [(s["level"], s["key"], s["config"]) for s in said] == [
        ("warn", "routes.tabel", str(routing)), ("warn", "tabel", str(routing))]
    assert "ROUTING_DANGLING_REF" not in err
    assert tiny_pipeline.run(np.full((64, 64, 3), 255, np.uint8)) == []
