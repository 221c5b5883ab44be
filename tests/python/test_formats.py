"""The format writers on plain data and on real reads: each checked by a reader of its format
(OCRmyPDF's hOCR parser, the ALTO schema, Tesseract's TSV, pdftotext)."""
import io
import math
import subprocess
from pathlib import Path

import pandas as pd
import pytest
from lxml import etree

from conftest import DEPS
from norvaocr import formats
from norvaocr.formats.model import split_words
from page_checks import slanted_line

ALTO = "{http://www.loc.gov/standards/alto/ns-v4#}"


def item(text, box, confidence=0.9, **extra):
    return {"text": text, "box": box, "confidence": confidence, **extra}


def rect(x0, y0, x1, y1):
    return [[x0, y0], [x1, y0], [x1, y1], [x0, y1]]


# Two regions whose reading order puts the right column (region 1) before the left one; the
# lines of each region are listed out of order in items.
LAYOUT = {
    "items": [item("left column text", rect(50, 100, 350, 130), layout_id=0),
              item("right column first", rect(450, 100, 750, 130), layout_id=1),
              item("right column second", rect(450, 140, 750, 170), layout_id=1),
              item("a title", rect(50, 20, 300, 60), 0.8, layout_id=2)],
    "layout": [{"label": "text", "box": rect(40, 90, 360, 140)}, {"label": "text", "box": rect(440, 90, 760, 180)},
               {"label": "paragraph_title", "box": rect(40, 10, 310, 70)}],
    "reading_order": [3, 1, 2, 0],
}


def centre(quad):
    return sum(p[0] for p in quad) / 4, sum(p[1] for p in quad) / 4


@pytest.mark.parametrize("text, quad, words", [
    # (word, x of its first corner, x of its second): its top edge in reading direction.
    # Upright: words left to right, each over its own characters, the spaces left between.
    ("ab cde", rect(0, 0, 60, 10), [("ab", 0, 20), ("cde", 30, 60)]),
    ("  two  spaces ", rect(0, 0, 140, 10), [("two", 20, 50), ("spaces", 70, 130)]),
    # No spaces (Chinese): the line is one word.
    ("中文文本", rect(10, 0, 90, 20), [("中文文本", 10, 90)]),
    # Turned upside down: the text's top-left is the page's bottom-right, so the first word is
    # on the right of the page and reads right to left across it.
    ("ab cde", [[60, 10], [0, 10], [0, 0], [60, 0]], [("ab", 60, 40), ("cde", 30, 0)]),
])
def test_lines_without_word_boxes_are_cut_by_character_counts(text, quad, words):
    got = split_words(text, quad, 0.7)
    assert [w.text for w in got] == [w[0] for w in words]
    for word, (_, first, second) in zip(got, words):
        assert (word.quad[0][0], word.quad[1][0]) == pytest.approx((first, second))
        assert (word.quad[3][0], word.quad[2][0]) == pytest.approx((first, second))
        assert word.confidence == 0.7


def test_words_the_result_gives_are_kept_as_they_are():
    words = [{"text": "Invoice", "box": rect(10, 10, 80, 30), "confidence": 0.95},
             {"text": "2024", "box": rect(90, 12, 130, 31), "confidence": 0.5}]
    page = formats.make_page([item("Invoice 2024", rect(10, 10, 130, 31), words=words)], (200, 50))
    (line,) = page.lines
    assert [(w.text, w.quad, w.confidence) for w in line.words] == [(w["text"], w["box"], w["confidence"])
                                                                      for w in words]


def hocr_elements(document, cls):
    tree = etree.fromstring(document.encode())
    return tree.xpath(f"//*[@class='{cls}']")


