"""norvaocr.read() and Reader as a user calls them: every kind of source, folders and globs,
pages in order and read lazily, the errors a caller catches, threads, the formats a Document
writes, and tables as rows and DataFrames."""
import errno
import io
import json
import threading
from pathlib import Path

import numpy as np
import pytest
from PIL import Image, ImageDraw, ImageFont

import norvaocr
from conftest import ROOT
from make_sample_page import FONT
from page_checks import squash

PAGES = [["Alpha first page", "Invoice 2024-0117"], ["Bravo second page"], ["Charlie third page"]]


def drawn(lines, color="black"):
    font = ImageFont.truetype(FONT, 34)
    page = Image.new("RGB", (760, 60 + 70 * len(lines)), "white")
    d = ImageDraw.Draw(page)
    for k, text in enumerate(lines):
        d.text((40, 30 + 70 * k), text, fill=color, font=font)
    return page


@pytest.fixture(scope="module")
def reader():
    return norvaocr.Reader(words=True, workers=1)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("pages")
    drawn(PAGES[0]).save(folder / "a.png")
    first, *rest = [drawn(lines) for lines in PAGES[1:]]
    first.save(folder / "b.pdf", save_all=True, append_images=rest, resolution=150)
    (folder / "notes.txt").write_text("not a page")
    return folder


def assert_reads(page, lines):
    for line in lines:
        assert squash(line) in squash(page.text), (line, page.text)


SOURCES = {
    "str": lambda f: str(f / "a.png"),
    "Path": lambda f: f / "a.png",
    "bytes": lambda f: (f / "a.png").read_bytes(),
    "file object": lambda f: io.BytesIO((f / "a.png").read_bytes()),
    "PIL image": lambda f: Image.open(f / "a.png"),
    "BGR array": lambda f: np.asarray(Image.open(f / "a.png").convert("RGB"))[:, :, ::-1].copy(),
}


@pytest.mark.parametrize("kind", SOURCES)
def test_every_kind_of_source_reads_the_same_page(reader, files, kind):
    [page] = reader.read(SOURCES[kind](files))
    assert_reads(page, PAGES[0])
    assert (page.width, page.height) == Image.open(files / "a.png").size
    assert page.file == (str(files / "a.png") if kind in ("str", "Path") else None)
    line = page.lines[0]
    assert line.words and " ".join(w.text for w in line.words) == line.text
    assert 0 < line.confidence <= 1 and len(line.box) == 4


def test_an_array_is_taken_as_bgr_unless_rgb_is_said(reader):
    rgb = np.asarray(drawn(PAGES[0], color=(200, 30, 0)))  # red text
    [as_bgr] = reader.read(rgb)
    [as_rgb] = reader.read(rgb, rgb=True)
    assert np.array_equal(as_bgr.image(), rgb)
    assert np.array_equal(as_rgb.image(), rgb[:, :, ::-1])
    assert_reads(as_rgb, PAGES[0])


@pytest.mark.parametrize("source", ["b.pdf", "bytes"])
def test_pdf_pages_come_in_order(reader, files, source):
    pdf = files / "b.pdf"
    doc = reader.read(pdf.read_bytes() if source == "bytes" else pdf)
    assert len(doc) == 2
    assert [p.number for p in doc] == [1, 2]
    for page, lines in zip(doc, PAGES[1:]):
        assert_reads(page, lines)


@pytest.mark.parametrize("pattern, pages, expected", [
    ("{}", None, [("a.png", 1), ("b.pdf", 1), ("b.pdf", 2)]),
    ("{}/*.pdf", None, [("b.pdf", 1), ("b.pdf", 2)]),
    ("{}", "2-", [("b.pdf", 2)]),
    ("{}", [1], [("a.png", 1), ("b.pdf", 1)]),
])
def test_folders_and_globs_give_their_files_sorted(reader, files, pattern, pages, expected):
    doc = reader.read(pattern.format(files), pages=pages)
    assert [(Path(p.file).name, p.number) for p in doc] == expected


