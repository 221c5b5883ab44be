"""The norvaocr command on small generated pages: every input kind, in input order, as text and
as JSON lines; unreadable files; --workers; the progress bar; features whose model is missing."""
import fcntl
import json
import os
import pty
import re
import struct
import subprocess
import sys
import termios
from pathlib import Path

import pytest
from PIL import Image, ImageDraw, ImageFont

from conftest import DEPS
from make_sample_page import FONT, render_page
from page_checks import squash

HEADER = re.compile(r"^==> (.*), page (\d+) <==$", re.M)
COMMAND = Path(sys.executable).parent / "norvaocr"


def draw(lines):
    font = ImageFont.truetype(FONT, 34)
    page = Image.new("RGB", (760, 60 + 70 * len(lines)), "white")
    d = ImageDraw.Draw(page)
    for k, text in enumerate(lines):
        d.text((40, 30 + 70 * k), text, fill="black", font=font)
    return page


# file name -> the lines of each of its pages
DOCS = {
    "a.png": [["Alpha first page", "Invoice 2024-0117"]],
    "b.jpg": [["Bravo second file"]],
    "c.tif": [["Charlie frame one"], ["Charlie frame two"]],
    "d.webp": [["Delta webp page"]],
    "e.pdf": [["Echo portable one"], ["Echo portable two"]],
}


@pytest.fixture(scope="module")
def docs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("docs")
    for name, pages in DOCS.items():
        first, *rest = [draw(lines) for lines in pages]
        extra = {"save_all": True, "append_images": rest} if rest else {}
        if name.endswith(".pdf"):
            extra["resolution"] = 150  # rendered back at the command's 150 dpi: the same size
        if name.endswith(".webp"):
            extra["lossless"] = True
        first.save(folder / name, **extra)
    (folder / "notes.txt").write_text("not a page")  # a folder's other files are passed over
    return folder


def norvaocr(*args, stderr=subprocess.PIPE, env=None, script=False):
    command = [str(COMMAND)] if script else [sys.executable, "-m", "norvaocr"]
    return subprocess.run(command + [str(a) for a in args], stdout=subprocess.PIPE, stderr=stderr, text=True,
                          timeout=600, env=env)


def expected_pages(*names):
    return [(name, k + 1) for name in names for k in range(len(DOCS[name]))]


def json_pages(stdout):
    return [json.loads(line) for line in stdout.splitlines()]


def assert_page_reads(text, lines):
    for line in lines:
        assert squash(line) in squash(text), (line, text)


def test_text_output_reads_every_kind_of_file_in_folder_order(docs):
    out = norvaocr(docs, script=True)
    assert out.returncode == 0, out.stderr
    headers = [(Path(f).name, int(n)) for f, n in HEADER.findall(out.stdout)]
    assert headers == expected_pages(*DOCS)
    blocks = HEADER.split(out.stdout)[1:]
    for (name, number), text in zip(headers, blocks[2::3]):
        assert_page_reads(text, DOCS[name][number - 1])


def test_a_single_page_prints_its_lines_alone(docs):
    out = norvaocr(docs / "a.png")
    assert out.returncode == 0, out.stderr
    assert [squash(line) for line in out.stdout.splitlines()] == [squash(line) for line in DOCS["a.png"][0]]


def test_json_lines_one_object_per_page_with_plain_items(docs):
    out = norvaocr("--json", docs / "c.tif", docs / "e.pdf")
    assert out.returncode == 0, out.stderr
    records = json_pages(out.stdout)
    assert [(Path(r["file"]).name, r["page"]) for r in records] == expected_pages("c.tif", "e.pdf")
    for record in records:
        assert record["file"] == str(docs / Path(record["file"]).name)
        assert_page_reads(" ".join(item["text"] for item in record["items"]),
                          DOCS[Path(record["file"]).name][record["page"] - 1])
        for item in record["items"]:
            assert 0.5 <= item["confidence"] <= 1
            assert len(item["box"]) == 4 and all(len(corner) == 2 for corner in item["box"])


def test_input_order_is_kept_and_workers_change_nothing(docs):
    """Arguments in the order given, a glob's matches and a folder's entries sorted; the same
    output from one process and from two."""
    args = ["--json", docs / "d.webp", str(docs / "[eab].*"), docs]
    one, two = norvaocr(*args, "--workers", "1"), norvaocr(*args, "--workers", "2")
    assert one.returncode == two.returncode == 0, (one.stderr, two.stderr)
    got = [(Path(r["file"]).name, r["page"]) for r in json_pages(one.stdout)]
    assert got == expected_pages("d.webp", "a.png", "b.jpg", "e.pdf", *DOCS)
    assert two.stdout == one.stdout