def test_layout_regions_are_blocks_in_reading_order_in_every_format():
    page = formats.make_page(LAYOUT, (800, 300), image="page.png")
    expected = [["a title"], ["right column first", "right column second"], ["left column text"]]
    assert [[line.text for line in b.lines] for b in page.blocks] == expected
    assert [b.label for b in page.blocks] == ["paragraph_title", "text", "text"]

    areas = hocr_elements(formats.to_hocr(page), "ocr_carea")
    assert [" ".join(a.xpath(".//*[@class='ocrx_word']/text()")) for a in areas] == [" ".join(b) for b in expected]
    assert "x_label paragraph_title" in areas[0].get("title")

    alto = etree.fromstring(formats.to_alto(page).encode())
    blocks = alto.iter(f"{ALTO}TextBlock")
    tags = {t.get("ID"): t.get("LABEL") for t in alto.iter(f"{ALTO}LayoutTag")}
    got = [(tags[b.get("TAGREFS")], [" ".join(s.get("CONTENT") for s in l.iter(f"{ALTO}String"))
                                      for l in b.iter(f"{ALTO}TextLine")]) for b in blocks]
    assert got == list(zip(["paragraph_title", "text", "text"], expected))

    rows = pd.read_csv(io.StringIO(formats.to_tsv(page)), sep="\t", quoting=3, keep_default_na=False)
    words = rows[rows.level == 5]
    assert [" ".join(g.text) for _, g in words.groupby("block_num", sort=True)] == [" ".join(b) for b in expected]


def test_tsv_paragraphs_of_a_region_part_where_the_space_between_lines_widens():
    # One text region: three lines, a blank line's space, two lines, and a wider step again.
    tops = [100, 140, 180, 260, 300, 380]
    page = formats.make_page({"items": [item(f"line {k}", rect(50, y, 400, y + 30), layout_id=0)
                                        for k, y in enumerate(tops)],
                              "layout": [{"label": "text", "box": rect(40, 90, 410, 420)}],
                              "reading_order": list(range(len(tops)))}, (500, 500))
    rows = pd.read_csv(io.StringIO(formats.to_tsv(page)), sep="\t", quoting=3, keep_default_na=False)
    lines = rows[rows.level == 4]
    assert list(lines.block_num) == [1] * 6
    assert list(zip(lines.par_num, lines.line_num)) == [(1, 1), (1, 2), (1, 3), (2, 1), (2, 2), (3, 1)]
    pars = rows[rows.level == 3]
    assert list(pars.top) == [100, 260, 380] and list(pars.height) == [110, 70, 30]


def test_lines_without_layout_group_into_blocks_by_their_gaps():
    items = [item("first line", rect(50, 50, 400, 80)), item("second line", rect(50, 90, 380, 120)),
             item("far below", rect(50, 400, 300, 430)), item("beside it", rect(600, 400, 750, 430))]
    expected = [["first line", "second line"], ["far below"], ["beside it"]]
    page = formats.make_page(items, (800, 500))
    assert [[line.text for line in b.lines] for b in page.blocks] == expected
    # A page on which the layout model found no region: its lines all in the supplementary
    # region, in reading order, are still grouped by their gaps.
    found_none = {"items": [dict(it, layout_id=0) for it in items],
                  "layout": [{"label": "SupplementaryRegion", "box": rect(50, 50, 750, 430)}],
                  "reading_order": [0, 1, 2, 3]}
    page = formats.make_page(found_none, (800, 500))
    assert [[line.text for line in b.lines] for b in page.blocks] == expected


def test_hocr_reads_back_through_ocrmypdf_parser(tmp_path):
    from ocrmypdf.hocrtransform import HocrParser

    items = [item("Total 348.50", rect(100, 40, 400, 80), 0.93),
             item("upside down", [[700, 300], [400, 300], [400, 260], [700, 260]], 0.61)]
    page = formats.make_page(items, (800, 400), image="scan.png")
    path = tmp_path / "page.hocr"
    path.write_text(formats.to_hocr(page), encoding="utf-8")
    tree = HocrParser(path).parse()
    assert (tree.ocr_class, tree.bbox.right, tree.bbox.bottom) == ("ocr_page", 800, 400)

    def words(e):
        return [e] if e.ocr_class == "ocrx_word" else [w for c in e.children for w in words(c)]

    got = [(w.text, (w.bbox.left, w.bbox.top, w.bbox.right, w.bbox.bottom), w.confidence) for w in words(tree)]
    expected = [(w.text, page.bbox(w.quad), round(w.confidence, 2)) for w in [w for l in page.lines for w in l.words]]
    assert got == expected
    line = hocr_elements(path.read_text(), "ocr_line")[1]
    assert "textangle 180" in line.get("title")


