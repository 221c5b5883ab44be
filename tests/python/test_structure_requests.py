"""Table and formula recognizers loaded from the routing environment, driven from Python with
the real text models and synthetic layout, formula and table models."""
import json
from pathlib import Path

import numpy as np
import pytest

import _norvaocr

ROUTING_VARS = ("NORVA_ROUTING_CONFIG", "FORMULA_BACKEND", "FORMULA_ONNX", "FORMULA_TOKENIZER",
                "TABLE_BACKEND", "TABLE_SLANEXT_ENCODER_ONNX", "TABLE_SLANEXT_DECODER_BIN",
                "TABLE_SLANEXT_DICT", "VLLM_TABLE_BASE_URL")
# Token 384 reads "A": what the formula model answers for a square region.
VOCAB = {"model": {"type": "BPE", "vocab": {"Z": 0, "Y": 1, "a": 5, "b": 7, "A": 384, "B": 192, "C": 96},
                   "merges": []},
         "added_tokens": [{"id": 2, "content": "</s>", "special": True}]}


@pytest.fixture
def routing(monkeypatch, tmp_path, test_models_dir):
    for name in ROUTING_VARS:
        monkeypatch.delenv(name, raising=False)
    tokenizer = tmp_path / "tokenizer.json"
    tokenizer.write_text(json.dumps(VOCAB))
    monkeypatch.setenv("FORMULA_ONNX", str(test_models_dir / "formula_model_dir"))
    monkeypatch.setenv("FORMULA_TOKENIZER", str(tokenizer))
    monkeypatch.setenv("TABLE_SLANEXT_ENCODER_ONNX", str(test_models_dir / "table_encoder_fixed.onnx"))
    monkeypatch.setenv("TABLE_SLANEXT_DECODER_BIN", str(test_models_dir / "table_decoder_random.bin"))
    return monkeypatch, tokenizer


@pytest.fixture
def pipeline(real_models, test_models_dir):
    # The layout stand-in reports two display formulas: a square one at (100, 100)-(200, 200)
    # and a tall one at (300, 100)-(350, 200).
    p = _norvaocr.Pipeline()
    assert p.init(**real_models, layout=str(test_models_dir / "formula_layout_two.onnx"))
    return p


def test_formula_regions_come_back_as_latex(routing, pipeline):
    page = np.full((400, 600, 3), 255, np.uint8)
    with pytest.raises(ValueError, match="formulas is required for this request but"):
        pipeline.run_with_layout(page, formulas=True)
    assert pipeline.load_structure() is True
    assert pipeline.has_formula_backend() and pipeline.has_table_backend()
    assert pipeline.capabilities() == {"autorotate": False, "formulas": True, "layout": True, "tables": True}

    r = pipeline.run_with_layout(page, formulas=True, tables=True)
    assert [f.content for f in r.formulas] == ["A", ""]
    first = r.formulas[0]
    assert isinstance(first, _norvaocr.StructuredRegion)
    assert first.layout_id == 0 and r.formulas[1].layout_id == 1
    assert first.box == [[100, 100], [200, 100], [200, 200], [100, 200]]  # the region, not the crop
    assert 0.0 < first.score <= 1.0
    assert r.formula_degraded
    assert r.formula_warning.startswith("formula stage degraded: 1 of 2 region(s) produced no LaTeX")
    assert r.tables == [] and not r.table_degraded  # no table regions on this page
    # Without the flag nothing is recognized.
    assert pipeline.run_with_layout(page).formulas == []


def test_formula_model_with_an_empty_output_dimension(routing, pipeline, test_models_dir):
    # Ids of shape [N, 5, 0]: five per row on paper, none in the buffer. Read anyway, they
    # killed the process; now both regions are lost and said so.
    monkeypatch, _ = routing
    monkeypatch.setenv("FORMULA_ONNX", str(test_models_dir / "formula_empty_dim_dir"))
    assert pipeline.load_structure() is True
    r = pipeline.run_with_layout(np.full((400, 600, 3), 255, np.uint8), formulas=True)
    assert [f.content for f in r.formulas] == ["", ""]
    assert r.formula_warning.startswith("formula stage degraded: 2 of 2 region(s) produced no LaTeX")


