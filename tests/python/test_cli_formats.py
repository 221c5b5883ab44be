"""norvaocr --format, -o, --pages and --skip-text on small drawn pages whose word boxes are known:
each output read back by a reader of its format (pdftotext, lxml, pandas, Tesseract's TSV)."""
import io
import json
import os
import resource
import stat
import subprocess
import sys
import threading

import pandas as pd
import pikepdf
import pytest
from lxml import etree
from PIL import Image, ImageDraw, ImageFont

from make_sample_page import FONT
from norvaocr import formats
from test_formats import pdf_words

# Lines of one page, each word drawn at a known place.
PAGES = [["Invoice number 2024 0117", "Total amount 348.50 EUR"],
         ["Second page of the file", "Shipping to Rotterdam harbour"],
         ["Third page closes it"]]
DPI = 150


def draw(lines):
    """The page image and its words with their boxes in pixels."""
    font = ImageFont.truetype(FONT, 34)
    page = Image.new("RGB", (900, 80 + 80 * len(lines)), "white")
    d = ImageDraw.Draw(page)
    words = []
    for k, line in enumerate(lines):
        x, y = 50, 40 + 80 * k
        for word in line.split():
            box = d.textbbox((x, y), word, font=font)
            d.text((x, y), word, fill="black", font=font)
            words.append((word, box))
            x = box[2] + d.textlength(" ", font=font)
    return page, words


@pytest.fixture(scope="module")
def docs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("formats")
    images = [draw(lines) for lines in PAGES]
    images[0][0].save(folder / "one.png", dpi=(DPI, DPI))
    images[0][0].save(folder / "scan.pdf", save_all=True, append_images=[im for im, _ in images[1:]],
                      resolution=DPI)
    return folder, [words for _, words in images]


def norvaocr(*args):
    return subprocess.run([sys.executable, "-m", "norvaocr", *map(str, args)], capture_output=True, text=True,
                          timeout=600)


def ok(*args):
    out = norvaocr(*args)
    assert out.returncode == 0, out.stderr
    return out


def engine_words():
    """Whether the engine gives word boxes; without them lines are cut by character counts,
    which in a proportional font puts a word up to a few characters off its ink."""
    import _norvaocr

    return "words" in (_norvaocr.Pipeline.run.__doc__ or "")


def assert_words_lie_over_drawn_words(pdf, page_no, drawn, scale):
    """pdftotext -bbox of one page: every drawn word is there, over its own place: on its
    line, overlapping its ink (with word boxes from the engine, each box holds the other's
    centre; the line boxes the detector finds are looser than the ink)."""
    got = [(t, tuple(v * scale for v in box)) for t, box in pdf_words(pdf, page_no)]
    assert [t for t, _ in got] == [w for w, _ in drawn]
    for (text, box), (_, want) in zip(got, drawn):
        assert box[1] <= centre(want)[1] <= box[3] and min(box[2], want[2]) > max(box[0], want[0]), (text, box, want)
        if engine_words():
            assert holds(box, centre(want)) and holds(want, centre(box)), (text, box, want)


def centre(box):
    return (box[0] + box[2]) / 2, (box[1] + box[3]) / 2


def holds(box, point):
    return box[0] <= point[0] <= box[2] and box[1] <= point[1] <= box[3]