def test_pages_are_read_as_they_are_asked_for(files):
    reader = norvaocr.Reader(workers=1)
    calls = []
    recognize = reader._engine.recognize
    reader._engine.recognize = lambda *args: calls.append(1) or recognize(*args)
    doc = reader.read(files)
    first = next(iter(doc))
    assert (Path(first.file).name, len(calls)) == ("a.png", 1)
    assert [p.number for p in doc] == [1, 1, 2] and len(calls) == 3
    assert [p.number for p in doc] == [1, 1, 2] and len(calls) == 3  # read once


@pytest.mark.parametrize("make, error, words", [
    (lambda d: d / "missing.png", FileNotFoundError, ["missing.png", "No such file"]),
    (lambda d: d / ("x" * 300 + ".png"), OSError, ["File name too long"]),
    (lambda d: d / "a.png" / "b.png", NotADirectoryError, ["Not a directory"]),
    (lambda d: d / "broken.png", ValueError, ["broken.png", "cannot read"]),
    (lambda d: d / "empty.pdf", ValueError, ["empty.pdf", "empty file"]),
    (lambda d: b"%PDF-1.4 not really", ValueError, ["<bytes>", "cannot read"]),
    (lambda d: b"", ValueError, ["empty file"]),
    (lambda d: np.zeros((10, 10, 3), np.float32), ValueError, ["uint8"]),
    (lambda d: np.zeros((0, 10, 3), np.uint8), ValueError, ["empty"]),
    (lambda d: np.zeros((10, 10, 2), np.uint8), ValueError, ["H x W x 3"]),
    (lambda d: 42, TypeError, ["int"]),
    (lambda d: io.StringIO("text"), TypeError, ["binary"]),
    (lambda d: str(d / "*.gif"), FileNotFoundError, ["no image or PDF file matches"]),
    (lambda d: d / "nothing", ValueError, ["no image or PDF file in this folder"]),
])
def test_bad_sources_raise_what_python_users_catch(reader, tmp_path, make, error, words):
    drawn(["x"]).save(tmp_path / "a.png")
    (tmp_path / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * 40)
    (tmp_path / "empty.pdf").write_bytes(b"")
    (tmp_path / "nothing").mkdir()
    with pytest.raises(error) as caught:
        reader.read(make(tmp_path))
    for word in words:
        assert word in str(caught.value), caught.value