def test_failed_formula_load_skips_the_table_backend(routing, pipeline):
    monkeypatch, tokenizer = routing
    tokenizer.write_text('{"model": {}}')
    assert pipeline.load_structure() is False
    assert not (pipeline.has_formula_backend() or pipeline.has_table_backend())


def test_an_unreadable_table_dictionary_fails_the_load(routing, pipeline, tmp_path, capfd):
    # The built-in dictionary numbers another decoder's classes: standing in for a named one,
    # it garbled every table. Now the load fails and names the file.
    monkeypatch, _ = routing
    missing = tmp_path / "no_such_dict.txt"
    monkeypatch.setenv("TABLE_SLANEXT_DICT", str(missing))
    capfd.readouterr()
    assert pipeline.load_structure() is False
    assert not pipeline.has_table_backend()
    err = capfd.readouterr().err
    failed = [json.loads(line) for line in err.splitlines() if "structure dictionary load failed" in line]
    assert [(f["level"], f["dictionary"]) for f in failed] == [("error", str(missing))], err


@pytest.fixture(scope="module")
def text_only(tiny_models):
    p = _norvaocr.Pipeline()
    assert p.init(**tiny_models)
    return p


def _named_paths(tmp_path, test_models_dir):
    """Settings per case: a path the caller set that is missing or does not load."""
    missing = str(tmp_path / "typo" / "model")
    notes = tmp_path / "notes.onnx"
    notes.write_text("not a model\n")
    tokenizer = tmp_path / "tokenizer.json"
    tokenizer.write_text(json.dumps(VOCAB))
    routing = tmp_path / "routing.json"
    routing.write_text(json.dumps({"backends": {"f": {"kind": "local", "engine": "ppformulanet_s",
                                                      "model_path": missing}},
                                   "routes": {"formula": "f"}}))
    return {
        "formula model missing": ({"FORMULA_ONNX": missing}, missing),
        "formula tokenizer missing": ({"FORMULA_ONNX": str(test_models_dir / "formula_model_dir"),
                                       "FORMULA_TOKENIZER": missing + ".json"}, missing + ".json"),
        "formula model not a model": ({"FORMULA_ONNX": str(notes), "FORMULA_TOKENIZER": str(tokenizer)}, None),
        "routed formula model missing": ({"NORVA_ROUTING_CONFIG": str(routing)}, missing),
        "table encoder missing": ({"TABLE_SLANEXT_ENCODER_ONNX": missing + ".onnx"}, missing + ".onnx"),
        "table encoder not a model": ({"TABLE_SLANEXT_ENCODER_ONNX": str(notes)}, str(notes)),
    }


@pytest.mark.parametrize("case", ["formula model missing", "formula tokenizer missing", "formula model not a model",
                                  "routed formula model missing", "table encoder missing",
                                  "table encoder not a model"])
def test_structure_path_that_was_set_and_does_not_load_fails(case, monkeypatch, tmp_path, test_models_dir,
                                                             text_only, capfd):
    for name in ROUTING_VARS:
        monkeypatch.delenv(name, raising=False)
    settings, named = _named_paths(tmp_path, test_models_dir)[case]
    for name, value in settings.items():
        monkeypatch.setenv(name, value)
    capfd.readouterr()
    assert text_only.load_structure() is False
    out = capfd.readouterr()
    if named is not None:
        assert named in out.err, out
    assert not (text_only.has_formula_backend() or text_only.has_table_backend())


def test_structure_with_nothing_configured_takes_only_the_installed_table_model(monkeypatch, text_only, capfd):
    for name in ROUTING_VARS:
        monkeypatch.delenv(name, raising=False)
    installed = Path(_norvaocr.__file__).resolve().parent / "_norvaocr.models" / "table" / "slanet_plus_encoder.onnx"
    assert installed.is_file(), "the module was installed without its table model"
    capfd.readouterr()
    assert text_only.load_structure() is True
    assert str(installed) in capfd.readouterr().err
    # A formula backend named without a path only says where a bundle would be.
    monkeypatch.setenv("FORMULA_BACKEND", "ppformulanet_s")
    assert text_only.load_structure() is True
    assert text_only.has_table_backend() and not text_only.has_formula_backend()
    assert text_only.capabilities() == {"autorotate": False, "formulas": False, "layout": False, "tables": True}
