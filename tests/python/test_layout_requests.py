"""Layout, batch, orientation and structure requests with the real PP-OCRv6 models and
synthetic layout and page-orientation models."""
import json
import re

import numpy as np
import pytest

import _norvaocr
from page_checks import DETECTION_FAILED, IMAGE_MESSAGE, NOT_INITIALIZED, assert_reads, squash

LAYOUT_REFUSED = ("layout is required for this request but the layout model is not loaded: pass a "
                  "layout model to init(layout=...), which reading_order, tables and formulas need too. "
                  "See capabilities() for what this Pipeline loaded.")
TABLES_REFUSED = "tables is required for this request but no table backend is configured"


@pytest.fixture(scope="module")
def with_layout(real_models, test_models_dir):
    p = _norvaocr.Pipeline()
    assert p.init(**real_models, layout=str(test_models_dir / "layout_sample_page.onnx"),
                  doc_ori=str(test_models_dir / "ori_180.onnx"))
    return p


def test_module_functions():
    names = [n for n in ("set_det_config", "profile_dump", "build_info") if hasattr(_norvaocr, n)]
    assert names == ["set_det_config", "profile_dump", "build_info"]
    info = _norvaocr.build_info()
    assert list(info) == ["ort_version", "providers", "backends"]
    assert re.match(r"\d+\.\d+", info["ort_version"])
    assert "CPUExecutionProvider" in info["providers"]
    assert "cpu" in info["backends"]
    dump = _norvaocr.profile_dump()
    assert dump.startswith('{"det":{"ms":') and " " not in dump
    # Profiling is off in this process: every stage reads zero, written with six decimals.
    assert re.fullmatch(r'\{("[a-z_]+":\{"ms":0\.000000,"count":0\},?)+\}', dump), dump
    assert dump.count('"count"') == 14
    with pytest.raises(TypeError):
        _norvaocr.set_det_config("max", 960, 4000, 0.3, 0.6)  # all six are required


DET_DEFAULTS = ("min", 64, 1280, 0.2, 0.45, 2.5)


def test_set_det_config_reaches_the_next_detector(real_models, sample_page):
    image, lines = sample_page
    try:
        # A threshold no probability reaches (1.5 is clamped to 1): the next detector finds
        # nothing.
        _norvaocr.set_det_config("max", 960, 4000, 1.5, 0.6, 1.5)
        p = _norvaocr.Pipeline()
        assert p.init(**real_models)
        assert p.run(image) == []
    finally:
        _norvaocr.set_det_config(*DET_DEFAULTS)
    assert p.init(**real_models)
    assert_reads(p.run(image), lines)


def test_set_det_config_clamps_and_refuses_like_the_det_variables(real_models, sample_page, capfd):
    image, lines = sample_page
    nan, inf = float("nan"), float("inf")
    try:
        # NaN and infinite numbers keep the current values, sides are clamped to 32..4096:
        # the page still reads as with the defaults. Each is said.
        _norvaocr.set_det_config("max", 2**31 - 1, 2**40, nan, inf, nan)
        err = capfd.readouterr().err
        refused = [json.loads(line) for line in err.splitlines() if "set_det_config" in line]
        assert {(r["level"], r["name"], r["value"]) for r in refused} == {
            ("warn", "limit_side_len", str(2**31 - 1)), ("warn", "max_side_limit", str(2**40)),
            ("warn", "thresh", "nan"), ("warn", "box_thresh", "inf"), ("warn", "unclip_ratio", "nan")}, err
        p = _norvaocr.Pipeline()
        assert p.init(**real_models)
        assert_reads(p.run(image), lines)
        _norvaocr.set_det_config("x", 960, 2000, 0.2, 0.45, 2.5)
        assert "limit_type needs at least two characters" in capfd.readouterr().err
        assert p.init(**real_models)
        assert_reads(p.run(image), lines)
    finally:
        _norvaocr.set_det_config(*DET_DEFAULTS)


