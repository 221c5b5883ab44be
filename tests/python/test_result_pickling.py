"""Results cross process boundaries: the result classes pickle (every protocol) and copy to the
same field values, also as what multiprocessing workers return under fork and spawn; hostile
pickled state is refused cleanly; the Pipeline itself does not pickle. They leave as plain data
too: to_dict() and to_dicts() give built-in types only, which JSON, pandas and Arrow take."""
import copy
import json
import os
import pickle
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import cv2
import pytest

import _norvaocr
from page_checks import fields

RESULT_CLASSES = (_norvaocr.Item, _norvaocr.LayoutRegion, _norvaocr.StructuredRegion, _norvaocr.LayoutResult)
ROUTING_VARS = ("NORVA_ROUTING_CONFIG", "FORMULA_BACKEND", "FORMULA_ONNX", "FORMULA_TOKENIZER",
                "TABLE_BACKEND", "TABLE_SLANEXT_ENCODER_ONNX", "TABLE_SLANEXT_DECODER_BIN",
                "TABLE_SLANEXT_DICT", "VLLM_TABLE_BASE_URL")

COPIES = {f"protocol {p}": (lambda r, p=p: pickle.loads(pickle.dumps(r, protocol=p)))
          for p in range(pickle.HIGHEST_PROTOCOL + 1)}
COPIES.update({"copy": copy.copy, "deepcopy": copy.deepcopy})


class Forged:
    """Pickles as an instance of `cls` whose state is `state`: what a hostile pickle holds."""

    def __init__(self, cls, state):
        self.cls, self.state = cls, state

    def __reduce__(self):
        return self.cls.__new__, (self.cls,), self.state


def made(cls, state):
    """An instance built from a state, as unpickling builds it."""
    return pickle.loads(pickle.dumps(Forged(cls, state)))


BOX = [[1, 2], [3, 4], [5, 6], [7, 8]]
ITEM_STATE = ("text", 0.5, BOX, "source", 3, 4, None)  # None: words were not asked
REGION_STATE = ("table", 0.75, BOX, 2, -1, "finder")
STRUCTURED_STATE = (1, "<table></table>", 0.25, BOX)


def result_state(items=(), layout=(), tables=()):
    # Every flag and note differs, so a field restored into the wrong place shows.
    return (list(items), list(layout), [2, 0, 1], list(tables), [],
            True, "text note", False, "table note", True, "formula note", False, "layout note")


@pytest.fixture(scope="module")
def monkeypatch_module():
    with pytest.MonkeyPatch.context() as mp:
        yield mp


@pytest.fixture(scope="module")
def results(monkeypatch_module, real_models, real_table_encoder, test_models_dir, sample_page):
    """Results of every class from real runs, and one built from a state whose fields all differ."""
    for name in ROUTING_VARS:
        monkeypatch_module.delenv(name, raising=False)
    monkeypatch_module.setenv("TABLE_SLANEXT_ENCODER_ONNX", real_table_encoder)
    image, _ = sample_page
    table_page = cv2.imread(str(test_models_dir / "page_table.png"))

    p = _norvaocr.Pipeline()
    assert p.init(**real_models, layout=str(test_models_dir / "page_table_layout.onnx"))
    assert p.load_structure() and p.has_table_backend()
    with_table = p.run_with_layout(table_page, tables=True, reading_order=True)
    assert with_table.tables and with_table.items and with_table.layout and with_table.reading_order

    failing = _norvaocr.Pipeline()
    assert failing.init(**real_models, layout=str(test_models_dir / "layout_run_fails.onnx"))
    degraded = failing.run_with_layout(image)
    assert degraded.layout_degraded and degraded.layout_warning

    items = p.run(image)
    assert items
    made_up = made(_norvaocr.LayoutResult, result_state(items[:2], with_table.layout[:1], with_table.tables))
    return [*items, *with_table.layout, *with_table.tables, with_table, degraded, made_up]


@pytest.mark.parametrize("how", list(COPIES))
def test_results_round_trip_to_the_same_fields(results, how):
    assert {type(r) for r in results} == set(RESULT_CLASSES)
    for original in results:
        twin = COPIES[how](original)
        assert type(twin) is type(original) and twin is not original
        assert fields(twin) == fields(original), original
        if "__repr__" in vars(type(original)):
            assert repr(twin) == repr(original)


