"""The norvaocr command on hostile inputs: special files, symlink loops, names that are no
UTF-8, folders with nothing to read, empty, encrypted and huge PDFs, many-frame TIFFs."""
import base64
import hashlib
import json
import os
from pathlib import Path

import pytest
from PIL import Image

from test_cli import HEADER, draw, json_pages, norvaocr


@pytest.fixture(scope="module")
def page_png(tmp_path_factory):
    path = tmp_path_factory.mktemp("page") / "page.png"
    draw(["Hostile inputs read"]).save(path)
    return path


def names(records):
    return [(r["file"], r["page"]) for r in records]


def test_special_files_and_symlink_loops_are_named_and_the_rest_read(tmp_path, page_png):
    folder = tmp_path / "in"
    folder.mkdir()
    (folder / "a.png").write_bytes(page_png.read_bytes())
    (folder / "loop.png").symlink_to("loop.png")             # ELOOP
    (folder / "gone.png").symlink_to(tmp_path / "nowhere")   # dangling
    os.mkfifo(folder / "pipe.png")                            # a folder passes FIFOs over
    out = norvaocr("--json", folder, folder / "pipe.png", str(folder / "p*.png"), "/dev/null")
    assert out.returncode == 1
    assert names(json_pages(out.stdout)) == [(str(folder / "a.png"), 1)]
    said = out.stderr.splitlines()
    for name, reason in [("loop.png", "Too many levels of symbolic links"), ("gone.png", "No such file"),
                         ("pipe.png", "not a regular file (a FIFO)"), ("/dev/null", "a character device")]:
        assert [line for line in said if name in line and reason in line], (name, out.stderr)
    # named twice (once by name, once by the glob): said twice, never opened
    assert len([line for line in said if "pipe.png" in line]) == 2, out.stderr


def test_a_walk_through_a_symlink_to_a_parent_reads_each_file_once(tmp_path, page_png):
    root = tmp_path / "tree"
    (root / "sub").mkdir(parents=True)
    (root / "a.png").write_bytes(page_png.read_bytes())
    (root / "sub" / "b.png").write_bytes(page_png.read_bytes())
    (root / "sub" / "up").symlink_to("..")
    (root / "sub" / "same.png").symlink_to("b.png")  # another name for b.png
    out = norvaocr("--json", str(root / "**" / "*.png"))
    assert out.returncode == 0, out.stderr
    assert names(json_pages(out.stdout)) == [(str(root / "a.png"), 1), (str(root / "sub" / "b.png"), 1)]


def test_nothing_to_read_is_said_and_exits_1(tmp_path):
    (tmp_path / "empty").mkdir()
    (tmp_path / "notes").mkdir()
    (tmp_path / "notes" / "readme.txt").write_text("no page")
    (tmp_path / "zero.pdf").write_bytes(b"")
    out = norvaocr(tmp_path / "empty", tmp_path / "notes", tmp_path / "zero.pdf", str(tmp_path / "*.webp"))
    assert out.returncode == 1 and out.stdout == ""
    assert out.stderr.splitlines() == [
        f"norvaocr: {tmp_path / 'empty'}: no image or PDF file in this folder",
        f"norvaocr: {tmp_path / 'notes'}: no image or PDF file in this folder",
        f"norvaocr: {tmp_path / 'zero.pdf'}: empty file",
        f"norvaocr: {tmp_path / '*.webp'}: no image or PDF file matches"]


def test_names_that_are_no_utf8_stay_valid_json_and_one_line_of_text(tmp_path, page_png):
    folder = tmp_path / "names"
    folder.mkdir()
    raw_names = [b"caf\xe9.png", b"new\nline.png"]
    for raw in raw_names:
        (folder / os.fsdecode(raw)).write_bytes(page_png.read_bytes())
    env = dict(os.environ, PYTHONIOENCODING="ascii:strict")  # a strict standard output changes nothing
    out = norvaocr("--json", folder, env=env)
    assert out.returncode == 0, out.stderr
    files = [json.loads(line)["file"] for line in out.stdout.splitlines()]  # json.loads takes only UTF-8 text
    assert files == [{"bytes": base64.b64encode(os.fsencode(folder) + b"/caf\xe9.png").decode()},
                     str(folder) + "/new\nline.png"]
    assert base64.b64decode(files[0]["bytes"]) == os.fsencode(folder / os.fsdecode(raw_names[0]))
    text = norvaocr(folder, env=env)
    assert text.returncode == 0, text.stderr
    assert HEADER.findall(text.stdout) == [(f'"{folder}/caf\\xe9.png"', "1"), (f'"{folder}/new\\nline.png"', "1")]


def test_an_empty_pdf_and_a_broken_one_are_called_pdfs(tmp_path):
    (tmp_path / "zero.pdf").write_bytes(b"")
    (tmp_path / "notapdf.pdf").write_bytes(b"plain text, not a PDF")
    out = norvaocr(tmp_path / "zero.pdf", tmp_path / "notapdf.pdf")
    assert out.returncode == 1
    assert "zero.pdf: empty file" in out.stderr
    assert "cannot identify image file" not in out.stderr and "notapdf.pdf: cannot read" in out.stderr


def _rc4(key, data):
    s, j = list(range(256)), 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) % 256
        s[i], s[j] = s[j], s[i]
    out, i, j = bytearray(), 0, 0
    for byte in data:
        i = (i + 1) % 256
        j = (j + s[i]) % 256
        s[i], s[j] = s[j], s[i]
        out.append(byte ^ s[(s[i] + s[j]) % 256])
    return bytes(out)