def test_layout_result_with_reading_order(with_layout, sample_page):
    image, lines = sample_page
    r = with_layout.run_with_layout(image, reading_order=True)
    assert isinstance(r, _norvaocr.LayoutResult)
    assert_reads(r.items, lines)
    labels = [region.label for region in r.layout]
    assert labels == ["doc_title", "text", "text", "text", "SupplementaryRegion"]
    assert [region.id for region in r.layout] == [0, 1, 2, 3, 4]
    assert [i.layout_id for i in r.items] == [0, 1, 2, 3, 4]
    assert [i.id for i in r.items] == [0, 1, 2, 3, 4]
    assert sorted(r.reading_order) == [0, 1, 2, 3, 4]
    assert squash(r.items[r.reading_order[0]].text) == squash(lines[0])
    region = r.layout[1]
    assert region.box == [[50, 120], [400, 120], [400, 180], [50, 180]]
    assert region.parent_id == -1 and abs(region.score - 0.85) < 1e-6
    assert re.fullmatch(r"<LayoutRegion text 0\.850000>", repr(region)), repr(region)
    assert r.layout is not r.layout and r.items is not r.items
    assert r.tables == [] and r.formulas == []
    assert not (r.text_degraded or r.table_degraded or r.formula_degraded or r.layout_degraded)
    assert r.text_warning == r.table_warning == r.formula_warning == r.layout_warning == ""
    with pytest.raises(AttributeError):
        r.text_degraded = True
    with pytest.raises(AttributeError):
        r.layout_warning = "x"


def test_layout_without_reading_order_is_still_assigned(with_layout, sample_page):
    image, _ = sample_page
    r = with_layout.run_with_layout(image)
    assert r.reading_order == []
    assert r.layout[-1].label == "SupplementaryRegion"
    assert r.items[-1].layout_id == len(r.layout) - 1
    only = with_layout.run_with_layout(image, text=False)
    assert only.items == [] and only.reading_order == []
    assert [region.id for region in only.layout] == [0, 1, 2, 3]


def test_layout_model_that_does_not_fit_fails_init(real_models, test_models_dir, sample_page, capfd):
    image, lines = sample_page
    p = _norvaocr.Pipeline()
    capfd.readouterr()
    bad = str(test_models_dir / "layout_input_x.onnx")
    assert p.init(**real_models, layout=bad) is False
    err = capfd.readouterr().err
    refused = [json.loads(line) for line in err.splitlines() if "does not fit the layout model contract" in line]
    assert [(r["level"], r["mismatch"].startswith("input 'x'")) for r in refused] == [("error", True)], err
    failed = [json.loads(line) for line in err.splitlines() if "init failed: a model the caller named" in line]
    assert [(f["stage"], f["model"]) for f in failed] == [("layout", bad)], err
    assert not p.has_layout()
    assert p.capabilities()["layout"] is False
    # Left without an engine, whatever the request asks for.
    with pytest.raises(RuntimeError, match=re.escape(NOT_INITIALIZED)):
        p.run_with_layout(image)
    with pytest.raises(RuntimeError, match=re.escape(NOT_INITIALIZED)):
        p.run(image)
    assert p.init(**real_models) is True
    assert_reads(p.run(image), lines)


def test_failed_layout_run_is_reported_on_the_layout_fields(real_models, test_models_dir, sample_page):
    image, lines = sample_page
    p = _norvaocr.Pipeline()
    assert p.init(**real_models, layout=str(test_models_dir / "layout_run_fails.onnx"))
    assert p.has_layout()
    r = p.run_with_layout(image, reading_order=True)
    assert r.layout == [] and r.reading_order == []
    assert r.layout_degraded is True
    assert r.layout_warning.startswith("layout stage degraded: the layout model run failed ("), r.layout_warning
    assert r.text_degraded is False and r.text_warning == ""
    assert_reads(r.items, lines)


