"""The layout model scripts/convert_layout_model.py makes from the ten-label detector: its
interface, its regions on a real manual page through the engine, and the models it refuses."""
import os
import subprocess
import sys

import cv2
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import _norvaocr
from conftest import DEPS, ROOT
from page_checks import squash

TOOL = ROOT / "scripts" / "convert_layout_model.py"
PAGE = ROOT / "examples" / "manual_table.png"  # page 36 of the R introduction, 150 dpi
DETECTOR_LABELS = ["text", "title", "figure", "figure_caption", "table", "table_caption",
                   "header", "footer", "reference", "equation"]
# The engine label each detector label becomes.
ENGINE_LABEL = {"text": "text", "title": "paragraph_title", "figure": "image",
                "figure_caption": "figure_title", "table": "table", "table_caption": "figure_title",
                "header": "header", "footer": "footer", "reference": "reference",
                "equation": "display_formula"}
STRIDES = (8, 16, 32, 64)


def engine_label_id(name):
    """The id of an engine layout label (the order the layout stage numbers them in)."""
    names = ["abstract", "algorithm", "aside_text", "chart", "content", "display_formula",
             "doc_title", "figure_title", "footer", "footer_image", "footnote", "formula_number",
             "header", "header_image", "image", "inline_formula", "number", "paragraph_title",
             "reference", "reference_content", "seal", "table", "text", "vertical_text",
             "vision_footnote"]
    return names.index(name)


def convert(src, out):
    return subprocess.run([sys.executable, str(TOOL), str(src), str(out)], capture_output=True,
                          text=True, timeout=300)


def stage_feeds(page):
    """The inputs the layout stage gives the model: the page stretched to 800 x 800, planes B, G,
    R of byte / 255, and the scale factors of the page's rows and columns."""
    planes = cv2.resize(page, (800, 800), interpolation=cv2.INTER_LINEAR)
    planes = np.ascontiguousarray((planes.astype(np.float32) / 255.0).transpose(2, 0, 1)[None])
    rows, cols = page.shape[:2]
    return {"image": planes, "im_shape": np.array([[800, 800]], np.float32),
            "scale_factor": np.array([[800 / rows, 800 / cols]], np.float32)}


# Run in a process of its own: the runtime's own Python package must not load a second ONNX
# Runtime library into the process that holds the module.
RUN_MODEL = """
import sys, numpy as np, onnxruntime as ort
feeds = dict(np.load(sys.argv[2]))
s = ort.InferenceSession(sys.argv[1], providers=["CPUExecutionProvider"])
np.save(sys.argv[3], s.run(None, feeds)[0])
"""


def run_model(path, feeds, tmp_path):
    np.savez(tmp_path / "feeds.npz", **feeds)
    r = subprocess.run([sys.executable, "-c", RUN_MODEL, str(path), str(tmp_path / "feeds.npz"),
                        str(tmp_path / "rows.npy")], capture_output=True, text=True, timeout=300,
                       env={**os.environ, "ORT_DISABLE_TELEMETRY": "1"})
    assert r.returncode == 0, r.stderr
    return np.load(tmp_path / "rows.npy")


