"""Every python block of README.md and docs/*.md runs as the text says it does: as a program of
its own, from a directory laid out like the repository root after scripts/setup.sh (models in
.deps/models/) with the page to read saved there as page.png. So the docs cannot drift from
the module. The routing file (the json blocks) loads as it says, with a formula model
directory where it names one."""
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from conftest import DEPS, ROOT
from make_sample_page import render_page
from page_checks import squash

BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
DOCS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
# (file, its n-th block from 1, the code), so that a failure names where the block is
SNIPPETS = [(doc.relative_to(ROOT), n, code) for doc in DOCS
            for n, code in enumerate(BLOCK.findall(doc.read_text(encoding="utf-8")), 1)]
# Routing files; other JSON in the docs (a corpus record, say) is only shown.
JSON_BLOCKS = [block for doc in DOCS
               for block in re.compile(r"^```json\n(.*?)^```", re.S | re.M).findall(doc.read_text(encoding="utf-8"))
               if '"routes"' in block]
# The exports the Apple backend finds beside each model, made by tests/models/make_test_models.py.
EXPORTS = ("ppocrv6_det", "ppocrv6_rec", "ppocrv5_cls")


def test_the_blocks_are_found():
    """A change of fence that hid the blocks from the pattern would leave nothing to run."""
    for needle in ("norvaocr.read(", "norvaocr.draw(", "p.run(", "p.detect_orientation(", 'backend="apple"',
                   "WorkerPlugin", "map_batches"):
        assert any(needle in code for _, _, code in SNIPPETS), needle
    assert "norvaocr.read(" in SNIPPETS[0][2] and SNIPPETS[0][0] == Path("README.md")
    assert any('"routes"' in block for block in JSON_BLOCKS)


@pytest.fixture(scope="module")
def repo_like(tmp_path_factory, test_models_dir):
    """.deps/models/ holding every fetched model and the exports beside them, examples/ and
    page.png."""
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
    (root / "examples").symlink_to(ROOT / "examples")  # the real pages the README reads
    lines = render_page(root / "page.png")
    return root, lines


def imports(code, name):
    return re.search(rf"^(import|from) (\w+, )*{name}\b", code, re.M) is not None


def missing_library(code):
    """The recipe's third-party library when it is not installed here: Dask's and Ray's run
    only where they are."""
    for name in ("distributed", "ray"):
        if imports(code, name) and importlib.util.find_spec(name) is None:
            return name
    return None


@pytest.fixture
def short_tmp():
    """Ray puts its sockets in its temporary folder, whose paths must stay under the 107 bytes
    of a socket address, and a tmp_path is too deep: made only when asked for, removed after."""
    made = []
    yield lambda: made.append(tempfile.mkdtemp(prefix="norva-", dir="/tmp")) or made[-1]
    for folder in made:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.parametrize("index", range(len(SNIPPETS)), ids=[f"{doc}:{n}" for doc, n, _ in SNIPPETS])
def test_snippet_runs_and_reads_the_page(repo_like, index, tmp_path, short_tmp):
    root, lines = repo_like
    doc, n, code = SNIPPETS[index]
    if missing := missing_library(code):
        pytest.skip(f"{missing} is not installed")
    # A file, not -c: multiprocessing's spawn and Dask's workers import the main module by path.
    program = tmp_path / f"block_{n}.py"
    program.write_text(code, encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if k != "CLS_ALL_BOXES"}
    # Dask's and Ray's scratch folders, which they leave behind, go where the test cleans up.
    env["TMPDIR"] = str(tmp_path)
    if imports(code, "ray"):
        env["TMPDIR"] = env["RAY_TMPDIR"] = short_tmp()
    out = subprocess.run([sys.executable, str(program)], cwd=root, capture_output=True, text=True,
                         timeout=600, env=env)
    assert out.returncode == 0, f"{doc} python block {n} failed:\n{code}\n{out.stderr[-3000:]}"
    if "page.png" in code:
        printed = squash(out.stdout)
        missing = [line for line in lines if squash(line) not in printed]
        assert not missing, (missing, out.stdout)

# What the synthetic formula model answers, as a tokenizer for it (see test_structure_requests.py).
FORMULA_VOCAB = {"model": {"type": "BPE", "vocab": {"A": 384}, "merges": []},
                 "added_tokens": [{"id": 2, "content": "</s>", "special": True}]}


@pytest.mark.parametrize("index", range(len(JSON_BLOCKS)))
def test_routing_file_loads_as_the_readme_says(index, tmp_path, monkeypatch, tiny_models, test_models_dir,
                                               real_table_encoder):
    """The README's routing file, with a formula model directory where it names one: both
    backends load."""
    import _norvaocr

    routing = json.loads(JSON_BLOCKS[index])
    for spec in routing["backends"].values():
        if "model_path" in spec:
            model_dir = tmp_path / spec["model_path"]
            model_dir.mkdir(parents=True)
            (model_dir / "inference_trt.onnx").symlink_to(test_models_dir / "formula_model_dir" / "inference_trt.onnx")
            (model_dir / "tokenizer.json").write_text(json.dumps(FORMULA_VOCAB))
    (tmp_path / "routing.json").write_text(JSON_BLOCKS[index])
    for name in ("FORMULA_BACKEND", "FORMULA_ONNX", "FORMULA_TOKENIZER", "TABLE_BACKEND", "VLLM_TABLE_BASE_URL"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("NORVA_ROUTING_CONFIG", "routing.json")
    monkeypatch.setenv("TABLE_SLANEXT_ENCODER_ONNX", real_table_encoder)
    p = _norvaocr.Pipeline()
    assert p.init(**tiny_models)
    assert p.load_structure() is True
    routed = {modality for modality, target in routing["routes"].items() if target != "default"}
    assert p.has_table_backend() == ("table" in routed)
    assert p.has_formula_backend() == ("formula" in routed)
