"""The command as a plain install has it, without the [formats] extra: its modules are hidden
from the interpreter, as if they had never been installed."""
import subprocess
import sys

import pytest

from make_sample_page import render_page
from page_checks import squash

EXTRA_MODULES = ("lxml", "pikepdf", "img2pdf", "fontTools")
# Runs the command with the extra's modules unimportable (None in sys.modules makes an import
# raise ImportError and find_spec answer None), and fails should anything import them anyway.
RUN = """
import sys
for name in {modules!r}:
    sys.modules[name] = None
from norvaocr.cli import main
code = main(sys.argv[1:])
assert not [m for m in sys.modules if m.split(".")[0] in {modules!r} and sys.modules[m] is not None]
sys.exit(code)
"""


def plain(*args):
    return subprocess.run([sys.executable, "-c", RUN.format(modules=EXTRA_MODULES), *map(str, args)],
                          capture_output=True, text=True, timeout=600)


@pytest.fixture(scope="module")
def page(tmp_path_factory):
    path = tmp_path_factory.mktemp("plain") / "page.png"
    return path, render_page(path)


def test_help_version_and_text_work_without_the_extra(page):
    path, lines = page
    for args, words in ((["--help"], "usage: norvaocr"), (["--version"], "norvaocr ")):
        out = plain(*args)
        assert out.returncode == 0 and words in out.stdout, out.stderr
    out = plain(path)
    assert out.returncode == 0, out.stderr
    assert all(squash(line) in squash(out.stdout) for line in lines)
    out = plain("--format", "tsv", path)
    assert out.returncode == 0 and out.stdout.startswith("level\tpage_num"), out.stderr


@pytest.mark.parametrize("fmt, needs", [("hocr", "lxml"), ("alto", "lxml"), ("pdf", "pikepdf, img2pdf, fontTools")])
def test_a_format_that_needs_the_extra_says_which_and_exits_2(page, tmp_path, fmt, needs):
    out = plain("--format", fmt, page[0], "-o", tmp_path / f"out.{fmt}")
    assert out.returncode == 2
    assert out.stderr == (f"norvaocr: --format {fmt} needs {needs}, which is not installed: "
                          "pip install 'norvaocr[formats]'\n")
    assert list(tmp_path.iterdir()) == []
