"""A warning about a setting says what is used, by every reader of the setting and for any
value: ORT_NUM_THREADS under the shared pool, where the text stages do not take it, and values
too long for a log line."""
import os
import subprocess
import sys

import _norvaocr
from page_checks import json_lines

DET_DEFAULTS = ("min", 64, 1280, 0.2, 0.45, 2.5)
UNUSABLE = "a setting has a value the engine cannot use as given; it uses `used` instead"
NOT_TAKEN = "ORT_NUM_THREADS does not set the text stages' threads under ORT_SHARED_POOL=1"

INIT = """
import sys, _norvaocr
p = _norvaocr.Pipeline()
sys.exit(0 if p.init(det=sys.argv[1], rec=sys.argv[2], dict=sys.argv[3]) else 3)
"""




def init_in_child(tiny_models, **settings):
    env = dict(os.environ, **settings)
    env.pop("LOG_FORMAT", None)
    proc = subprocess.run([sys.executable, "-c", INIT, tiny_models["det"], tiny_models["rec"], tiny_models["dict"]],
                          env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return [e for e in json_lines(proc.stderr) if e.get("setting") == "ORT_NUM_THREADS"]


def test_a_count_the_shared_pool_leaves_aside_is_said(tiny_models):
    """Under ORT_SHARED_POOL=1 the text stages run on the pool: 100000 is said for them, and an
    unusable value names the pool as what they use."""
    said = init_in_child(tiny_models, ORT_SHARED_POOL="1", ORT_GLOBAL_THREADS="2", ORT_NUM_THREADS="100000")
    assert [(s["msg"].startswith(NOT_TAKEN), s["value"], s["used"]) for s in said] == [(True, "100000", 2)], said

    said = init_in_child(tiny_models, ORT_SHARED_POOL="1", ORT_GLOBAL_THREADS="2", ORT_NUM_THREADS="abc")
    assert [(s["msg"], s["value"]) for s in said] == [(UNUSABLE, "abc")], said
    assert said[0]["used"].startswith("each session's default: the shared pool of 2 (text stages), "), said


def test_an_unusable_count_names_every_sessions_default(tiny_models):
    said = init_in_child(tiny_models, ORT_NUM_THREADS="abc")
    assert [(s["msg"], s["value"]) for s in said] == [(UNUSABLE, "abc")], said
    used = said[0]["used"]
    assert "(text stages, formulas)" in used and "(layout)" in used and "(table encoder" in used, used


def test_a_huge_value_keeps_the_warning_whole(capfd):
    """A 100 kB argument is shown by its head and length, so `used` still fits on the line."""
    value = "q" * 100000
    capfd.readouterr()
    try:
        _norvaocr.set_det_config(value, 64, 1280, 0.2, 0.45, 2.5)
        said = [e for e in json_lines(capfd.readouterr().err) if e.get("name") == "limit_type"]
    finally:
        _norvaocr.set_det_config(*DET_DEFAULTS)
    assert [(s["used"], s["value"].endswith("... (100000 bytes)"), "truncated" in s) for s in said] == [
        ("min", True, False)], said