@pytest.fixture(scope="module")
def with_bad_files(docs, tmp_path_factory):
    folder = tmp_path_factory.mktemp("bad")
    for name in ("a.png", "e.pdf"):
        (folder / name).symlink_to(docs / name)
    png = (docs / "a.png").read_bytes()
    (folder / "b_garbage.png").write_bytes(b"this is no image")
    (folder / "c_cut.png").write_bytes(png[: len(png) // 2])  # its header reads, its pixels do not
    (folder / "d_garbage.pdf").write_bytes(b"%PDF-1.7\nnothing else")
    return folder, ["b_garbage.png", "c_cut.png", "d_garbage.pdf", "missing.png"]


@pytest.mark.parametrize("workers", ["1", "2"])
def test_unreadable_files_are_named_once_and_the_others_read(with_bad_files, workers):
    folder, bad = with_bad_files
    out = norvaocr("--json", "--workers", workers, folder, folder / "missing.png")
    assert out.returncode == 1
    for name in bad:
        assert len([line for line in out.stderr.splitlines() if name in line]) == 1, (name, out.stderr)
    records = json_pages(out.stdout)
    assert [(Path(r["file"]).name, r["page"]) for r in records] == expected_pages("a.png", "e.pdf")


def test_progress_bar_only_on_a_terminal(docs):
    piped = norvaocr(docs / "e.pdf")
    assert piped.returncode == 0
    assert "page" not in piped.stderr and "\r" not in piped.stderr, piped.stderr
    main, secondary = pty.openpty()
    fcntl.ioctl(secondary, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))  # a new pty is 0 wide
    try:
        tty = norvaocr(docs / "e.pdf", stderr=secondary)
        os.close(secondary)
        shown = b""
        while True:
            try:
                chunk = os.read(main, 4096)
            except OSError:  # the terminal's other end is closed and drained
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(main)
    assert tty.returncode == 0
    assert "2/2" in shown.decode() and "page" in shown.decode(), shown
    assert tty.stdout == piped.stdout


@pytest.fixture(scope="module")
def no_layout_models(tmp_path_factory):
    """The models folder without a layout model."""
    folder = tmp_path_factory.mktemp("models")
    for entry in (DEPS / "models").iterdir():
        if "layout" not in entry.name:
            (folder / entry.name).symlink_to(entry.resolve())
    return folder


@pytest.mark.parametrize("flags", [["--layout"], ["--tables"], ["--layout", "--tables"]])
def test_layout_features_without_a_layout_model_say_so_once_and_read_text(docs, no_layout_models, flags):
    out = norvaocr(*flags, "--workers", "2", "--models", no_layout_models, docs / "c.tif")
    assert out.returncode == 0, out.stderr
    said = [line for line in out.stderr.splitlines() if "no layout model" in line]
    assert len(said) == 1 and all(flag in said[0] for flag in flags), out.stderr
    for lines in DOCS["c.tif"]:
        assert_page_reads(out.stdout, lines)


def test_orientation_turns_a_turned_page_upright(tmp_path):
    lines = render_page(tmp_path / "page.png")
    Image.open(tmp_path / "page.png").transpose(Image.Transpose.ROTATE_270).save(tmp_path / "turned.png")
    out = norvaocr("--json", "--orientation", tmp_path / "turned.png")
    assert out.returncode == 0, out.stderr
    [record] = json_pages(out.stdout)
    assert record["orientation"] == 90
    assert_page_reads(" ".join(item["text"] for item in record["items"]), lines)


@pytest.mark.parametrize("args", [[], ["--workers", "0", "x.png"], ["--dpi", "0", "x.png"], ["--dpi", "5000", "x.png"]])
def test_usage_errors_exit_2(args):
    out = norvaocr(*args)
    assert out.returncode == 2 and out.stdout == "" and "usage: norvaocr" in out.stderr


@pytest.mark.parametrize("variable, workers, threads", [(None, 1, 8), (None, 2, 4), (None, 3, 2), (None, 16, 1),
                                                        ("3", 2, 0)])
def test_threads_per_worker_are_the_usable_cores_shared_unless_set(monkeypatch, variable, workers, threads):
    from norvaocr import cli

    monkeypatch.setattr(cli, "usable_cores", lambda: 8)
    if variable is None:
        monkeypatch.delenv("ORT_NUM_THREADS", raising=False)
    else:
        monkeypatch.setenv("ORT_NUM_THREADS", variable)
    args = cli.parse_args(["--workers", str(workers), "x.png"])
    models = {"det": "d", "rec": "r", "dict": "t", "cls": "", "doc_ori": "", "layout": ""}
    assert cli.choose_options(args, models, print).threads == threads


@pytest.mark.parametrize("flags", [["--layout"], ["--tables"]])
def test_layout_lines_follow_the_reading_order(tmp_path, flags):
    import _norvaocr

    if not _norvaocr.default_models()["layout"]:
        pytest.skip("no layout model installed with the module")
    lines = render_page(tmp_path / "page.png")
    out = norvaocr("--json", *flags, tmp_path / "page.png")
    text = norvaocr(*flags, tmp_path / "page.png")
    assert out.returncode == text.returncode == 0, (out.stderr, text.stderr)
    [record] = json_pages(out.stdout)
    assert sorted(record["reading_order"]) == list(range(len(record["items"])))
    printed = [line for line in text.stdout.splitlines() if line]
    assert printed[:len(record["items"])] == [record["items"][i]["text"] for i in record["reading_order"]]
    assert_page_reads(text.stdout, lines)
    assert ("tables" in record) and (record["layout"] != [])
