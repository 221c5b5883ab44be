"""Real tables through run_with_layout(tables=True): every text line lands in one cell, rows
are not doubled and no row past the table's end reads a garbled copy of the last one.

The pages are crops of two manuals' pages rendered at 150 dpi (the R introduction's
distributions table and gnuplot's math function table), in grey; a layout stand-in reports
the table region the real layout model finds on those pages."""
import re
import sys
from html.parser import HTMLParser
from pathlib import Path

import pytest

DATA = Path(__file__).with_name("data")
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "models"))

DISTRIBUTIONS = ["Distribution", "beta", "binomial", "Cauchy", "chi-squared", "exponential", "F", "gamma",
                 "geometric", "hypergeometric", "log-normal", "logistic", "negative binomial", "normal",
                 "Poisson", "signed rank", "Student's t", "uniform", "Weibull", "Wilcoxon"]
FUNCTIONS = ("asinh atan atan2 atanh EllipticK EllipticE EllipticPi besj0 besj1 besjn besy0 besy1 besyn besi0 "
             "besi1 besin ceil cos cosh erf erfc exp expint floor gamma ibeta inverf igamma imag invnorm int "
             "lambertw lgamma log log10 norm rand real sgn sin sinh sqrt tan tanh voigt").split()


class Rows(HTMLParser):
    def __init__(self):
        super().__init__()
        self.rows, self.cell = [], None

    def handle_starttag(self, tag, attrs):
        if tag == "tr":
            self.rows.append([])
        elif tag == "td":
            self.cell = ""

    def handle_endtag(self, tag):
        if tag == "td":
            self.rows[-1].append(self.cell.strip())
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data


def table_rows(real_models, real_table_encoder, tmp_path, monkeypatch, page, region):
    import cv2
    import _norvaocr
    from onnx_util import save_fixed_layout

    monkeypatch.setenv("TABLE_SLANEXT_ENCODER_ONNX", real_table_encoder)
    layout = tmp_path / "layout.onnx"
    save_fixed_layout(str(layout), "table_region", [[21, 0.95, *region, 0]])  # 21: table
    p = _norvaocr.Pipeline()
    assert p.init(real_models["det"], real_models["rec"], real_models["dict"], layout=str(layout))
    assert p.load_structure()
    img = cv2.cvtColor(cv2.imread(str(DATA / page), cv2.IMREAD_GRAYSCALE), cv2.COLOR_GRAY2BGR)
    result = p.run_with_layout(img, tables=True)
    assert len(result.tables) == 1
    parser = Rows()
    parser.feed(result.tables[0].content)
    return parser.rows


def test_distributions_table_reads_row_for_row(real_models, real_table_encoder, tmp_path, monkeypatch):
    rows = table_rows(real_models, real_table_encoder, tmp_path, monkeypatch,
                      "r_intro_distributions_table.png", (24, 24, 673, 578))
    # Exactly the table's rows: the structure model's extra row after "Wilcoxon" once came out
    # as a garbled re-read of it.
    assert [r[0] for r in rows] == DISTRIBUTIONS
    assert rows[-1][1:] == ["wilcox", "m,n"]
    assert all(len(r) == 3 and all(r) for r in rows)


def test_function_names_land_in_one_cell_each(real_models, real_table_encoder, tmp_path, monkeypatch):
    rows = table_rows(real_models, real_table_encoder, tmp_path, monkeypatch,
                      "gnuplot_functions_table.png", (24, 24, 920, 1226))
    names = [re.sub(r"\(.*", "", r[0]) for r in rows if r and "(" in r[0]]
    # One name per first cell, each once, in the page's order: no cell reads two rows' names.
    assert names == FUNCTIONS
    assert all(len(re.findall(r"\w\(", r[0])) <= 1 for r in rows if r)