def test_state_reaches_the_attributes_it_came_from():
    item = made(_norvaocr.Item, ITEM_STATE)
    assert (item.text, item.confidence, item.box, item.source, item.id, item.layout_id) == ITEM_STATE[:6]
    assert item.words == [] and "words" not in item.to_dict()
    assert repr(item) == "<Item conf=0.500000 'text'>"
    region = made(_norvaocr.LayoutRegion, REGION_STATE)
    assert (region.label, region.score, region.box, region.id, region.parent_id, region.source) == REGION_STATE
    structured = made(_norvaocr.StructuredRegion, STRUCTURED_STATE)
    assert (structured.layout_id, structured.content, structured.score, structured.box) == STRUCTURED_STATE
    r = made(_norvaocr.LayoutResult, result_state([item], [region], [structured]))
    assert fields(r.items) == fields([item]) and fields(r.layout) == fields([region])
    assert fields(r.tables) == fields([structured]) and r.formulas == [] and r.reading_order == [2, 0, 1]
    assert (r.text_degraded, r.text_warning, r.table_degraded, r.table_warning, r.formula_degraded,
            r.formula_warning, r.layout_degraded, r.layout_warning) == result_state()[5:]
    # The records stay read-only and without a constructor of their own.
    with pytest.raises(AttributeError):
        item.text = "x"
    with pytest.raises(TypeError):
        _norvaocr.Item()


UNPAIRED_SURROGATE = "\ud800"


@pytest.mark.parametrize("cls, state", [
    (_norvaocr.Item, ()),
    (_norvaocr.Item, ITEM_STATE[:-1]),
    (_norvaocr.Item, ITEM_STATE + (5,)),
    (_norvaocr.Item, "abcdef"),
    (_norvaocr.Item, 42),
    (_norvaocr.Item, (b"text",) + ITEM_STATE[1:]),
    (_norvaocr.Item, (UNPAIRED_SURROGATE,) + ITEM_STATE[1:]),
    (_norvaocr.Item, ("text", "0.5") + ITEM_STATE[2:]),
    (_norvaocr.Item, ("text", 0.1) + ITEM_STATE[2:]),  # no float32 gives it
    (_norvaocr.Item, ITEM_STATE[:2] + (BOX[:3],) + ITEM_STATE[3:]),
    (_norvaocr.Item, ITEM_STATE[:2] + ([[1, 2, 3]] * 4,) + ITEM_STATE[3:]),
    (_norvaocr.Item, ITEM_STATE[:2] + ([[1.5, 2]] * 4,) + ITEM_STATE[3:]),
    (_norvaocr.Item, ITEM_STATE[:4] + (2 ** 40, 4, None)),
    (_norvaocr.Item, ITEM_STATE[:4] + (None, 4, None)),
    (_norvaocr.Item, ITEM_STATE[:6] + ([("w", BOX, 0.5)],)),  # words as their own class only
    (_norvaocr.Item, ITEM_STATE[:6] + ("w",)),
    (_norvaocr.LayoutRegion, ITEM_STATE),
    (_norvaocr.LayoutRegion, REGION_STATE[:3] + (2.5, -1, "model")),
    (_norvaocr.LayoutRegion, REGION_STATE[:5]),
    (_norvaocr.StructuredRegion, REGION_STATE),
    (_norvaocr.StructuredRegion, ("1",) + STRUCTURED_STATE[1:]),
    (_norvaocr.LayoutResult, result_state()[:-1]),
    (_norvaocr.LayoutResult, ("not a list",) + result_state()[1:]),
    (_norvaocr.LayoutResult, result_state(items=[ITEM_STATE])),
    # Nested results of the wrong class, or one never built; made when the case runs.
    (_norvaocr.LayoutResult, lambda: result_state(layout=[made(_norvaocr.Item, ITEM_STATE)])),
    (_norvaocr.LayoutResult, lambda: result_state(tables=[made(_norvaocr.LayoutRegion, REGION_STATE)])),
    (_norvaocr.LayoutResult, lambda: result_state(items=[_norvaocr.Item.__new__(_norvaocr.Item)])),
    (_norvaocr.LayoutResult, result_state()[:2] + (["0"],) + result_state()[3:]),
    (_norvaocr.LayoutResult, result_state()[:5] + (None,) + result_state()[6:]),
])
@pytest.mark.filterwarnings("ignore:nanobind. attempted to access an uninitialized instance:RuntimeWarning")
def test_hostile_state_is_refused(cls, state):
    state = state() if callable(state) else state
    blank = cls.__new__(cls)
    with pytest.raises(TypeError):
        blank.__setstate__(state)
    with pytest.raises(TypeError):
        made(cls, state)


def test_a_live_result_cannot_be_rebuilt():
    item = made(_norvaocr.Item, ITEM_STATE)
    with pytest.raises(TypeError), pytest.warns(RuntimeWarning, match="already-initialized"):
        item.__setstate__(("other", 0.25, BOX, "", 0, 0, None))
    assert item.text == "text" and item.confidence == 0.5


PLAIN = (dict, list, str, int, float, bool)


