"""The command's edges: --pages that picks nothing, outputs that cannot be written, standard
input, the system's causes for a path, pages with /Rotate, and outputs of inputs that share a
name."""
import json
import os
import subprocess
import sys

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
