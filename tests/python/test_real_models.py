"""The real page-orientation, line-classifier and table models on rendered pages, driven from
Python as a user drives them."""
import json
import os
import subprocess
import sys
from html.parser import HTMLParser

import cv2
import numpy as np
import pytest

import _norvaocr
from page_checks import squash

TABLE_VARS = ("NORVA_ROUTING_CONFIG", "FORMULA_BACKEND", "FORMULA_ONNX", "FORMULA_TOKENIZER",
              "TABLE_BACKEND", "TABLE_SLANEXT_ENCODER_ONNX", "TABLE_SLANEXT_DECODER_BIN",
              "TABLE_SLANEXT_DICT", "VLLM_TABLE_BASE_URL")


def page(test_models_dir, name):
    img = cv2.imread(str(test_models_dir / name), cv2.IMREAD_COLOR)
    assert img is not None, name
    return img


def text_models(backend, real_models, apple_models):
    """The default text models and line classifier on `backend`: ONNX files on "cpu", their
    exports in native mode on "apple"."""
    if backend == "cpu":
        return dict(real_models, backend="cpu")
    return dict(apple_models, backend="apple", mode="native")


@pytest.mark.parametrize("backend", ["cpu", "apple"])
@pytest.mark.parametrize("page_name", ["page_lines.png", "page_table.png"])
def test_detect_orientation_of_a_turned_page(real_models, apple_models, real_doc_ori, test_models_dir, page_name,
                                            backend):
    p = _norvaocr.Pipeline()
    assert p.init(**text_models(backend, real_models, apple_models), doc_ori=real_doc_ori)
    assert p.has_doc_ori()
    upright = page(test_models_dir, page_name)
    # The angle is how far the page was turned clockwise.
    turned = {0: upright,
              90: cv2.rotate(upright, cv2.ROTATE_90_CLOCKWISE),
              180: cv2.rotate(upright, cv2.ROTATE_180),
              270: cv2.rotate(upright, cv2.ROTATE_90_COUNTERCLOCKWISE)}
    assert {angle: p.detect_orientation(img) for angle, img in turned.items()} == {0: 0, 90: 90, 180: 180, 270: 270}


# The pipeline offers only tall boxes to the classifier unless CLS_ALL_BOXES is on; the switch
# is read once per process, so the run happens in a child.
CLASSIFY_ALL = """
import json, sys, cv2, _norvaocr
models, page = json.loads(sys.argv[1]), sys.argv[2]
p = _norvaocr.Pipeline()
assert p.init(**models)
print(json.dumps([i.text for i in p.run(cv2.imread(page))]))
"""


@pytest.mark.parametrize("backend", ["cpu", "apple"])
@pytest.mark.parametrize("with_classifier", [True, False])
def test_upside_down_line_is_turned_and_read(real_models, apple_models, test_models_dir, with_classifier, backend):
    models = text_models(backend, real_models, apple_models)
    if not with_classifier:
        del models["cls"]
    env = dict(os.environ, CLS_ALL_BOXES="1")
    out = subprocess.run([sys.executable, "-c", CLASSIFY_ALL, json.dumps(models),
                          str(test_models_dir / "page_upside_down.png")],
                         capture_output=True, text=True, env=env, check=True, timeout=120)
    texts = json.loads(out.stdout.strip().splitlines()[-1])
    assert len(texts) == 2, texts
    assert squash(texts[0]) == squash("This line reads normally")
    # Without the classifier the turned line is read upside down: garbage, not the text.
    assert (squash(texts[1]) == squash("This line is upside down")) == with_classifier, texts


class TableGrid(HTMLParser):
    """Rows of (cell text, column span, row span) from table HTML."""

    def __init__(self):
        super().__init__()
        self.rows, self.cell = [], None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "tr":
            self.rows.append([])
        elif tag == "td":
            self.cell = ["", int(a.get("colspan", 1)), int(a.get("rowspan", 1))]

    def handle_data(self, data):
        if self.cell is not None:
            self.cell[0] += data

    def handle_endtag(self, tag):
        if tag == "td" and self.cell is not None:
            self.rows[-1].append((" ".join(self.cell[0].split()), self.cell[1], self.cell[2]))
            self.cell = None


def test_table_page_comes_back_as_html(monkeypatch, real_models, real_table_encoder, test_models_dir):
    for name in TABLE_VARS:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("TABLE_SLANEXT_ENCODER_ONNX", real_table_encoder)
    p = _norvaocr.Pipeline()
    assert p.init(**real_models, layout=str(test_models_dir / "page_table_layout.onnx"))
    assert p.load_structure() is True
    assert p.has_table_backend()

    r = p.run_with_layout(page(test_models_dir, "page_table.png"), tables=True)
    assert not r.table_degraded, r.table_warning
    assert len(r.tables) == 1
    table = r.tables[0]
    assert table.content.startswith("<html><body><table>") and table.content.endswith("</table></body></html>")
    assert table.score > 0.9
    grid = TableGrid()
    grid.feed(table.content)
    truth = json.loads((test_models_dir / "page_table.json").read_text())
    want = [[(c["text"], c["colspan"], 1) for c in row] for row in truth["rows"]]
    assert grid.rows == want, table.content
    # The title above the table is an item of its own, outside the table.
    assert squash(r.items[0].text) == squash("Fruit order")
