"""run_with_layout's order= setting: the shipped reading-order model by default, the rules on
request, and the rules with a warning when the model cannot be used (missing, unreadable, of
the wrong shape)."""
import json
import os
import subprocess
import sys

import cv2
import pytest

import _norvaocr
from conftest import DEPS, ROOT

PAGE = ROOT / "examples" / "manual_table.png"  # page 36 of the R introduction, 150 dpi
SHIPPED = ROOT / "models" / "reading_order.onnx"


@pytest.fixture(scope="module")
def pipeline(real_models, real_layout):
    p = _norvaocr.Pipeline()
    assert p.init(**real_models, layout=real_layout)
    return p


@pytest.fixture(scope="module")
def page():
    return cv2.imread(str(PAGE))


def test_shipped_model_is_installed_and_small():
    installed = os.path.join(os.path.dirname(_norvaocr.__file__), "_norvaocr.models", "reading_order.onnx")
    assert os.path.isfile(installed)
    assert os.path.getsize(installed) < 5 << 20
    assert open(installed, "rb").read() == SHIPPED.read_bytes()


def test_both_orders_cover_every_line_and_the_default_is_learned(pipeline, page):
    learned = pipeline.run_with_layout(page, reading_order=True)
    asked = pipeline.run_with_layout(page, reading_order=True, order="learned")
    rules = pipeline.run_with_layout(page, reading_order=True, order="rules")
    for r in (learned, rules):
        assert sorted(r.reading_order) == list(range(len(r.items))) and r.items
        assert r.layout_warning == ""
    assert learned.reading_order == asked.reading_order
    # Without reading_order the setting changes nothing.
    assert pipeline.run_with_layout(page, order="rules").reading_order == []


@pytest.mark.parametrize("value, error, message", [
    ("rule", ValueError, "Pipeline.run_with_layout(): order must be 'learned' or 'rules', not 'rule'"),
    (1, TypeError, "Pipeline.run_with_layout(): order must be a str, not int"),
])
def test_an_unknown_order_is_refused(pipeline, page, value, error, message):
    with pytest.raises(error) as caught:
        pipeline.run_with_layout(page, reading_order=True, order=value)
    assert str(caught.value) == message


SCRIPT = """
import json, sys, cv2, _norvaocr
p = _norvaocr.Pipeline()
assert p.init(**json.loads(sys.argv[1]))
page = cv2.imread(sys.argv[2])
out = []
for order in ("learned", "rules"):
    r = p.run_with_layout(page, reading_order=True, order=order)
    out.append({"order": r.reading_order, "warning": r.layout_warning, "degraded": r.layout_degraded})
print(json.dumps(out))
"""


def run_with_model(models, path):
    env = dict(os.environ, NORVA_READING_ORDER_MODEL=str(path))
    done = subprocess.run([sys.executable, "-c", SCRIPT, json.dumps(models), str(PAGE)], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout), done.stderr


@pytest.mark.parametrize("make, reason", [
    (lambda tmp, models: tmp / "absent.onnx", "is missing"),
    (lambda tmp, models: (tmp / "bad.onnx").write_bytes(b"\x08\x07garbage") and tmp / "bad.onnx",
     "could not be read"),
    (lambda tmp, models: models / "order_narrow_rows.onnx", "does not fit: its input is [-1, 10], not [N, 46]"),
])
def test_a_model_that_cannot_be_used_leaves_the_rules_and_says_why(real_models, real_layout, test_models_dir,
                                                                   tmp_path, make, reason):
    path = make(tmp_path, test_models_dir)
    (learned, rules), stderr = run_with_model(dict(real_models, layout=real_layout), path)
    assert learned["order"] == rules["order"]
    assert reason in learned["warning"] and learned["warning"].endswith("; the rule-based order was used")
    assert str(path) in learned["warning"]
    # Regions were found all the same: the layout is not degraded, and the rules need no model.
    assert not learned["degraded"]
    assert rules["warning"] == ""
    # Said once on standard error, not once a page.
    assert stderr.count("reading order: model not used") == 1