def test_gate_refusals_are_value_errors(loaded, with_layout, sample_page):
    image, _ = sample_page
    with pytest.raises(ValueError, match=re.escape(LAYOUT_REFUSED)):
        loaded.run_with_layout(image)
    with pytest.raises(ValueError, match=re.escape(TABLES_REFUSED)):
        with_layout.run_with_layout(image, tables=True)
    with pytest.raises(ValueError, match=re.escape("text=0 cannot be combined with reading_order=1")):
        with_layout.run_with_layout(image, reading_order=True, text=False)
    with pytest.raises(TypeError):
        with_layout.run_with_layout(image, layout=2)
    # A pipeline without an engine says so, as run does, before the gate blames a model the
    # request needs; the image is still checked first.
    empty = _norvaocr.Pipeline()
    for flags in ({}, {"layout": False}, {"tables": True}, {"reading_order": True, "text": False}):
        with pytest.raises(RuntimeError, match=re.escape(NOT_INITIALIZED)):
            empty.run_with_layout(image, **flags)
    with pytest.raises(ValueError, match=re.escape(IMAGE_MESSAGE)):
        empty.run_with_layout(np.zeros((4, 4, 4), np.uint8))


def test_run_batch(loaded, sample_page):
    image, lines = sample_page
    blank = np.full((60, 80, 3), 255, np.uint8)
    out = loaded.run_batch([image, blank, image[:, :500].copy()])
    assert len(out) == 3
    assert_reads(out[0], lines)
    assert out[1] == []
    assert [squash(i.text) for i in out[2]] == [squash(i.text) for i in loaded.run(image[:, :500].copy())]
    assert loaded.run_batch([]) == []
    # Empty pages come back empty; the others read normally.
    out = loaded.run_batch([image, np.zeros((0, 5, 3), np.uint8), np.zeros((5, 0, 3), np.uint8)])
    assert len(out) == 3 and out[1] == [] and out[2] == []
    assert_reads(out[0], lines)
    with pytest.raises(ValueError, match=re.escape(IMAGE_MESSAGE)):
        loaded.run_batch([image, np.zeros((4, 4), np.uint8)])
    with pytest.raises(RuntimeError, match=re.escape(NOT_INITIALIZED)):
        _norvaocr.Pipeline().run_batch([image])


def test_failed_detection_is_a_degraded_page_not_a_blank_one(real_models, test_models_dir, sample_page,
                                                            capfd):
    """A detector whose model output is no usable map reads nothing: the page says so."""
    p = _norvaocr.Pipeline()
    assert p.init(**{**real_models, "det": str(test_models_dir / "det_empty.onnx")})
    image, _ = sample_page
    r = p.run_with_layout(image, layout=False)
    assert r.items == []
    assert r.text_degraded
    assert r.text_warning == DETECTION_FAILED
    assert "detection: the engine returned an unusable output shape" in capfd.readouterr().err
    # run and run_batch carry no flags: an unread page raises instead of passing for a blank one.
    with pytest.raises(RuntimeError, match="^" + re.escape(DETECTION_FAILED) + "$"):
        p.run(image)
    with pytest.raises(RuntimeError, match="^" + re.escape("page 0: " + DETECTION_FAILED) + "$"):
        p.run_batch([image, image])


def test_a_page_without_text_is_an_empty_list(loaded):
    blank = np.full((200, 300, 3), 255, np.uint8)
    assert loaded.run(blank) == []
    assert loaded.run_batch([blank, blank]) == [[], []]


def test_orientation_warmup_and_structure(loaded, with_layout, sample_page):
    image, _ = sample_page
    assert with_layout.detect_orientation(image) == 180
    assert with_layout.has_doc_ori() and not loaded.has_doc_ori()
    assert loaded.detect_orientation(image) == 0
    assert loaded.warmup() is None
    empty = _norvaocr.Pipeline()
    for call in (empty.load_structure, empty.warmup, lambda: empty.detect_orientation(image)):
        with pytest.raises(RuntimeError, match=re.escape(NOT_INITIALIZED)):
            call()
    assert _norvaocr.Pipeline.load_structure.__doc__.endswith(
        "Returns False when an explicitly configured local backend failed.")