def synthetic_detector(path, hot, *, input_shape=(1, 3, 800, 608), labels=DETECTOR_LABELS,
                       drop_output=None):
    """A stand-in of the detector's interface whose heads are constants: zero scores except the
    anchors of `hot`, (label index, score, stride-8 cell row, cell column, side bins (l, t, r, b)),
    whose distance logits pick exactly those bins."""
    nodes, outputs, inits = [], [], []
    heads = {}
    for stride in STRIDES:
        n = -(-800 // stride) * -(-608 // stride)
        heads[f"scores_{stride}"] = np.zeros((1, n, len(DETECTOR_LABELS)), np.float32)
        heads[f"dists_{stride}"] = np.zeros((1, n, 32), np.float32)
    for label, score, row, col, bins in hot:
        a = row * 76 + col
        heads["scores_8"][0, a, label] = score
        for side, b in enumerate(bins):
            heads["dists_8"][0, a, side * 8 + b] = 60.0
    for name, value in heads.items():
        if name == drop_output:
            continue
        inits.append(numpy_helper.from_array(value, name + "_value"))
        nodes.append(helper.make_node("Identity", [name + "_value"], [name]))
        outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, list(value.shape)))
    graph = helper.make_graph(nodes, "detector", [helper.make_tensor_value_info(
        "image", TensorProto.FLOAT, list(input_shape))], outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    if labels is not None:
        model.metadata_props.append(onnx.StringStringEntryProto(key="character", value="\n".join(labels)))
    onnx.save(model, str(path))
    return path


@pytest.fixture(scope="module")
def manual_page():
    img = cv2.imread(str(PAGE), cv2.IMREAD_COLOR)
    assert img is not None, PAGE
    return img


def test_converted_model_gives_stage_rows_in_page_pixels(real_layout, manual_page, tmp_path):
    graph = onnx.load(real_layout).graph
    dims = lambda v: [d.dim_value or d.dim_param for d in v.type.tensor_type.shape.dim]  # noqa: E731
    assert [(i.name, dims(i)) for i in graph.input] == [
        ("image", [1, 3, 800, 800]), ("im_shape", [1, 2]), ("scale_factor", [1, 2])]
    assert [dims(o)[1:] for o in graph.output] == [[7]]

    rows = run_model(real_layout, stage_feeds(manual_page), tmp_path)
    assert rows.shape[1] == 7 and 5 <= len(rows) <= 300
    assert np.all(np.diff(rows[:, 1]) <= 0), "highest score first"
    assert np.all(rows[:, 1] > 0.5)
    assert set(rows[:, 0].astype(int)) <= {engine_label_id(n) for n in ENGINE_LABEL.values()}
    h, w = manual_page.shape[:2]
    assert np.all((rows[:, 2] < rows[:, 4]) & (rows[:, 3] < rows[:, 5]))
    assert np.all((rows[:, 2] > -5) & (rows[:, 4] < w + 5) & (rows[:, 3] > -5) & (rows[:, 5] < h + 5))
    # Order: every region its own place, top to bottom.
    order = rows[:, 6].astype(int)
    assert sorted(order) == list(range(len(rows)))
    assert np.all(np.diff(rows[np.argsort(order), 3]) >= 0)

    # In page pixels: the table where the PDF has its text, (217, 462) to (858, 1012); and the
    # same page at twice the size (stretched to nearly the same planes) gives twice the boxes.
    table = rows[rows[:, 0] == engine_label_id("table")]
    assert len(table) == 1 and np.max(np.abs(table[0, 2:6] - [217, 462, 858, 1012])) < 15, table
    twice = cv2.resize(manual_page, (w * 2, h * 2), interpolation=cv2.INTER_CUBIC)
    big = run_model(real_layout, stage_feeds(twice), tmp_path)
    by_place = lambda r: r[np.lexsort((r[:, 3], r[:, 0]))]  # noqa: E731 - scores differ a little
    big, same = by_place(big), by_place(rows)
    assert list(big[:, 0]) == list(same[:, 0])
    np.testing.assert_allclose(big[:, 2:6], same[:, 2:6] * 2, atol=8)


@pytest.fixture(scope="module")
def manual_page_result(real_models, real_layout, real_table_encoder, manual_page):
    with pytest.MonkeyPatch.context() as mp:
        for name in ("NORVA_ROUTING_CONFIG", "TABLE_BACKEND", "TABLE_SLANEXT_DECODER_BIN", "TABLE_SLANEXT_DICT"):
            mp.delenv(name, raising=False)
        mp.setenv("TABLE_SLANEXT_ENCODER_ONNX", real_table_encoder)
        p = _norvaocr.Pipeline()
        assert p.init(**real_models, layout=real_layout)
        assert p.load_structure() is True
        return p.run_with_layout(manual_page, layout=True, reading_order=True, tables=True)


@pytest.mark.parametrize("line, label", [
    ("36", "header"),
    ("8 Probability distributions", "paragraph_title"),
    ("8.1 R as a set of statistical tables", "paragraph_title"),
    ("One convenient use of R is to provide", "text"),
    ("Distribution", "table"),
    ("Wilcoxon", "table"),
    ("Prefix the name given here by", "text"),
])
def test_lines_of_the_manual_page_fall_in_regions_of_their_kind(manual_page_result, line, label):
    r = manual_page_result
    assert not r.layout_degraded, r.layout_warning
    found = [it for it in r.items if squash(it.text).startswith(squash(line))]
    assert found, [it.text for it in r.items]
    assert r.layout[found[0].layout_id].label == label, (line, r.layout[found[0].layout_id])


def test_table_region_of_the_manual_page_holds_the_table(manual_page_result):
    r = manual_page_result
    tables = [g for g in r.layout if g.label == "table"]
    assert len(tables) == 1
    # The detector also sees this table as a figure; only the table is kept, inside nothing.
    assert tables[0].parent_id == -1 and "image" not in [g.label for g in r.layout]
    # Where the page has it: the table's text runs from (217, 462) to (858, 1012) (from the PDF).
    (x1, y1), (x2, y2) = tables[0].box[0], tables[0].box[2]
    assert abs(x1 - 217) < 15 and abs(y1 - 462) < 15 and abs(x2 - 858) < 15 and abs(y2 - 1012) < 15
    assert not r.table_degraded, r.table_warning
    assert len(r.tables) == 1 and r.layout[r.tables[0].layout_id].label == "table"
    html = r.tables[0].content
    for cell in ("<td>Distribution</td>", "<td>beta</td>", "<td>Wilcoxon</td>", "<td>wilcox</td>"):
        assert cell in html, html
    # The heading is read before the text it opens, the text before the table.
    order = [r.items[i].text for i in r.reading_order]
    first = {key: next(k for k, t in enumerate(order) if squash(t).startswith(squash(key)))
             for key in ("8 Probability", "One convenient", "Distribution", "Prefix the name")}
    assert first["8 Probability"] < first["One convenient"] < first["Distribution"] < first["Prefix the name"]


def test_converter_decodes_heads_into_page_pixels_with_engine_labels(tmp_path):
    # One anchor per detector label, each at its own row of stride-8 cells; bins (l, t, r, b).
    hot = [(k, 0.9 - 0.03 * k, 8 + 9 * k, 10 + 5 * k, (1 + k % 3, 1, 2 + k % 2, 2)) for k in range(10)]
    det = synthetic_detector(tmp_path / "det.onnx", hot)
    out = tmp_path / "layout.onnx"
    r = convert(det, out)
    assert r.returncode == 0, r.stderr

    # A page 1000 rows by 1216 columns: x in the detector's 608 columns times 2, y in its 800 rows
    # times 1.25.
    page = np.full((1000, 1216, 3), 255, np.uint8)
    rows = run_model(out, stage_feeds(page), tmp_path)
    want = []
    for k, score, row, col, (l, t, rr, b) in hot:
        cx, cy = (col + 0.5) * 8, (row + 0.5) * 8
        box = [(cx - 8 * l) * 2, (cy - 8 * t) * 1.25, (cx + 8 * rr) * 2, (cy + 8 * b) * 1.25]
        want.append([engine_label_id(ENGINE_LABEL[DETECTOR_LABELS[k]]), score, *box, k])
    np.testing.assert_allclose(rows, np.array(want, np.float32), rtol=0, atol=1e-3)

    # Through the engine: the same boxes (whole pixels) under the engine's label names.
    p = _norvaocr.Pipeline()
    models = DEPS / "models"
    assert p.init(det=str(models / "ppocrv6_tiny_det.onnx"), rec=str(models / "ppocrv6_tiny_rec.onnx"),
                  dict=str(models / "ppocrv6_tiny_dict.txt"), layout=str(out))
    regions = p.run_with_layout(page, layout=True, text=False).layout
    got = sorted((g.label, g.box[0], g.box[2]) for g in regions)
    assert got == sorted((ENGINE_LABEL[DETECTOR_LABELS[w[-1]]], [int(w[2]), int(w[3])], [int(w[4]), int(w[5])])
                         for w in want)


def test_converter_suppresses_overlaps_and_drops_weak_rows(tmp_path):
    hot = [(0, 0.9, 40, 30, (3, 2, 3, 2)),   # text
           (0, 0.8, 40, 31, (3, 2, 3, 2)),   # the same text one cell to the right: suppressed
           (8, 0.7, 40, 31, (3, 2, 3, 2)),   # a reference there: another label, it stays
           (4, 0.45, 80, 30, (3, 2, 3, 2)),  # a weak table: under the threshold
           (4, 0.85, 60, 30, (3, 2, 3, 2)),  # a table
           (2, 0.95, 60, 30, (3, 2, 3, 3)),  # a figure of nearly its extent: the table seen twice
           (2, 0.6, 90, 30, (3, 2, 3, 2))]   # a figure elsewhere: it stays
    det = synthetic_detector(tmp_path / "det.onnx", hot)
    out = tmp_path / "layout.onnx"
    assert convert(det, out).returncode == 0
    rows = run_model(out, stage_feeds(np.full((800, 608, 3), 255, np.uint8)), tmp_path)
    assert [(int(r[0]), round(float(r[1]), 2)) for r in rows] == [(22, 0.9), (21, 0.85), (18, 0.7), (14, 0.6)]
    assert [int(r[6]) for r in rows] == [0, 2, 1, 3]


def test_blank_page_gives_no_rows(tmp_path):
    det = synthetic_detector(tmp_path / "det.onnx", [])
    out = tmp_path / "layout.onnx"
    assert convert(det, out).returncode == 0
    assert run_model(out, stage_feeds(np.full((500, 400, 3), 255, np.uint8)), tmp_path).shape == (0, 7)


@pytest.mark.parametrize("what, kwargs, message", [
    ("input of another size", {"input_shape": (1, 3, 640, 640)}, "expected one input of shape [1, 3, 800, 608]"),
    ("labels of another model", {"labels": ["text", "title", "list", "table", "figure", "a", "b", "c", "d", "e"]},
     "expected the labels text, title, figure"),
    ("no label list", {"labels": None}, "found: none"),
    ("a head missing", {"drop_output": "dists_32"}, "expected an output of shape [1, 475, 32] (stride 32)"),
])
def test_converter_refuses_another_detector(tmp_path, what, kwargs, message):
    det = synthetic_detector(tmp_path / "det.onnx", [], **kwargs)
    out = tmp_path / "layout.onnx"
    r = convert(det, out)
    assert r.returncode == 1, what
    assert r.stderr.startswith(f"convert_layout_model: {det}: ") and message in r.stderr, (what, r.stderr)
    assert not out.exists() and not (tmp_path / "layout.onnx.part").exists(), what


def test_converter_refuses_files_that_are_not_the_detector(tmp_path):
    cases = {"text detector": DEPS / "models" / "ppocrv6_det.onnx", "not a model": ROOT / "README.md"}
    for what, src in cases.items():
        out = tmp_path / (what.replace(" ", "_") + ".onnx")
        r = convert(src, out)
        assert r.returncode == 1 and r.stderr.startswith(f"convert_layout_model: {src}: "), (what, r.stderr)
        assert not out.exists(), what
    assert "cannot read it as an ONNX model" in r.stderr


@pytest.mark.parametrize("model_is, page, ok, message", [
    ("converted", "table page", True, "a table at"),
    ("converted", "blank page", False, "finds no table on"),
    ("converted", "not an image", False, "cannot read the check page"),
    ("detector", "table page", False, "cannot run it as the layout stage does"),
])
def test_setup_check_needs_a_table_on_the_page(real_layout, tmp_path, model_is, page, ok, message):
    model = real_layout if model_is == "converted" else DEPS / "models" / "layout_cdla.onnx"
    pages = {"table page": PAGE, "blank page": tmp_path / "blank.png", "not an image": ROOT / "README.md"}
    cv2.imwrite(str(pages["blank page"]), np.full((1100, 850), 255, np.uint8))
    r = subprocess.run([sys.executable, str(TOOL), "--check", str(model), str(pages[page])], capture_output=True,
                       text=True, timeout=300)
    assert (r.returncode == 0) == ok and message in (r.stdout + r.stderr), r.stdout + r.stderr


def test_layout_example_prints_the_regions_and_the_table(real_models, real_layout, real_table_encoder):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TABLE_", "NORVA_ROUTING"))}
    r = subprocess.run([sys.executable, str(ROOT / "examples" / "layout_page.py"), str(PAGE), str(DEPS / "models")],
                       capture_output=True, text=True, timeout=600, env=env)
    assert r.returncode == 0, r.stderr
    regions = [line.split() for line in r.stdout.splitlines() if line.startswith("   ")]
    labels = [fields[1] for fields in regions]
    assert labels.index("paragraph_title") < labels.index("text") < labels.index("table"), r.stdout
    table_index = regions[labels.index("table")][0]
    assert f"table of region {table_index} " in r.stdout
    assert "<tr><td>Wilcoxon</td><td>wilcox</td>" in r.stdout, r.stdout