@pytest.mark.parametrize("source", ["one.png", "scan.pdf"])
def test_searchable_pdf_gives_the_engines_text_over_the_words(docs, tmp_path, source):
    folder, drawn = docs
    out = tmp_path / "out.pdf"
    ok("--format", "pdf", folder / source, "-o", out)
    records = [json.loads(line) for line in ok("--json", folder / source).stdout.splitlines()]
    for k, record in enumerate(records):
        text = subprocess.run(["pdftotext", "-f", str(k + 1), "-l", str(k + 1), out, "-"], capture_output=True,
                              text=True, check=True).stdout
        assert text.split() == " ".join(i["text"] for i in record["items"]).split()
        assert_words_lie_over_drawn_words(out, k + 1, drawn[k], DPI / 72)
    if source.endswith(".pdf"):
        # The pages' own images are kept byte for byte, not re-encoded.
        with pikepdf.open(folder / source) as a, pikepdf.open(out) as b:
            assert len(a.pages) == len(b.pages)
            for pa, pb in zip(a.pages, b.pages):
                ia, ib = list(pa.get_images().values()), list(pb.get_images().values())
                assert [i.read_raw_bytes() for i in ia] == [i.read_raw_bytes() for i in ib]


def test_several_formats_into_a_folder_one_file_each(docs, tmp_path):
    folder, drawn = docs
    out = tmp_path / "out"
    ok("--format", "hocr,alto", "--format", "tsv", "--format", "text", "--json", folder / "one.png",
       folder / "scan.pdf", "-o", f"{out}/")
    names = sorted(p.name for p in out.iterdir())
    assert names == sorted(f"{stem}{suffix}" for stem in ("one", "scan")
                           for suffix in (".hocr", ".xml", ".tsv", ".txt", ".jsonl"))
    # Every format of the three-page PDF holds its three pages, in order.
    hocr = etree.parse(str(out / "scan.hocr"))
    assert len(hocr.xpath("//*[@class='ocr_page']")) == 3
    alto = etree.parse(str(out / "scan.xml"))
    assert [p.get("PHYSICAL_IMG_NR") for p in alto.iter("{*}Page")] == ["1", "2", "3"]
    rows = pd.read_csv(out / "scan.tsv", sep="\t", quoting=3, keep_default_na=False)
    words = rows[rows.level == 5]
    assert [" ".join(g.text) for _, g in words.groupby("page_num")] == [" ".join(lines) for lines in PAGES]
    assert (out / "scan.txt").read_text().split("\f")[:3] == ["\n".join(lines) + "\n" for lines in PAGES]
    assert [json.loads(line)["page"] for line in (out / "scan.jsonl").read_text().splitlines()] == [1, 2, 3]


def test_alto_of_real_reads_is_valid_against_its_published_schema(docs, alto_schema_of, tmp_path):
    """The engine's own reads: words from the recognizer, three pages in one document, and a
    real page's layout regions as tagged blocks."""
    from conftest import ROOT

    folder, _ = docs
    ok("--layout", "--format", "alto", folder / "scan.pdf", ROOT / "examples" / "manual_table.png",
       "-o", f"{tmp_path}/")
    for name, pages in (("scan.xml", 3), ("manual_table.xml", 1)):
        document = (tmp_path / name).read_text(encoding="utf-8")
        tree = etree.fromstring(document.encode())
        assert len(tree.findall(".//{*}Page")) == pages
        assert len(tree.findall(".//{*}String")) > 10
        errors = [str(e).splitlines()[0] for e in alto_schema_of(document).iter_errors(document)]
        assert errors == [], name
    assert etree.parse(str(tmp_path / "manual_table.xml")).findall(".//{*}LayoutTag")


@pytest.mark.parametrize("ranges, pages", [("2", [2]), ("1-2", [1, 2]), ("2-", [2, 3]), ("3,1", [1, 3])])
def test_pages_ranges_pick_the_pages_of_each_file(docs, ranges, pages):
    folder, _ = docs
    out = ok("--json", "--pages", ranges, folder / "scan.pdf")
    assert [json.loads(line)["page"] for line in out.stdout.splitlines()] == pages