def test_alto_structure_and_values():
    page = formats.make_page([item("Net 12 EUR", rect(20, 30, 220, 60), 0.88)], (300, 100), image="p.png")
    alto = etree.fromstring(formats.to_alto(page).encode())
    assert alto.tag == f"{ALTO}alto"
    assert [c.tag for c in alto] == [f"{ALTO}Description", f"{ALTO}Layout"]
    (node,) = alto.iter(f"{ALTO}Page")
    assert (node.get("WIDTH"), node.get("HEIGHT"), node.get("PHYSICAL_IMG_NR")) == ("300", "100", "1")
    strings = list(alto.iter(f"{ALTO}String"))
    assert [s.get("CONTENT") for s in strings] == ["Net", "12", "EUR"]
    assert {s.get("WC") for s in strings} == {"0.880"}
    spaces = list(alto.iter(f"{ALTO}SP"))
    for left, sp, right in zip(strings, spaces, strings[1:]):
        assert int(left.get("HPOS")) + int(left.get("WIDTH")) == int(sp.get("HPOS"))
        assert int(sp.get("HPOS")) + int(sp.get("WIDTH")) == int(right.get("HPOS"))
    ids = [e.get("ID") for e in alto.iter() if e.get("ID")]
    assert len(ids) == len(set(ids))


def turned_words():
    # A line at a slant, with the words the result gives, one of them scored above 1.
    return [{"text": "ab", "box": [[100, 10], [150, 35], [130, 75], [80, 50]], "confidence": 0.7},
            {"text": "cd", "box": [[150, 35], [200, 60], [180, 100], [130, 75]], "confidence": 1.2}]


@pytest.mark.parametrize("pages", [
    [LAYOUT],
    [{"items": []}],
    [[item('a<b & "c" > d', rect(10, 10, 300, 40)), item("Straße 漢字 \U0001F600", rect(10, 50, 300, 80))]],
    [[item("ab cd", [[100, 10], [200, 60], [180, 100], [80, 50]], words=turned_words())]],
    # Boxes partly or wholly off the page, a blank line, and scores no writer can print as they are.
    [[item("far right", rect(700, 10, 900, 40), float("inf")), item("above", rect(-50, -20, -10, -5)),
      item("   ", rect(10, 50, 200, 80)), item("unknown score", rect(10, 90, 200, 120), float("nan"))]],
    [LAYOUT, [item("page two", rect(10, 10, 200, 40))], {"items": []}],
], ids=["layout", "empty page", "markup and unicode", "turned words", "odd boxes and scores", "three pages"])
def test_alto_is_valid_against_its_published_schema(alto_schema_of, pages):
    document = formats.to_alto([formats.make_page(data, (800, 300), number=n, image=f"page{n}.png")
                                for n, data in enumerate(pages, 1)])
    errors = [str(e).splitlines()[0] for e in alto_schema_of(document).iter_errors(document)]
    assert errors == []


