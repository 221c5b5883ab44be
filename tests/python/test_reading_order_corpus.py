"""The reading-order corpus's page rules (drop and kind) on hand-made pages, and its split: every
document group in exactly one part, the test part large enough, no source kept for judging."""
import json
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))
import reading_order_corpus as corpus  # noqa: E402

PROSE = "the quick brown fox jumps over the lazy dog again"


def line(x0, y0, x1, text=PROSE, h=10.0, block=0):
    """A layout line of pdftotext in points, its words spread over its width."""
    words, parts = [], text.split()
    step = (x1 - x0) / len(parts)
    for k, w in enumerate(parts):
        words.append((x0 + k * step, y0, x0 + (k + 1) * step - 2, y0 + h, w))
    return (x0, y0, x1, y0 + h, words, block)


def page(lines, stream=None, w=612.0, h=792.0):
    """judge() on lines whose content-stream order is `stream` (indices), default as listed."""
    order = stream if stream is not None else range(len(lines))
    words = [wd for i in order for wd in lines[i][4]]
    return corpus.judge(lines, words, w, h)


def column(x0, x1, n, top=100.0, pitch=14.0, text=PROSE):
    return [line(x0, top + k * pitch, x1, text) for k in range(n)]


def two_columns(n=20):
    return column(72, 296, n) + column(316, 540, n)


def test_two_columns_read_column_by_column_keep_the_stream_order():
    lines, kind, size = page(two_columns())
    assert kind == "two columns"
    assert size == (round(612 * 150 / 72), round(792 * 150 / 72))
    left = [ln for ln in lines if ln["box"][0] < 600]
    assert [ln["order"] for ln in lines] == list(range(40))
    assert lines[:20] == left  # the whole left column before the right one


@pytest.mark.parametrize("name, lines, stream, reason", [
    ("columns read row by row", two_columns(), [i + 20 * c for i in range(20) for c in (0, 1)], "across columns"),
    ("a column read bottom up", column(72, 540, 12), list(range(11, -1, -1)), "jumps back"),
    ("too few lines", column(72, 540, 5), None, "few lines"),
    ("drawing labels", column(72, 540, 6) + [line(100 + 30 * k, 400, 120 + 30 * k, "a1") for k in range(6)],
     None, "labels"),
    ("a glyph chart", [line(72 + 45 * c, 100 + 20 * r, 110 + 45 * c, f"1E{16 * r + c:02X}") for r in range(8)
                       for c in range(10)], None, "labels"),
    ("text printed over text", column(72, 540, 10) + [line(80, 100 + 14 * k + 2, 500) for k in range(4)],
     None, "overlap"),
    ("a page turned sideways", column(72, 540, 10) + [(500 + 12 * k, 100, 510 + 12 * k, 400,
                                                        [(500 + 12 * k, 100, 510 + 12 * k, 400, "sideways")], 0)
                                                       for k in range(3)], None, "rotated"),
    ("no text layer", [], None, "no text"),
])
def test_pages_whose_order_is_no_reading_order_are_dropped(name, lines, stream, reason):
    kept, why, _ = page(lines, stream)
    assert kept is None and why == reason, name


@pytest.mark.parametrize("name, lines, w, h, kind", [
    ("one column", column(72, 540, 30), 612, 792, "one column"),
    # Ragged short lines (a list, code) leave gaps on the right that are no gutter.
    ("ragged one column", [line(72, 100 + 14 * k, 200 + 37 * (k % 9)) for k in range(30)], 612, 792, "one column"),
    ("two columns under a title over both", column(72, 540, 4) + column(72, 296, 20, 170) + column(316, 540, 20, 170),
     612, 792, "two columns"),
    ("three columns", column(72, 210, 20) + column(222, 390, 20) + column(402, 540, 20), 612, 792, "three columns"),
    ("slides", column(30, 300, 8, top=40), 364, 273, "slides"),
    ("two pages side by side are no slides", column(72, 360, 20) + column(460, 760, 20), 842, 595, "two columns"),
    ("index", column(72, 296, 25, text="reading order, 12") + column(316, 540, 25, text="rows, 3-5"), 612, 792,
     "indexes"),
    ("a table's cells", [line(72 + 160 * c, 100 + 14 * r, 110 + 160 * c, "cell x") for r in range(15)
                         for c in range(3)], 612, 792, "others"),
])
def test_kinds(name, lines, w, h, kind):
    kept, got, _ = page(lines, w=w, h=h)
    assert kept is not None, (name, got)
    assert got == kind, name


def test_a_lone_page_number_and_one_margin_label_are_left_out_of_the_truth():
    lines = column(72, 540, 10) + [line(300, 750, 310, "17"), (20, 300, 30, 400, [(20, 300, 30, 400, "Draft")], 0)]
    kept, kind, _ = page(lines)
    assert kind == "one column"
    assert [ln["text"] for ln in kept] == [PROSE] * 10


def test_a_margin_note_is_read_before_the_body_line_beside_it_not_inside_the_paragraph():
    body = column(150, 540, 20)
    notes = [line(72, 100 + 14 * 5, 130, "note one"), line(72, 100 + 14 * 12, 130, "note two")]
    # Drawn where TeX puts them: after the body line they sit beside.
    stream = list(range(6)) + [20] + list(range(6, 13)) + [21] + list(range(13, 20))
    kept, kind, _ = page(body + notes, stream)
    assert kind == "one column"
    texts = [ln["text"] for ln in kept]
    assert texts.index("note one") == 5 and texts.index("note two") == 13
    assert [ln["margin"] for ln in kept].count(True) == 2


def test_split_puts_each_group_in_one_part_and_every_kind_in_test():
    groups = {f"latex/pkg{i}": kind for i, kind in enumerate(["one column"] * 10 + ["slides"] * 5)}
    part = corpus.split(groups)
    assert set(part) == set(groups)
    for kind in ("one column", "slides"):
        parts = [part[g] for g, k in groups.items() if k == kind]
        assert parts.count("test") >= 1 and parts.count("dev") >= 1 and parts.count("train") >= 2
    assert corpus.split(dict(reversed(list(groups.items())))) == part  # not the order they come in


def test_committed_listing_splits_by_document():
    listing = json.loads(corpus.LISTING.read_text())
    part_of_group = {}
    for doc in listing["documents"]:
        assert part_of_group.setdefault(doc["group"], doc["part"]) == doc["part"], doc["group"]
        assert not any(doc["pdf"].startswith(t) for t in corpus.TUNED_ON) or doc["part"] == "train"
    assert not corpus.RESERVED & set(listing["packages"])
    assert {d["package"] for d in listing["documents"]} <= set(listing["packages"])
    assert listing["counts"]["test"]["documents"] >= 20
    assert listing["total"]["documents"] >= 80 and listing["total"]["pages"] >= 2000


def test_load_pages_rejects_an_unknown_part(tmp_path):
    with pytest.raises(ValueError, match="part must be one of"):
        corpus.load_pages("validation", tmp_path)
    assert corpus.load_pages("dev", tmp_path) == []
