"""Ruled tables through run_with_layout(tables=True): the cells come from the table's rules, and
the ruled-table models' failures leave a warning and the structure model's path.

The page is a crop of a manual's page rendered at 150 dpi (ReportLab's user guide, page 61: the
radio-button parameters, a full grid under a title row across its three columns), in grey; a
layout stand-in reports the table region."""
import sys
from html.parser import HTMLParser
from pathlib import Path

import pytest

DATA = Path(__file__).with_name("data")
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "models"))
PAGE = "reportlab_radio_parameters_table.png"


class Rows(HTMLParser):
    """Rows of cells as (text, colspan)."""

    def __init__(self):
        super().__init__()
        self.rows, self.cell, self.span = [], None, 1

    def handle_starttag(self, tag, attrs):
        if tag == "tr":
            self.rows.append([])
        elif tag == "td":
            self.cell, self.span = "", int(dict(attrs).get("colspan", 1))

    def handle_endtag(self, tag):
        if tag == "td":
            self.rows[-1].append((self.cell.strip(), self.span))
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data


def read_page(real_models, real_table_encoder, tmp_path, monkeypatch, **env):
    import cv2
    import _norvaocr
    from onnx_util import save_fixed_layout

    monkeypatch.setenv("TABLE_SLANEXT_ENCODER_ONNX", real_table_encoder)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    img = cv2.cvtColor(cv2.imread(str(DATA / PAGE), cv2.IMREAD_GRAYSCALE), cv2.COLOR_GRAY2BGR)
    layout = tmp_path / "layout.onnx"
    h, w = img.shape[:2]
    save_fixed_layout(str(layout), "table_region", [[21, 0.95, 2, 2, w - 3, h - 3, 0]])  # 21: table
    p = _norvaocr.Pipeline()
    assert p.init(real_models["det"], real_models["rec"], real_models["dict"], layout=str(layout))
    assert p.load_structure()
    return p.run_with_layout(img, tables=True)


def rows_of(result):
    assert len(result.tables) == 1
    parser = Rows()
    parser.feed(result.tables[0].content)
    return parser.rows


def test_a_ruled_grid_is_read_from_its_rules(real_models, real_table_encoder, tmp_path, monkeypatch):
    result = read_page(real_models, real_table_encoder, tmp_path, monkeypatch)
    assert result.table_warning == ""
    rows = rows_of(result)
    # The title row is one cell over the three columns, not three shifted ones.
    assert rows[0] == [("canvas.acroform.radio parameters", 3)]
    assert [c for c, _ in rows[1]] == ["Parameter", "Meaning", "Default"]
    keys = [r[0][0].lower() for r in rows[2:]]
    assert keys == ["name", "value", "x", "y", "size", "selected", "buttonstyle", "shape", "fillcolor", "textcolor",
                    "borderwidth", "bordercolor", "borderstyle", "tooltip", "annotationflags", "fieldflags",
                    "forceborder", "relative", "dashlen"]
    assert all(len(r) == 3 for r in rows[1:])
    by_key = {r[0][0]: [c for c, _ in r] for r in rows[2:]}
    assert by_key["size"][1:] == ["The outline dimensions size x size", "20"]
    assert by_key["borderWidth"][1:] == ["as it says", "1"]


@pytest.mark.parametrize("env, said", [
    ({"TABLE_RULE_MASK_ONNX": "/nonexistent/rules.onnx"}, "rule model /nonexistent/rules.onnx not used"),
    ({"TABLE_RULED_CLASSIFIER_ONNX": "@RULES@"}, "classifier"),  # a model of the wrong kind
])
def test_a_ruled_model_that_cannot_load_is_said_and_the_table_still_read(
        real_models, real_table_encoder, tmp_path, monkeypatch, env, said):
    rules = str(Path(real_table_encoder).with_name("cycle_center_net_v2.onnx"))
    env = {k: v.replace("@RULES@", rules) for k, v in env.items()}
    result = read_page(real_models, real_table_encoder, tmp_path, monkeypatch, **env)
    assert said in result.table_warning
    assert "structure model alone" in result.table_warning
    assert len(rows_of(result)) > 10  # the structure model's reading


def test_the_structure_model_path_stays_available(real_models, real_table_encoder, tmp_path, monkeypatch):
    ruled = read_page(real_models, real_table_encoder, tmp_path, monkeypatch).tables[0]
    result = read_page(real_models, real_table_encoder, tmp_path, monkeypatch, TABLE_RULED="0")
    assert result.table_warning == ""
    rows = rows_of(result)
    assert [c for c, _ in rows[1]] == ["Parameter", "Meaning", "Default"]
    # A ruled table's score is the share of its lines inside a cell (all but the one running
    # past the border here); the structure model's is the mean confidence of its steps.
    assert 0.95 < ruled.score < 1.0
    assert 0.5 < result.tables[0].score and result.tables[0].score != ruled.score