@pytest.mark.parametrize("args, message", [
    (["--pages", "0"], "--pages"), (["--pages", "3-1"], "--pages"), (["--pages", "a-b"], "--pages"),
    (["--format", "docx"], "unknown format"),
    (["--format", "pdf"], "-o FILE.pdf"),
    (["--format", "hocr,alto"], "several formats need -o FOLDER/"),
    (["--format", "hocr,alto", "-o", "x.hocr"], "several formats need a folder"),
    (["-o", "/nonexistent/folder/out.txt"], "No such file or directory"),
    (["--format", "hocr", "-o", "/dev/null/"], "-o /dev/null/"),
])
def test_usage_errors(docs, args, message):
    folder, _ = docs
    out = norvaocr(*args, folder / "one.png")
    assert out.returncode == 2
    assert message in out.stderr


def test_o_writes_into_a_fifo_and_through_a_symlink_leaving_both_in_place(docs, tmp_path):
    """A rename over the named path would put a regular file in place of a FIFO or a device
    (-o /dev/null run as root) and of a symlink."""
    folder, drawn = docs
    fifo = tmp_path / "out.fifo"
    os.mkfifo(fifo)
    got = []
    # A daemon: should the FIFO never be opened, the test fails instead of waiting for ever.
    reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()), daemon=True)
    reader.start()
    ok("--format", "hocr", "-o", fifo, folder / "one.png")
    reader.join(timeout=60)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode) and got
    assert etree.fromstring(got[0]).xpath("//*[@class='ocrx_word']/text()") == [w for w, _ in drawn[0]]

    (tmp_path / "kept.txt").write_text("old\n")
    (tmp_path / "link.txt").symlink_to("kept.txt")
    ok("-o", tmp_path / "link.txt", folder / "one.png")
    assert os.readlink(tmp_path / "link.txt") == "kept.txt"
    assert (tmp_path / "kept.txt").read_text() == "".join(line + "\n" for line in PAGES[0])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kept.txt", "link.txt", "out.fifo"]


@pytest.mark.parametrize("args", [["--format", "text"], ["--format", "hocr"], ["--format", "pdf"]])
def test_a_file_that_cannot_be_written_is_said_exits_1_and_leaves_nothing(docs, tmp_path, args):
    folder, _ = docs
    target = tmp_path / ("out.pdf" if "pdf" in args else "out.txt")

    def small_files():  # writes past 100 bytes fail with EFBIG (Python ignores SIGXFSZ)
        resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))

    out = subprocess.run([sys.executable, "-m", "norvaocr", *args, "-o", str(target), str(folder / "scan.pdf")],
                         capture_output=True, text=True, timeout=600, preexec_fn=small_files)
    assert out.returncode == 1, out.stderr
    [said] = out.stderr.splitlines()
    assert said.startswith("norvaocr: ") and str(target) in said and "File too large" in said, out.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("args, target", [(["-o", "{d}/one.png", "{d}/one.png"], "one.png"),
                                          (["--format", "pdf", "{d}", "-o", "{d}/"], "scan.pdf"),
                                          (["--format", "text", "{d}/one.png", "-o", "{d}/"], None)])
def test_an_output_over_one_of_the_inputs_is_refused(docs, tmp_path, args, target):
    folder, _ = docs
    for name in ("one.png", "scan.pdf"):
        (tmp_path / name).write_bytes((folder / name).read_bytes())
    out = norvaocr(*[a.format(d=tmp_path) for a in args])
    for name in ("one.png", "scan.pdf"):
        assert (tmp_path / name).read_bytes() == (folder / name).read_bytes()
    if target is None:  # one.txt beside one.png is no input
        assert out.returncode == 0, out.stderr
        return
    assert out.returncode == 2 and out.stderr.endswith(f"{tmp_path / target} is one of the inputs; it would be "
                                                       "overwritten\n"), out.stderr


def test_one_format_of_one_file_goes_to_standard_output(docs):
    folder, drawn = docs
    hocr = ok("--format", "hocr", folder / "one.png").stdout
    words = etree.fromstring(hocr.encode()).xpath("//*[@class='ocrx_word']/text()")
    assert words == [w for w, _ in drawn[0]]