def plain_fields(result):
    """What to_dict() should give: every read-only attribute by name, nested results alike."""
    if isinstance(result, list):
        return [plain_fields(x) for x in result]
    cls = type(result)
    if cls.__module__ != "_norvaocr":
        return result
    # An Item's "words" are there only when the call asked for them (and then every line has some).
    return {n: plain_fields(getattr(result, n)) for n, v in vars(cls).items()
            if isinstance(v, property) and not (n == "words" and not getattr(result, n))}


def assert_plain(value):
    assert type(value) in PLAIN, type(value)
    if isinstance(value, dict):
        for k, v in value.items():
            assert type(k) is str
            assert_plain(v)
    elif isinstance(value, list):
        for v in value:
            assert_plain(v)


def test_to_dict_gives_every_attribute_as_plain_data(results):
    for r in results:
        d = r.to_dict()
        assert_plain(d)
        assert d == plain_fields(r), r
        # Keys in the order the attributes are declared, and a fresh dict each time.
        assert list(d) == list(plain_fields(r)) and d is not r.to_dict()
        assert json.loads(json.dumps(d)) == d
    assert _norvaocr.to_dicts(results) == _norvaocr.to_dicts(objs=results) == [r.to_dict() for r in results]
    assert _norvaocr.to_dicts(iter(results[:2])) == [r.to_dict() for r in results[:2]]
    assert _norvaocr.to_dicts([]) == []


def test_to_dicts_table_goes_into_pandas_and_arrow(results):
    items = [r for r in results if type(r) is _norvaocr.Item]
    rows = _norvaocr.to_dicts(items)
    pandas = pytest.importorskip("pandas")
    frame = pandas.DataFrame(rows)
    assert list(frame.columns) == ["text", "confidence", "box", "source", "id", "layout_id"]
    assert frame["text"].tolist() == [i.text for i in items]
    pyarrow = pytest.importorskip("pyarrow")
    layouts = [r.to_dict() for r in results if type(r) is _norvaocr.LayoutResult]
    table = pyarrow.Table.from_pylist(layouts)
    assert table.to_pylist() == layouts


@pytest.mark.parametrize("bad, index, name", [
    ([object()], 0, "object"),
    ([made(_norvaocr.Item, ITEM_STATE), {"text": "x"}], 1, "dict"),
    ("ab", 0, "str"),
])
def test_to_dicts_names_what_is_not_a_result(bad, index, name):
    with pytest.raises(TypeError, match=f"the one at index {index} is {name}$"):
        _norvaocr.to_dicts(bad)


def test_pipeline_does_not_pickle(loaded):
    for p in (_norvaocr.Pipeline(), loaded):
        for how, copier in COPIES.items():
            with pytest.raises(TypeError, match="^cannot pickle 'Pipeline' object$"):
                copier(p)


POOL_CHILD = r"""
import json, multiprocessing, sys
import cv2
import _norvaocr
from page_checks import fields

PIPELINE = None


def load(models):
    global PIPELINE
    PIPELINE = _norvaocr.Pipeline()
    assert PIPELINE.init(**models)


def job(kind_and_page):
    kind, page = kind_and_page
    img = cv2.imread(page)
    return PIPELINE.run(img) if kind == "run" else PIPELINE.run_with_layout(img, reading_order=True)


if __name__ == "__main__":
    method, models, page = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
    load(models)  # fork workers use this module-level Pipeline; spawn workers load their own
    jobs = [("run", page), ("layout", page)] * 2
    want = [job(j) for j in jobs]
    assert want[0] and want[1].items and want[1].layout
    initializer, initargs = (None, ()) if method == "fork" else (load, (models,))
    with multiprocessing.get_context(method).Pool(2, initializer=initializer, initargs=initargs) as pool:
        got = pool.map(job, jobs)
    print(method, "equal" if fields(got) == fields(want) else fields(got), flush=True)
"""


def test_pool_workers_return_results(tiny_models, test_models_dir, tmp_path):
    script = tmp_path / "pool_child.py"
    script.write_text(POOL_CHILD)
    models = dict(tiny_models, layout=str(test_models_dir / "layout_sample_page.onnx"))
    page = str(test_models_dir / "page_lines.png")
    path = [str(Path(__file__).parent)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path), ORT_NUM_THREADS="1")

    def run(method):
        return subprocess.run([sys.executable, str(script), method, json.dumps(models), page],
                              capture_output=True, text=True, timeout=180, env=env)

    methods = ["fork", "spawn"]
    with ThreadPoolExecutor(max_workers=2) as pool:
        procs = list(pool.map(run, methods))
    for method, proc in zip(methods, procs):
        assert proc.returncode == 0, (method, proc.stderr[-2000:])
        assert f"{method} equal" in proc.stdout, (method, proc.stdout[-2000:], proc.stderr[-2000:])
        assert "MaybeEncodingError" not in proc.stderr
