"""Real tables through run_with_layout(tables=True): every text line lands in one cell, rows
are not doubled and no row past the table's end reads a garbled copy of the last one.

The pages are crops of manuals' pages rendered at 150 dpi (the distributions tables of the R
introduction and of "Writing R Extensions", and two of gnuplot's function tables), in grey; a
layout stand-in reports the table region the real layout model finds on those pages."""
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
R_EXTS = [("beta", "beta"), ("non-central beta", "nbeta"), ("binomial", "binom"), ("Cauchy", "cauchy"),
          ("chi-squared", "chisq"), ("non-central chi-squared", "nchisq"), ("exponential", "exp"), ("F", "f"),
          ("non-central F", "nf"), ("gamma", "gamma"), ("geometric", "geom"), ("hypergeometric", "hyper"),
          ("logistic", "logis"), ("lognormal", "lnorm"), ("negative binomial", "nbinom"), ("normal", "norm"),
          ("Poisson", "pois"), ("Student's t", "t"), ("non-central t", "nt"), ("Studentized range", "tukey (*)"),
          ("uniform", "unif"), ("Weibull", "weibull"), ("Wilcoxon rank sum", "wilcox"),
          ("Wilcoxon signed rank", "signrank")]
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


def test_rows_the_model_placed_half_a_row_off_read_right(real_models, real_table_encoder, tmp_path, monkeypatch):
    rows = table_rows(real_models, real_table_encoder, tmp_path, monkeypatch,
                      "r_exts_distributions_table.png", (24, 24, 744, 685))
    # The blank margin above the table moves every structure row down by about half a row; the
    # first and second columns once slipped apart by a row from "chi-squared" on.
    assert [tuple(r[:2]) for r in rows] == R_EXTS
    assert all(len(r) == 3 and all(r) for r in rows)


def test_header_run_together_by_the_model_keeps_every_heading(real_models, real_table_encoder, tmp_path,
                                                              monkeypatch):
    rows = table_rows(real_models, real_table_encoder, tmp_path, monkeypatch,
                      "gnuplot_functions_header_table.png", (24, 24, 946, 247))
    # The model reads the header as one cell spanning the table, narrower than it: "Function"
    # was in no cell and lost, the other two headings ran together.
    assert rows[0][:3] == ["Function", "Arguments", "Returns"]
    assert [r[:3] for r in rows[1:]] == [
        ["abs(x)", "any", "absolute value of x, |x|; same type"],
        ["abs(x)", "complex", "length of x, √real(x)2 + imag(x)2"],
        ["acos(x)", "any", "cos−1 x (inverse cosine)"],
        ["acosh(x)", "any", "cosh−1 x (inverse hyperbolic cosine)"],
        ["airy(x)", "any", "Airy function Ai(x)"],
        ["arg(x)", "complex", "the phase of x"],
        ["asin(x)", "any", "sin−1 x (inverse sin)"]]
    # On this crop the model also puts a fourth column over the ends of the long lines: its
    # cells stay empty rather than read a garbled copy of those ends ("e cosine)").
    assert all(r[3:] in ([], [""]) for r in rows)