def test_a_page_that_fails_late_names_its_file_and_page(reader, tmp_path):
    """A PNG whose header reads but whose data is cut off fails when its page is read."""
    drawn(PAGES[0]).save(tmp_path / "cut.png")
    data = (tmp_path / "cut.png").read_bytes()
    (tmp_path / "cut.png").write_bytes(data[:len(data) // 2])
    doc = reader.read([tmp_path / "cut.png", tmp_path / "cut.png"])
    for _ in range(2):  # and again when asked again
        with pytest.raises(ValueError, match=r"cut\.png: page 1: cannot read"):
            list(doc)


@pytest.mark.parametrize("pages, message", [(5, "selects no page"), ("x", "is not a page or range"),
                                            ("0-2", "is not a range of pages")])
def test_pages_that_select_nothing_are_refused(reader, files, pages, message):
    with pytest.raises(ValueError, match=message):
        reader.read(files / "a.png", pages=pages)


def test_models_that_do_not_load_raise_at_construction(tmp_path):
    with pytest.raises(FileNotFoundError, match="ppocrv6_det.onnx"):
        norvaocr.Reader(tmp_path)
    for name in ("ppocrv6_det.onnx", "ppocrv6_rec.onnx", "ppocrv6_dict.txt"):
        (tmp_path / name).write_bytes(b"not a model")
    with pytest.raises(RuntimeError, match="did not load"):
        norvaocr.Reader(tmp_path)


@pytest.mark.parametrize("options, message", [({"dpi": float("nan")}, "dpi"), ({"dpi": 10}, "dpi"),
                                              ({"workers": 0}, "workers")])
def test_settings_out_of_range_are_refused(options, message):
    with pytest.raises(ValueError, match=message):
        norvaocr.Reader(**options)


def test_a_reader_shared_by_threads_and_workers_reads_as_one_at_a_time(files):
    alone = [p.to_dict() for p in norvaocr.Reader(workers=1).read(files)]
    shared = norvaocr.Reader(workers=2)
    assert [p.to_dict() for p in shared.read(files)] == alone  # two engines, pages in order
    results, errors = {}, []

    def work(k):
        try:
            results[k] = [p.to_dict() for p in shared.read(files)]
        except Exception as e:  # noqa: BLE001 - said by the assertion below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and all(results[k] == alone for k in range(4))


def test_to_dict_is_plain_data(reader, files):
    page = next(iter(reader.read(files / "a.png")))
    data = json.loads(json.dumps(page.to_dict()))
    assert data["text"] == page.text and data["lines"][0]["words"][0]["text"] == page.lines[0].words[0].text


def test_a_document_writes_every_format(reader, files, tmp_path):
    import pypdfium2
    from lxml import etree

    doc = reader.read(files / "b.pdf")
    for suffix in ("hocr", "xml", "tsv", "txt", "json", "pdf"):
        doc.save(tmp_path / f"out.{suffix}")
    hocr = etree.fromstring((tmp_path / "out.hocr").read_bytes())
    titles = [d.get("title") for d in hocr.iter("{*}div") if d.get("class") == "ocr_page"]
    assert [t.split("ppageno ")[1].split(";")[0] for t in titles] == ["0", "1"]
    assert "Bravo" in (tmp_path / "out.xml").read_text() and "Charlie" in (tmp_path / "out.tsv").read_text()
    assert json.loads((tmp_path / "out.json").read_text())["pages"][1]["page"] == 2
    with pypdfium2.PdfDocument(tmp_path / "out.pdf") as pdf:
        for k, lines in enumerate(PAGES[1:]):
            text = pdf[k].get_textpage().get_text_range()
            assert all(squash(line) in squash(text) for line in lines), text
    with pytest.raises(ValueError, match="say which format"):
        doc.save(tmp_path / "out.unknown")


def test_a_searchable_pdf_of_bytes_and_refused_for_several_files(reader, files, tmp_path):
    import pypdfium2

    reader.read((files / "a.png").read_bytes()).save(tmp_path / "a.pdf")
    with pypdfium2.PdfDocument(tmp_path / "a.pdf") as pdf:
        assert squash(PAGES[0][0]) in squash(pdf[0].get_textpage().get_text_range())
    with pytest.raises(ValueError, match="one PDF or image file"):
        reader.read(files).save(tmp_path / "all.pdf")


@pytest.mark.parametrize("html, rows, header", [
    ("<table><tr><th>A</th><th>B</th></tr><tr><td>1</td><td>2</td></tr></table>", [["A", "B"], ["1", "2"]], True),
    ("<table><tr><td colspan=2>wide</td></tr><tr><td>x</td><td>y</td></tr></table>", [["wide", ""], ["x", "y"]],
     False),
    ("<table><tr><td rowspan=2>tall</td><td>a</td></tr><tr><td>b</td></tr></table>", [["tall", "a"], ["", "b"]],
     False),
    ("<table><tr><td>one</td></tr><tr><td>two</td><td>more</td></tr></table>", [["one", ""], ["two", "more"]],
     False),
    ("<table><tr><td colspan=x> a  <b>b</b> </td></tr></table>", [["a b"]], False),
    ("", [], False),
])
def test_table_rows_line_up_spanned_cells(html, rows, header):
    table = norvaocr.Table(html, [], 1.0)
    assert table.rows == rows
    frame = table.to_dataframe()
    assert frame.values.tolist() == (rows[1:] if header else rows)
    if header:
        assert list(frame.columns) == rows[0]


@pytest.fixture(scope="module")
def manual_page():
    try:
        reader = norvaocr.Reader(layout=True, tables=True, words=True, workers=1)
    except RuntimeError as e:
        pytest.skip(f"no layout or table model: {e}")
    return next(iter(reader.read(ROOT / "examples" / "manual_table.png")))


def test_layout_regions_reading_order_and_tables_of_a_real_page(manual_page):
    page = manual_page
    assert page.regions and sorted(page.reading_order) == sorted(set(page.reading_order))
    assert all(0 <= k < len(page.regions) for k in page.reading_order)
    # lines follow the reading order of their regions
    seen = [line.region for line in page.lines if line.region >= 0]
    firsts = list(dict.fromkeys(seen))
    assert firsts == page.reading_order
    [table] = page.tables
    assert table.html.startswith("<") and len(table.rows) >= 2 and len({len(r) for r in table.rows}) == 1
    assert table.to_dataframe().shape[1] == len(table.rows[0])