def encrypted_pdf(path, password):
    """A one-page PDF under the standard 40-bit security handler (revision 2), opened only
    with `password`. The page has no content, so no object needs encrypting but the check
    values."""
    pad = bytes.fromhex("28BF4E5E4E758A4164004E56FFFA01082E2E00B6D0683E802F0CA9FE6453697A")
    padded = (password.encode() + pad)[:32]
    owner = _rc4(hashlib.md5(padded).digest()[:5], padded)  # owner password = user password
    permissions, file_id = -4, b"0123456789abcdef"
    key = hashlib.md5(padded + owner + permissions.to_bytes(4, "little", signed=True) + file_id).digest()[:5]
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >>",
               b"<< /Filter /Standard /V 1 /R 2 /O <%s> /U <%s> /P %d >>"
               % (owner.hex().encode(), _rc4(key, pad).hex().encode(), permissions)]
    body, offsets = b"%PDF-1.4\n", []
    for k, obj in enumerate(objects, 1):
        offsets.append(len(body))
        body += b"%d 0 obj\n%s\nendobj\n" % (k, obj)
    xref = len(body)
    body += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    body += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    body += b"trailer\n<< /Size %d /Root 1 0 R /Encrypt 4 0 R /ID [<%s> <%s>] >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, file_id.hex().encode(), file_id.hex().encode(), xref)
    path.write_bytes(body)


@pytest.mark.parametrize("args, said", [([], "encrypted: give its password with --password"),
                                        (["--password", "wrong"], "the password given does not open it"),
                                        (["--password", "s3cret"], None)])
def test_encrypted_pdf_opens_with_its_password(tmp_path, args, said):
    encrypted_pdf(tmp_path / "locked.pdf", "s3cret")
    out = norvaocr("--json", *args, tmp_path / "locked.pdf")
    if said is None:
        assert out.returncode == 0, out.stderr
        assert names(json_pages(out.stdout)) == [(str(tmp_path / "locked.pdf"), 1)]
    else:
        assert out.returncode == 1 and out.stdout == ""
        assert out.stderr == f"norvaocr: {tmp_path / 'locked.pdf'}: {said}\n"


def test_the_password_can_come_from_a_file_kept_out_of_the_process_list(tmp_path):
    encrypted_pdf(tmp_path / "locked.pdf", "s3cret")
    (tmp_path / "secret").write_text("s3cret\n")
    out = norvaocr("--json", "--password-file", tmp_path / "secret", tmp_path / "locked.pdf")
    assert out.returncode == 0, out.stderr
    assert names(json_pages(out.stdout)) == [(str(tmp_path / "locked.pdf"), 1)]
    # A file that cannot be read, or both ways at once, is a usage error.
    out = norvaocr("--password-file", tmp_path / "missing", tmp_path / "locked.pdf")
    assert out.returncode == 2 and out.stdout == ""
    assert f"--password-file {tmp_path / 'missing'}: cannot read: No such file or directory" in out.stderr
    out = norvaocr("--password", "s3cret", "--password-file", tmp_path / "secret", tmp_path / "locked.pdf")
    assert out.returncode == 2 and "not allowed with argument" in out.stderr


def test_a_huge_pdf_page_is_rendered_within_the_pixel_limit_and_said(tmp_path):
    import pypdfium2

    pdf = pypdfium2.PdfDocument.new()
    pdf.new_page(14400, 14400)  # 200 x 200 inches, the largest page a PDF may have
    pdf.new_page(612, 792)      # a letter page, rendered as asked
    pdf.save(tmp_path / "huge.pdf")
    out = norvaocr("--json", tmp_path / "huge.pdf")
    assert out.returncode == 0, out.stderr
    assert names(json_pages(out.stdout)) == [(str(tmp_path / "huge.pdf"), 1), (str(tmp_path / "huge.pdf"), 2)]
    assert out.stderr == (f"norvaocr: {tmp_path / 'huge.pdf'}: page 1: 200 x 200 inches would be 900 million "
                          "pixels at 150 dpi; rendered at 47 dpi, within 89 million\n")


def test_reading_a_pdf_page_never_passes_the_pixel_limit():
    from norvaocr.pages import MAX_PAGE_PIXELS, fitting_dpi

    for width, height, dpi in [(14400, 14400, 150), (612, 792, 1200), (14400, 3, 1200), (612, 792, 150)]:
        fit, said = fitting_dpi(width, height, dpi)
        assert fit <= dpi and round(width * fit / 72) * round(height * fit / 72) <= MAX_PAGE_PIXELS
        assert bool(said) == (fit < dpi)


def test_tiff_frames_are_read_in_one_pass(tmp_path, monkeypatch):
    """Every frame, right, from one opening of the file (each frame reached from the last)."""
    from PIL import Image as PilImage

    from norvaocr import pages

    frames = [Image.new("RGB", (8, 8), (k * 10, k * 10, k * 10)) for k in range(25)]
    frames[0].save(tmp_path / "many.tif", save_all=True, append_images=frames[1:])
    opened = []
    real_open = PilImage.open
    monkeypatch.setattr(PilImage, "open", lambda *a, **k: opened.append(a[0]) or real_open(*a, **k))
    listed = pages.list_pages(str(tmp_path / "many.tif"))
    reader = pages.PageReader(150)
    got = [int(reader.read(page)[0][0, 0, 0]) for page in listed]
    reader.close()
    assert got == [k * 10 for k in range(25)]
    assert opened == [str(tmp_path / "many.tif")] * 2  # once to list the frames, once to read them


@pytest.mark.parametrize("dpi", ["1e-300", "29", "nan", "inf", "1201"])
def test_dpi_that_cannot_serve_is_refused(dpi):
    out = norvaocr("--dpi", dpi, "x.png")
    assert out.returncode == 2 and "--dpi must be between 30 and 1200" in out.stderr
