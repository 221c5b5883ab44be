"""The command's edges: --pages that picks nothing, outputs that cannot be written, standard
input, the system's causes for a path, pages with /Rotate, and outputs of inputs that share a
name."""
import json
import os
import resource
import signal
import subprocess
import sys
import time

import numpy as np
import pikepdf
import pytest
from PIL import Image, ImageDraw, ImageFont

from make_sample_page import FONT
from page_checks import squash

LINES = ["First line on top", "Second line below", "Third line last"]


def drawn(lines=LINES):
    font = ImageFont.truetype(FONT, 34)
    page = Image.new("RGB", (900, 60 + 80 * len(lines)), "white")
    d = ImageDraw.Draw(page)
    for k, text in enumerate(lines):
        d.text((40, 30 + 80 * k), text, fill="black", font=font)
    return page


@pytest.fixture(scope="module")
def docs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("edges")
    drawn().save(folder / "scan.png")
    drawn(LINES[:1]).save(folder / "scan.pdf", save_all=True, append_images=[drawn(LINES[1:])], resolution=150)
    return folder


def norvaocr(*args, **kwargs):
    return subprocess.run([sys.executable, "-m", "norvaocr", *map(str, args)], capture_output=True, timeout=600,
                          **kwargs)


def text_of(out):
    return out.stdout.decode() if isinstance(out.stdout, bytes) else out.stdout


def test_pages_that_pick_nothing_are_said_and_fail(docs):
    out = norvaocr("--pages", "99", docs / "scan.png", text=True)
    assert out.returncode == 1 and out.stdout == ""
    assert out.stderr == f"norvaocr: {docs / 'scan.png'}: --pages 99 picks none of its 1 page\n"
    # A file of which nothing is picked is said; the run reads the pages of the others.
    out = norvaocr("--json", "--pages", "2", docs / "scan.png", docs / "scan.pdf", text=True)
    assert out.returncode == 0, out.stderr
    assert [json.loads(line)["page"] for line in out.stdout.splitlines()] == [2]
    assert "scan.png: --pages 2 picks none of its 1 page" in out.stderr


def test_an_output_folder_that_cannot_be_written_is_refused_before_reading(docs, tmp_path):
    if os.geteuid() == 0:
        target = "/proc/"  # no permission keeps root out; /proc takes no new files
    else:
        target = tmp_path / "locked"
        target.mkdir(mode=0o555)
        target = f"{target}/"
    out = norvaocr(docs / "scan.png", "-o", target, text=True)
    assert out.returncode == 2 and out.stdout == ""
    [said] = out.stderr.splitlines()
    assert said.startswith(f"norvaocr: -o {target}: "), said


@pytest.mark.parametrize("name", ["scan.png", "scan.pdf"])
def test_standard_input_reads_an_image_or_a_pdf(docs, tmp_path, name):
    data = (docs / name).read_bytes()
    out = norvaocr("--json", "-", input=data)
    assert out.returncode == 0, out.stderr
    records = [json.loads(line) for line in text_of(out).splitlines()]
    assert {r["file"] for r in records} == {"-"}
    read = " ".join(item["text"] for r in records for item in r["items"])
    assert all(squash(line) in squash(read) for line in LINES)
    out = norvaocr("--format", "text,pdf", "-", "-o", f"{tmp_path}/", input=data)
    assert out.returncode == 0, out.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["stdin.pdf", "stdin.txt"]
    assert squash(LINES[0]) in squash((tmp_path / "stdin.txt").read_text())


def test_standard_input_that_is_no_page_is_said(docs):
    out = norvaocr("-", docs / "scan.png", input=b"plain text", text=False)
    assert out.returncode == 1
    assert out.stderr.decode().startswith("norvaocr: -: cannot read: ")
    assert squash(LINES[0]) in squash(text_of(out))


@pytest.mark.parametrize("name, cause", [("x" * 300 + ".png", "File name too long"),
                                         ("scan.png/page.png", "Not a directory"),
                                         ("missing.png", "no such file or folder")])
def test_a_path_that_names_nothing_gives_the_systems_cause(docs, name, cause):
    out = norvaocr(docs / name, text=True)
    assert out.returncode == 1
    assert out.stderr == f"norvaocr: {docs / name}: {cause}\n"


def test_o_folder_gets_one_file_per_input_though_they_share_a_stem(docs, tmp_path):
    out = norvaocr(docs / "scan.png", docs / "scan.pdf", "-o", f"{tmp_path}/", text=True)
    assert out.returncode == 0, out.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["scan.pdf.txt", "scan.txt"]
    assert squash((tmp_path / "scan.txt").read_text()) == squash("".join(LINES))
    assert squash((tmp_path / "scan.pdf.txt").read_text().replace("\f", "")) == squash("".join(LINES))