def slanted_page(degrees, columns=1):
    """A page of long lines at a slant, as a scan turned by about a degree gives: each line's
    upright bounds take in a third of its neighbours'."""
    width = 1600 // columns
    items = [slanted_line(100 + c * (width + 60), 300 + 44 * k, degrees, 34, [width // 8 - 20] * 8, 20)
             for c in range(columns) for k in range(20)]
    return formats.make_page(items, (1900, 1400), image="slanted.png")


@pytest.mark.parametrize("degrees,columns", [(-1.5, 1), (0.8, 1), (1.5, 1), (1.2, 2)])
def test_hocr_of_a_slanting_page_passes_hocr_tools_checks(tmp_path, degrees, columns):
    check = Path(DEPS) / "venv" / "bin" / "hocr-check"
    if not check.exists():
        pytest.skip("hocr-tools is not installed: run scripts/setup.sh")
    page = slanted_page(degrees, columns)
    (tmp_path / "page.hocr").write_text(formats.to_hocr(page), encoding="utf-8")
    run = subprocess.run([str(check), str(tmp_path / "page.hocr")], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr[-2000:]
    assert "ok" in run.stderr and "mostly_nonoverlapping/line" in run.stderr
    assert "not ok" not in run.stderr, run.stderr
    # Each line's box is its own height, and its baseline follows the slant.
    lines = [e.get("title") for e in hocr_elements(formats.to_hocr(page), "ocr_line")]
    for title in lines:
        x0, y0, x1, y1 = (int(v) for v in title.split(";")[0].split()[1:])
        assert abs((y1 - y0) - (0.734 + 0.215) * 34) <= 2  # the line's height, not its slant's
        slope = float(title.split("baseline ")[1].split()[0])
        assert slope == pytest.approx(-math.tan(math.radians(degrees)), abs=1e-3)


def test_alto_validates_with_the_network_off(tmp_path):
    schema_file = Path(DEPS) / "alto" / "alto-4-4.xsd"
    if not schema_file.exists():
        pytest.skip("no ALTO schema here: run scripts/setup.sh")
    # lxml's parser reads no network: an import by web address fails to load here.
    schema = etree.XMLSchema(etree.parse(str(schema_file), etree.XMLParser(no_network=True)))
    document = etree.fromstring(formats.to_alto(slanted_page(1.2, 2)).encode())
    assert schema.validate(document), schema.error_log
    line = document.find(f".//{ALTO}TextLine")
    assert line.get("BASELINE") and line.find(f"{ALTO}Shape/{ALTO}Polygon").get("POINTS")


def test_alto_of_no_pages_is_refused():
    # The schema asks for at least one Page: an empty Layout would be an invalid document.
    with pytest.raises(ValueError, match="at least one page"):
        formats.to_alto([])


def test_an_unknown_score_is_written_as_no_confidence_in_every_format():
    words = [{"text": "what", "box": rect(10, 10, 60, 30), "confidence": float("nan")}]
    page = formats.make_page([item("what", rect(10, 10, 60, 30), float("nan"), words=words)], (100, 50))
    (word,) = hocr_elements(formats.to_hocr(page), "ocrx_word")
    assert "x_wconf 0" in word.get("title")
    (string,) = etree.fromstring(formats.to_alto(page).encode()).iter(f"{ALTO}String")
    assert string.get("WC") == "0.000"
    rows = pd.read_csv(io.StringIO(formats.to_tsv(page)), sep="\t", quoting=3, keep_default_na=False)
    assert rows[rows.level == 5].conf.tolist() == [0]


@pytest.mark.parametrize("size", [(0, 100), (100, -1)])
def test_a_page_without_size_is_refused(size):
    with pytest.raises(ValueError, match="page size"):
        formats.make_page([], size)


def test_writers_take_pages_not_results():
    with pytest.raises(TypeError, match="make_page"):
        formats.to_hocr([item("x", rect(0, 0, 1, 1))])


def test_searchable_pdf_of_an_image_keeps_its_resolution_and_lays_words_over_their_boxes(tmp_path):
    from PIL import Image

    source = tmp_path / "scan.png"
    Image.new("RGB", (1000, 500), "white").save(source, dpi=(200, 200))
    items = [item("Hello searchable world", rect(100, 100, 700, 150)),
             item("turned line", [[900, 400], [600, 400], [600, 350], [900, 350]])]
    page = formats.make_page(items, (1000, 500))
    out = tmp_path / "scan.pdf"
    formats.searchable_pdf(source, {1: page}, out)
    info = subprocess.run(["pdfinfo", out], capture_output=True, text=True, check=True).stdout
    assert "360 x 180 pts" in info  # 1000 x 500 pixels at 200 dpi
    assert_words_over_boxes(out, page, 200 / 72)


def pdf_words(path, page=None):
    """pdftotext -bbox, of one page when given: [(text, (x0, y0, x1, y1) in points)]."""
    pages = ["-f", str(page), "-l", str(page)] if page else []
    xml = subprocess.run(["pdftotext", "-bbox", *pages, str(path), "-"], capture_output=True, check=True).stdout
    tree = etree.fromstring(xml, etree.XMLParser(recover=True))
    return [(w.text, tuple(float(w.get(k)) for k in ("xMin", "yMin", "xMax", "yMax")))
            for w in tree.iter("{*}word")]


def iou(a, b):
    w = min(a[2], b[2]) - max(a[0], b[0])
    h = min(a[3], b[3]) - max(a[1], b[1])
    inter = max(w, 0) * max(h, 0)
    area = lambda r: (r[2] - r[0]) * (r[3] - r[1])  # noqa: E731
    return inter / (area(a) + area(b) - inter)


def assert_words_over_boxes(pdf, page, scale, min_iou=0.7):
    """Every word of the page comes out of the PDF once, over its own box (IoU >= min_iou)."""
    got = pdf_words(pdf)
    want = [(w.text, page.bbox(w.quad)) for line in page.lines for w in line.words]
    assert sorted(t for t, _ in got) == sorted(t for t, _ in want)
    for text, box in want:
        px = tuple(v * scale for v in next(b for t, b in got if t == text))
        assert iou(px, box) >= min_iou, (text, px, box)


@pytest.mark.parametrize("turns", [0, 1, 2, 3])
def test_boxes_on_a_page_read_turned_go_back_onto_the_source(turns):
    """--orientation reads np.rot90(page, turns): a box found there lies on the source page
    where the pixels it covers came from."""
    import numpy as np

    from norvaocr.formats.reading import upright_to_source

    source = np.zeros((30, 50), np.uint8)
    source[7, 11] = 1
    upright = np.rot90(source, k=turns)
    (y,), (x,) = np.nonzero(upright)
    quad = upright_to_source(rect(x, y, x + 1, y + 1), turns, upright.shape[1], upright.shape[0])
    xs, ys = [p[0] for p in quad], [p[1] for p in quad]
    assert (min(xs), min(ys), max(xs), max(ys)) == (11, 7, 12, 8)


def test_hocr_page_names_read_back_as_written_and_pages_count_from_0():
    """A quote or backslash in the image name is escaped inside its quoted title value."""
    import re

    name = 'scan "final" C:\\pages\\a.png'
    pages = [formats.make_page([item("one", rect(10, 10, 90, 40))], (100, 50), number=k, image=name) for k in (1, 2)]
    titles = [e.get("title") for e in hocr_elements(formats.to_hocr(pages), "ocr_page")]
    for title in titles:
        quoted = re.match(r'image "((?:[^"\\]|\\.)*)";', title)
        assert quoted and re.sub(r"\\(.)", r"\1", quoted.group(1)) == name, title
    assert [re.search(r"ppageno (\d+)", t).group(1) for t in titles] == ["0", "1"]


def test_a_word_of_more_than_100_distinct_characters_extracts_unchanged(tmp_path):
    """The font's character map is written in sections of at most 100 entries."""
    from PIL import Image

    word = "".join(map(chr, [*range(0x41, 0x5B), *range(0x61, 0x7B), *range(0x3B1, 0x3CA), *range(0x430, 0x450)]))
    assert len(set(word)) > 100
    source = tmp_path / "scan.png"
    Image.new("RGB", (1000, 200), "white").save(source, dpi=(100, 100))
    page = formats.make_page([item(word, rect(20, 80, 980, 120))], (1000, 200))
    formats.searchable_pdf(source, {1: page}, tmp_path / "out.pdf")
    assert [text for text, _ in pdf_words(tmp_path / "out.pdf")] == [word]


@pytest.mark.parametrize("degrees", [-1.4, 1.2])
def test_searchable_pdf_of_a_slanting_two_column_page_reads_in_order_with_words_on_their_boxes(tmp_path, degrees):
    from PIL import Image

    items = [slanted_line(x, 150 + 45 * k, degrees, 48, [230, 170, 250, 190, 140, 100][k % 6:] +
                          [230, 170, 250, 190, 140, 100][:k % 6], 16) for x in (120, 1360) for k in range(14)]
    Image.new("RGB", (2550, 1000), "white").save(tmp_path / "scan.png", dpi=(300, 300))
    formats.searchable_pdf(tmp_path / "scan.png", {1: formats.make_page(items, (2550, 1000))}, tmp_path / "out.pdf")
    text = subprocess.run(["pdftotext", str(tmp_path / "out.pdf"), "-"], capture_output=True, text=True,
                          check=True).stdout
    assert text.split() == [w for item in items for w in item["text"].split()]
    quads = {w["text"]: w["box"] for item in items for w in item["words"]}
    for word, (x0, y0, x1, y1) in pdf_words(tmp_path / "out.pdf"):
        centre = [(x0 + x1) / 2 * 300 / 72, (y0 + y1) / 2 * 300 / 72]
        xs, ys = [p[0] for p in quads[word]], [p[1] for p in quads[word]]
        assert min(xs) < centre[0] < max(xs) and min(ys) < centre[1] < max(ys), word
        assert 0.85 < (y1 - y0) * 300 / 72 / 48 < 1.15, word