def test_tsv_has_tesseracts_columns_and_boxes(docs, tmp_path):
    folder, drawn = docs
    ours = pd.read_csv(io.StringIO(ok("--format", "tsv", folder / "one.png").stdout), sep="\t", quoting=3,
                       keep_default_na=False)
    subprocess.run(["tesseract", folder / "one.png", tmp_path / "t", "tsv"], capture_output=True, check=True)
    theirs = pd.read_csv(tmp_path / "t.tsv", sep="\t", quoting=3, keep_default_na=False)
    assert list(ours.columns) == list(theirs.columns)
    assert list(ours.dtypes) == list(theirs.dtypes)
    assert sorted(ours.level.unique()) == sorted(theirs.level.unique())
    mine = ours[ours.level == 5]
    assert list(mine.text) == [w for w, _ in drawn[0]]
    tess = {r.text: (r.left, r.top, r.left + r.width, r.top + r.height) for r in theirs[theirs.level == 5].itertuples()}
    for r in mine.itertuples():
        box = (r.left, r.top, r.left + r.width, r.top + r.height)
        assert holds(box, centre(tess[r.text])) and holds(tess[r.text], centre(box)), r.text
        assert 0 <= r.conf <= 100


def content(page):
    contents = page.obj.Contents
    return b"".join(s.read_bytes() for s in (contents if isinstance(contents, pikepdf.Array) else [contents]))


def test_skip_text_leaves_pages_that_hold_text_as_they_are(docs, tmp_path):
    folder, drawn = docs
    # A two-page PDF whose first page already holds a text layer and whose second is an image.
    mixed = tmp_path / "mixed.pdf"
    image = folder / "one.png"
    page = formats.make_page([{"text": "already there", "confidence": 1.0,
                               "box": [[50, 40], [400, 40], [400, 80], [50, 80]]}], (900, 240))
    formats.searchable_pdf(image, {1: page}, tmp_path / "layered.pdf")
    with pikepdf.open(tmp_path / "layered.pdf") as pdf, pikepdf.open(folder / "scan.pdf") as scan:
        pdf.pages.append(scan.pages[1])
        pdf.save(mixed)
    out = tmp_path / "out.pdf"
    ok("--format", "pdf", "--skip-text", mixed, "-o", out)
    with pikepdf.open(mixed) as a, pikepdf.open(out) as b:
        assert content(a.pages[0]) == content(b.pages[0])
    first = subprocess.run(["pdftotext", "-f", "1", "-l", "1", out, "-"], capture_output=True, text=True).stdout
    assert first.split() == ["already", "there"]
    assert_words_lie_over_drawn_words(out, 2, drawn[1], DPI / 72)
    out = ok("--json", "--skip-text", mixed)
    skipped = [json.loads(line) for line in out.stdout.splitlines()]
    assert [(r["page"], r.get("skipped")) for r in skipped] == [(1, "has text"), (2, None)]
    assert out.stderr == f"norvaocr: {mixed}: page 1: holds text already: left unread\n"


def test_layout_regions_and_reading_order_reach_the_hocr(tmp_path):
    """--layout on a real page (a heading, paragraphs and a table): one ocr_carea per region,
    labelled, its words in the layout's reading order."""
    from conftest import ROOT

    ok("--layout", "--format", "hocr,json", ROOT / "examples" / "manual_table.png", "-o", f"{tmp_path}/")
    hocr = etree.parse(str(tmp_path / "manual_table.hocr"))
    areas = hocr.xpath("//*[@class='ocr_carea']")
    labels = [a.get("title").split("x_label ")[1] for a in areas]
    assert {"paragraph_title", "text", "table"} <= set(labels)
    (record,) = [json.loads(line) for line in (tmp_path / "manual_table.jsonl").read_text().splitlines()]
    in_order = [w for i in record["reading_order"] for w in record["items"][i]["text"].split()]
    assert hocr.xpath("//*[@class='ocrx_word']/text()") == in_order