def turned_pdf(path, rotate, stored_upright):
    """A one-page PDF with /Rotate: its image stored turned so that the page shows upright
    (a scanner's way), or stored upright so that the page shows turned (a viewer's turn)."""
    page = drawn()
    (page if stored_upright else page.rotate(rotate, expand=True)).save(path, resolution=150)
    with pikepdf.open(path, allow_overwriting_input=True) as pdf:
        pdf.pages[0].Rotate = rotate
        pdf.save(path)


@pytest.mark.parametrize("rotate", [90, 270])
@pytest.mark.parametrize("stored_upright", [False, True])
def test_a_page_with_rotate_reads_in_its_upright_order(tmp_path, rotate, stored_upright):
    path = tmp_path / "turned.pdf"
    turned_pdf(path, rotate, stored_upright)
    out = norvaocr(path, text=True)
    assert out.returncode == 0, out.stderr
    assert [squash(line) for line in out.stdout.splitlines()] == [squash(line) for line in LINES]


@pytest.mark.parametrize("rotate", [90, 270])
@pytest.mark.parametrize("stored_upright", [False, True])
def test_the_text_layer_of_a_page_with_rotate_lies_over_its_words(tmp_path, rotate, stored_upright):
    source, out = tmp_path / "turned.pdf", tmp_path / "out.pdf"
    turned_pdf(source, rotate, stored_upright)
    done = norvaocr("--format", "pdf", source, "-o", out, text=True)
    assert done.returncode == 0, done.stderr
    assert_layer_over_ink(out)


def assert_layer_over_ink(out):
    """Each word of the text layer, in the page as shown, covers ink; all the words are there."""
    import pypdfium2
    from test_formats import pdf_words

    words = pdf_words(out)
    assert sorted(w for w, _ in words) == sorted(" ".join(LINES).split())  # in the order the extractor takes
    scale = 2  # points to pixels of the rendering
    with pypdfium2.PdfDocument(out) as pdf:
        shown = np.asarray(pdf[0].render(scale=scale).to_pil().convert("L"))
    for word, box in words:
        x0, y0, x1, y1 = (round(v * scale) for v in box)
        ink = shown[y0:y1, x0:x1] < 128
        assert ink.mean() > 0.05, (word, box)


def long_pdf(path, pages):
    first, *rest = [drawn([f"Page number {k + 1}"] * 3) for k in range(pages)]
    first.save(path, save_all=True, append_images=rest, resolution=150)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_a_run_ended_by_a_signal_leaves_the_output_as_it_was(tmp_path, signum):
    source, out = tmp_path / "long.pdf", tmp_path / "out.txt"
    long_pdf(source, 40)
    out.write_text("kept\n")
    process = subprocess.Popen([sys.executable, "-m", "norvaocr", source, "-o", out], stderr=subprocess.PIPE)
    partial = tmp_path / "out.txt.part"
    deadline = time.monotonic() + 300
    while not (partial.exists() and partial.stat().st_size > 0):  # pages are being written
        assert process.poll() is None and time.monotonic() < deadline, process.stderr.read()
        time.sleep(0.05)
    process.send_signal(signum)
    process.wait(timeout=300)
    assert process.returncode in (130, -signum)
    assert out.read_text() == "kept\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["long.pdf", "out.txt"]


def test_a_full_disk_stops_the_run_at_the_first_page_it_cannot_write(docs, tmp_path):
    """The cut-off image after the PDF opens, and fails only when its page is read: it would be
    named, were the run to go on."""
    source = tmp_path / "long.pdf"
    long_pdf(source, 3)
    drawn().save(tmp_path / "broken.png")
    data = (tmp_path / "broken.png").read_bytes()
    (tmp_path / "broken.png").write_bytes(data[:len(data) // 2])
    out = tmp_path / "out" / "out.jsonl"
    out.parent.mkdir()

    def small_files():  # writes past 1000 bytes fail with EFBIG, as on a full disk
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))

    done = subprocess.run([sys.executable, "-m", "norvaocr", "--json", source, tmp_path / "broken.png", "-o", out],
                          capture_output=True, text=True, timeout=600, preexec_fn=small_files)
    assert done.returncode == 1
    said = done.stderr.splitlines()
    assert len(said) == 1 and "File too large" in said[0] and "broken.png" not in done.stderr, said
    assert list(out.parent.iterdir()) == []
