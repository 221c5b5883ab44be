"""Every python block of README.md runs as the README says it does: as a program of its own,
from a directory laid out like the repository root after scripts/setup.sh (models in
.deps/models/) with the page to read saved there as page.png. So the README cannot drift
from the module."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import DEPS, ROOT
from make_sample_page import render_page
from page_checks import squash

BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
SNIPPETS = BLOCK.findall((ROOT / "README.md").read_text(encoding="utf-8"))
# The exports the Apple backend finds beside each model, made by tests/models/make_test_models.py.
EXPORTS = ("ppocrv6_det", "ppocrv6_rec", "ppocrv5_cls")


def test_the_blocks_are_found():
    """A change of fence that hid the blocks from the pattern would leave nothing to run."""
    for needle in ("p.run(", "p.detect_orientation(", 'backend="apple"'):
        assert any(needle in s for s in SNIPPETS), needle


@pytest.fixture(scope="module")
def repo_like(tmp_path_factory, test_models_dir):
    """.deps/models/ holding every fetched model and the exports beside them, and page.png."""
    exports = test_models_dir / "apple_models"
    if not (exports / "done.txt").is_file():
        pytest.fail(f"missing {exports}: run tests/models/make_test_models.py")
    root = tmp_path_factory.mktemp("repo")
    models = root / ".deps" / "models"
    models.mkdir(parents=True)
    for entry in (DEPS / "models").iterdir():
        (models / entry.name).symlink_to(entry.resolve())
    for stem in EXPORTS:
        (models / stem).symlink_to((exports / stem).resolve())
    lines = render_page(root / "page.png")
    return root, lines


@pytest.mark.parametrize("index", range(len(SNIPPETS)))
def test_snippet_runs_and_reads_the_page(repo_like, index):
    root, lines = repo_like
    code = SNIPPETS[index]
    out = subprocess.run([sys.executable, "-c", code], cwd=root, capture_output=True, text=True,
                         timeout=600, env={k: v for k, v in os.environ.items() if k != "CLS_ALL_BOXES"})
    assert out.returncode == 0, f"README python block {index + 1} failed:\n{code}\n{out.stderr[-3000:]}"
    if "page.png" in code:
        printed = squash(out.stdout)
        missing = [line for line in lines if squash(line) not in printed]
        assert not missing, (missing, out.stdout)
