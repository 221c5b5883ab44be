"""The table corpus's truth-making and scoring (bench/table_corpus.py, bench/table_corpus_bench.py):
how words become cells and rows, and what the benchmark counts as right."""
import json
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))

import table_corpus as tc  # noqa: E402
import table_corpus_bench as tb  # noqa: E402


def word(x0, x1, y, text, h=18):
    return (float(x0), float(y), float(x1), float(y + h), text)


def line(*words):
    return tc.text_lines(list(words))[0]


def test_cells_split_at_column_edges_and_span_only_when_words_cross_them():
    bounds = [0, 200, 400, 600]
    lines = [
        line(word(10, 60, 0, "alpha"), word(210, 260, 0, "beta"), word(410, 460, 0, "gamma")),
        # Two words closer than a column gap but with an edge between them: cut there.
        line(word(150, 195, 30, "left"), word(203, 250, 30, "right")),
        # One phrase whose words run well into the next column: a spanning cell.
        line(word(10, 150, 60, "a"), word(155, 380, 60, "heading")),
        # A header word starting a little left of its column's edge belongs to that column.
        line(word(192, 260, 90, "Attribute")),
    ]
    rows = tc.cells_of(lines, bounds)
    assert rows[0][0] == ["alpha", "beta", "gamma"] and rows[0][1] == {}
    assert rows[1][0] == ["left", "right", ""]
    assert rows[2][0] == ["a heading", "", ""] and rows[2][1] == {0: 2}
    assert rows[3][0] == ["", "Attribute", ""] and rows[3][1] == {}


def test_rows_join_a_wrapped_cell_but_keep_a_row_with_an_empty_first_cell():
    bounds = [0, 200, 400, 600]
    lines = [
        line(word(10, 60, 0, "key"), word(210, 300, 0, "first"), word(410, 460, 0, "yes")),
        line(word(210, 300, 20, "wrapped")),  # only a continuation of the middle cell
        line(word(210, 300, 60, "series"), word(410, 460, 60, "m")),  # its own row, first cell empty
    ]
    rows, spans, grouped = tc.build_rows(lines, bounds)
    assert rows == [["key", "first wrapped", "yes"], ["", "series", "m"]]
    assert [len(g) for g in grouped] == [2, 1] and spans == []


def test_rows_between_row_rules_gather_all_their_lines():
    bounds = [0, 200, 400]
    lines = [line(word(10, 60, 0, "a"), word(210, 260, 0, "1")),
             line(word(10, 60, 22, "b"), word(210, 260, 22, "2")),
             line(word(10, 60, 60, "c"), word(210, 260, 60, "3"))]
    rows, _, _ = tc.build_rows(lines, bounds, bands=[(-5, 45), (50, 90)])
    assert rows == [["a b", "1 2"], ["c", "3"]]


def test_corridors_need_text_on_both_sides():
    rows = [line(word(10, 80, 30 * k, f"w{k}"), word(150, 220, 30 * k, f"v{k}")) for k in range(4)]
    assert len(tc.corridors(rows, 10, 220)) == 1
    indented = [line(word(10 if k % 2 else 150, 220, 30 * k, "text")) for k in range(4)]
    assert tc.corridors(indented, 10, 220) == []


@pytest.mark.parametrize("truth, rows, cells, exact", [
    ([["a", "1"], ["b", "2"]], [["a", "1"], ["b", "2"]], 4, True),
    # Empty truth cells count for nothing, right or wrong.
    ([["", "x"], ["b", ""]], [["junk", "x"], ["b", "junk"]], 2, False),
    # A missing header row: cells still found at the best offset, but not row for row.
    ([["h", "H"], ["a", "1"], ["b", "2"]], [["a", "1"], ["b", "2"]], 4, False),
    # Dashes, case and blanks are normalised.
    ([["−5", "Hans Maier"]], [["-5", "hansmaier"]], 2, True),
    # Two rows folded into one: neither first cell matches.
    ([["a", "1"], ["b", "2"]], [["a b", "1 2"]], 0, False),
])
def test_score(truth, rows, cells, exact):
    assert tb.score(truth, rows) == (cells, exact)


def test_found_false_tables_and_cells_per_engine():
    tables = [{"path": "p1", "box": [0, 0, 100, 100], "rows": [["a", "1"], ["b", "2"]]},
              {"path": "p1", "box": [0, 200, 100, 300], "rows": [["c", "3"]]}]
    free = [{"path": "p2"}, {"path": "p3"}]
    result = {"pages": {"p1": [{"box": [0, 0, 100, 90], "rows": [["a", "1"], ["b", "x"]]},
                               {"box": [0, 250, 100, 260], "rows": [["c", "3"]]}],  # covers a tenth
                        "p2": [{"box": [0, 0, 10, 10], "rows": [["z"]]}, {"box": [0, 20, 10, 30], "rows": []}]}}
    per_table, per_free = tb.evaluate(tables, free, result)
    assert per_table == [{"found": True, "cells": 3, "exact": True}, {"found": False, "cells": 0, "exact": False}]
    assert per_free == [2, 0]


def test_listing_is_split_by_document_and_well_formed():
    listing = json.loads((BENCH / "table_corpus.json").read_text())
    parts = {k: d["part"] for k, d in listing["docs"].items()}
    assert set(parts.values()) == {"dev", "test"}
    for t in listing["tables"]:
        assert t["doc"] in parts
        width = len(t["rows"][0])
        assert all(len(r) == width for r in t["rows"]), (t["doc"], t["page"])
        x0, y0, x1, y1 = t["box"]
        assert x0 < x1 and y0 < y1
        for r, c, n in t["spans"]:
            assert n > 1 and c + n <= width and r < len(t["rows"])
    tables_of = {}
    for t in listing["tables"]:
        tables_of.setdefault(parts[t["doc"]], set()).add(t["doc"])
    free_pages = {(f["doc"], f["page"]) for f in listing["free_pages"]}
    assert not free_pages & {(t["doc"], t["page"]) for t in listing["tables"]}
    assert len({d for d, p in parts.items() if p == "test"}) >= 8


@pytest.mark.parametrize("text, want", [
    ("off:find_tables=False", ("off", {"find_tables": False})),
    ("m:table_model=tables/cls.onnx,threshold=0.5", ("m", {"table_model": "tables/cls.onnx", "threshold": 0.5})),
    ("t:flag=true,name=fast", ("t", {"flag": True, "name": "fast"})),
])
def test_settings_from_the_command_line(text, want):
    assert tb.parse_setting(text) == want
