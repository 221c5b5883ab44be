"""Files given to init and to load_structure that the engine cannot use. Each makes the call return
False at once with an error line that names the file and says why: a named pipe is never opened
(opening one waits for a writer), a device never read, a dictionary that does not fit the
recognizer is counted against it. A path with a null byte in it raises ValueError, as open() does."""
import contextlib
import json
import os
import re
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import _norvaocr
from page_checks import NOT_INITIALIZED

BLANK = np.full((64, 64, 3), 255, np.uint8)
DICT_LIMIT = 4 << 20  # the dictionary size limit, in bytes
ROUTING_LIMIT = 1 << 20
STRUCTURE_VARS = ("NORVA_ROUTING_CONFIG", "FORMULA_BACKEND", "FORMULA_ONNX", "FORMULA_TOKENIZER",
                  "TABLE_BACKEND", "TABLE_SLANEXT_ENCODER_ONNX", "TABLE_SLANEXT_DECODER_BIN", "TABLE_SLANEXT_DICT",
                  "VLLM_TABLE_BASE_URL")
PIPE = "not a regular file (a named pipe)"
DIRECTORY = "not a regular file (a directory)"
DEVICE = "not a regular file (a character device)"
DANGLING = "a link to a missing file"


# A named pipe that the engine opens blocks it until a writer comes. Should that happen, a watcher
# opens the writing end after a while (again and again, in case the pipe is opened more than
# once), so the call ends and the test fails on its time instead of hanging the suite.
@contextlib.contextmanager
def pipes_unblocked(tmp_path, after=15.0):
    stop = threading.Event()

    def watch():
        if stop.wait(after):
            return
        while not stop.wait(0.2):
            for pipe in tmp_path.rglob("*"):
                with contextlib.suppress(OSError):
                    if pipe.is_fifo():
                        os.close(os.open(pipe, os.O_WRONLY | os.O_NONBLOCK))

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    start = time.monotonic()
    try:
        yield
    finally:
        stop.set()
        watcher.join()
    assert time.monotonic() - start < after, "the engine opened a named pipe and waited for a writer"


def make_path(kind, tmp_path):
    """A path of the given kind in tmp_path; nothing behind it is a regular file."""
    if kind == "fifo":
        os.mkfifo(tmp_path / "pipe")
        return str(tmp_path / "pipe")
    if kind == "link to fifo":
        os.mkfifo(tmp_path / "pipe")
        os.symlink(tmp_path / "pipe", tmp_path / "link")
        return str(tmp_path / "link")
    if kind == "directory":
        (tmp_path / "folder").mkdir()
        return str(tmp_path / "folder")
    if kind == "dangling link":
        os.symlink(tmp_path / "gone", tmp_path / "link")
        return str(tmp_path / "link")
    raise AssertionError(kind)


REASONS = {"fifo": PIPE, "link to fifo": PIPE, "directory": DIRECTORY, "dangling link": DANGLING}


def assert_refused_with(err, path, *words):
    """One error-level logger line names `path` and holds every one of `words`."""
    lines = [line for line in err.splitlines() if '"level":"error"' in line and path in line]
    assert any(all(w in line for w in words) for line in lines), (path, words, err)


@pytest.fixture(scope="module")
def loaded(tiny_models):
    p = _norvaocr.Pipeline()
    assert p.init(**tiny_models) is True
    return p


def assert_left_without_engine(p):
    with pytest.raises(RuntimeError, match=re.escape(NOT_INITIALIZED)):
        p.run(BLANK)


@pytest.mark.parametrize("kind", list(REASONS))
@pytest.mark.parametrize("slot", ["det", "rec", "dict", "cls", "layout", "doc_ori"])
def test_init_refuses_a_path_that_is_not_a_regular_file(loaded, tiny_models, slot, kind, tmp_path, capfd):
    path = make_path(kind, tmp_path)
    capfd.readouterr()
    with pipes_unblocked(tmp_path):
        assert loaded.init(**dict(tiny_models, **{slot: path})) is False
    assert_refused_with(capfd.readouterr().err, path, REASONS[kind])
    assert_left_without_engine(loaded)
    assert loaded.init(**tiny_models) is True


# Dictionaries that do not load, or hold no label that could fit the model: a file (or nothing)
# the recognizer cannot read text with.
def dictionary(kind, tmp_path):
    if kind == "empty file":
        (tmp_path / "dict.txt").write_bytes(b"")
    elif kind == "one line":
        (tmp_path / "dict.txt").write_text("a\n")
    elif kind == "over the limit":
        (tmp_path / "dict.txt").write_bytes(b"a\n" * (DICT_LIMIT // 2) + b"b")
    elif kind == "at the limit":
        (tmp_path / "dict.txt").write_bytes(b"a\n" * (DICT_LIMIT // 2))
    elif kind == "/dev/null":
        return "/dev/null"
    return str(tmp_path / "dict.txt")


DICTIONARIES = {
    # kind: words of the error line besides the path (the labels it gives, and the model's classes)
    "empty file": ('"labels":2', '"classes":6906'),
    "one line": ('"labels":3', '"classes":6906'),
    "at the limit": (f'"labels":{DICT_LIMIT // 2 + 2}', '"classes":6906'),
    "over the limit": (f"too large ({DICT_LIMIT + 1} bytes; the limit is {DICT_LIMIT})",),
    "/dev/null": (DEVICE,),
}


@pytest.mark.parametrize("kind", list(DICTIONARIES))
def test_init_refuses_a_dictionary_that_cannot_serve_the_recognizer(loaded, tiny_models, kind, tmp_path, capfd):
    path = dictionary(kind, tmp_path)
    capfd.readouterr()
    assert loaded.init(**dict(tiny_models, dict=path)) is False
    assert_refused_with(capfd.readouterr().err, path, *DICTIONARIES[kind])
    assert_left_without_engine(loaded)
    assert loaded.init(**tiny_models) is True


def test_init_without_a_dictionary_fails_and_says_it_is_missing(loaded, tiny_models, capfd):
    """Neither backend's recognizer has labels of its own: without a dictionary every page read as []."""
    capfd.readouterr()
    assert loaded.init(**dict(tiny_models, dict="")) is False
    lines = [json.loads(line) for line in capfd.readouterr().err.splitlines() if '"level":"error"' in line]
    assert any("dictionary is missing" in r["msg"] for r in lines), lines
    assert_left_without_engine(loaded)
    assert loaded.init(**tiny_models) is True


def test_init_reads_a_dictionary_as_large_as_the_real_ones(loaded, tiny_models, real_models, capfd):
    """The limit leaves room: the largest real dictionary loads (and is refused by its count alone)."""
    capfd.readouterr()
    assert loaded.init(**dict(tiny_models, dict=real_models["dict"])) is False
    assert_refused_with(capfd.readouterr().err, real_models["dict"], '"labels":18710', '"classes":6906')
    assert loaded.init(**tiny_models) is True


def test_init_stops_at_the_limit_reading_dev_zero(tiny_models):
    """/dev/zero as a dictionary, in a child whose address space is capped: an engine that read it
    would run out of memory there rather than on the machine."""
    script = textwrap.dedent(f"""
        import resource, _norvaocr
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        ok = _norvaocr.Pipeline().init(det={tiny_models['det']!r}, rec={tiny_models['rec']!r}, dict="/dev/zero")
        print("init", ok)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "init False"
    assert_refused_with(done.stderr, "/dev/zero", DEVICE)


@pytest.mark.parametrize("as_path", [str, Path, os.fsencode], ids=["str", "pathlib.Path", "bytes"])
@pytest.mark.parametrize("slot", ["det", "rec", "dict", "cls", "layout", "doc_ori"])
def test_init_raises_value_error_for_a_path_with_a_null_byte(loaded, tiny_models, real_models, real_doc_ori,
                                                            test_models_dir, slot, as_path):
    """Cut at the null byte, the path named another file, which loaded: init said True for a path
    the caller did not give. The Pipeline is left as it was."""
    good = {"cls": real_models["cls"], "layout": str(test_models_dir / "layout_sample_page.onnx"),
            "doc_ori": real_doc_ori}
    models = dict(tiny_models, **good)
    with pytest.raises(ValueError, match=f"^embedded null byte in the {slot} path$"):
        loaded.init(**dict(models, **{slot: as_path(models[slot] + "\0/x")}))
    assert loaded.run(BLANK) == []


# load_structure: the table and formula files and the routing file, named by the environment.
@pytest.fixture
def structure_env(monkeypatch):
    for name in STRUCTURE_VARS:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


def structure_settings(setting, path, tmp_path, real_table_encoder, test_models_dir):
    """The settings that make load_structure open `path` as the file `setting` names, the
    other files of that backend good."""
    tokenizer = tmp_path / "tokenizer.json"
    tokenizer.write_text(json.dumps({"model": {"vocab": {"a": 3}}}))
    return {
        "TABLE_SLANEXT_ENCODER_ONNX": {"TABLE_SLANEXT_ENCODER_ONNX": path},
        "TABLE_SLANEXT_DECODER_BIN": {"TABLE_SLANEXT_ENCODER_ONNX": real_table_encoder,
                                      "TABLE_SLANEXT_DECODER_BIN": path},
        "TABLE_SLANEXT_DICT": {"TABLE_SLANEXT_ENCODER_ONNX": real_table_encoder, "TABLE_SLANEXT_DICT": path},
        "FORMULA_ONNX": {"FORMULA_ONNX": path, "FORMULA_TOKENIZER": str(tokenizer)},
        "FORMULA_TOKENIZER": {"FORMULA_ONNX": str(test_models_dir / "formula_model_dir"), "FORMULA_TOKENIZER": path},
        "NORVA_ROUTING_CONFIG": {"NORVA_ROUTING_CONFIG": path},
    }[setting]


STRUCTURE_SETTINGS = ["TABLE_SLANEXT_ENCODER_ONNX", "TABLE_SLANEXT_DECODER_BIN", "TABLE_SLANEXT_DICT",
                      "FORMULA_ONNX", "FORMULA_TOKENIZER", "NORVA_ROUTING_CONFIG"]


@pytest.mark.parametrize("kind", ["fifo", "link to fifo", "dangling link"])
@pytest.mark.parametrize("setting", STRUCTURE_SETTINGS)
def test_load_structure_refuses_a_path_that_is_not_a_regular_file(loaded, structure_env, setting, kind, tmp_path,
                                                                  real_table_encoder, test_models_dir, capfd):
    path = make_path(kind, tmp_path)
    for name, value in structure_settings(setting, path, tmp_path, real_table_encoder, test_models_dir).items():
        structure_env.setenv(name, value)
    capfd.readouterr()
    with pipes_unblocked(tmp_path):
        assert loaded.load_structure() is False
    # A formula file that is not there is reported as such before anything is opened.
    missing = kind == "dangling link" and setting.startswith("FORMULA_")
    assert_refused_with(capfd.readouterr().err, path, "not found" if missing else REASONS[kind])
    assert not (loaded.has_table_backend() or loaded.has_formula_backend())


def test_load_structure_refuses_a_routing_file_over_its_limit(loaded, structure_env, tmp_path, capfd):
    routing = tmp_path / "routing.json"
    routing.write_text(json.dumps({"routes": {}, "padding": "x" * ROUTING_LIMIT}))
    structure_env.setenv("NORVA_ROUTING_CONFIG", str(routing))
    capfd.readouterr()
    assert loaded.load_structure() is False
    assert_refused_with(capfd.readouterr().err, str(routing), "too large (", f"the limit is {ROUTING_LIMIT})")


# The apple backend in native mode reads its dictionary and its exports (graph.json and weights.bin)
# itself; the same files are refused the same way.

def classifier_export_with(tmp_path, apple_models, name, kind):
    """The classifier's export, its files linked into tmp_path, with the file `name` replaced by a
    path of `kind`; returns the model path that finds it and the path of that file."""
    source = apple_models["cls"][:-len(".onnx")]
    export = tmp_path / "cls"
    export.mkdir()
    for f in os.listdir(source):
        (export / f).symlink_to(os.path.join(source, f))
    (export / name).unlink()
    made = make_path(kind, tmp_path)
    (export / name).symlink_to(made)
    return str(tmp_path / "cls.onnx"), str(export / name)


APPLE_CASES = {
    # case: (slot, how its path is made, words of the error line besides the path)
    "graph.json a fifo": ("cls", ("graph.json", "fifo"), (PIPE,)),
    "weights.bin a fifo": ("cls", ("weights.bin", "fifo"), (PIPE,)),
    "graph.json a directory": ("cls", ("graph.json", "directory"), (DIRECTORY,)),
    "dictionary a fifo": ("dict", "fifo", (PIPE,)),
    "dictionary empty": ("dict", "empty file", ('"labels":2', '"classes":18710')),
    "dictionary missing": ("dict", "", ("dictionary is missing",)),
}


@pytest.mark.parametrize("case", list(APPLE_CASES))
def test_apple_native_init_refuses_files_it_cannot_use(apple_models, case, tmp_path, capfd):
    slot, how, words = APPLE_CASES[case]
    models = dict(apple_models)
    if slot == "cls":
        models["cls"], named = classifier_export_with(tmp_path, apple_models, *how)
    elif how == "":
        models["dict"] = named = ""
    else:
        models["dict"] = named = make_path(how, tmp_path) if how != "empty file" else dictionary(how, tmp_path)
    p = _norvaocr.Pipeline()
    capfd.readouterr()
    with pipes_unblocked(tmp_path):
        assert p.init(**models, backend="apple", mode="native") is False
    err = capfd.readouterr().err
    if named:
        assert_refused_with(err, named, *words)
    else:
        assert any(all(w in line for w in words) for line in err.splitlines() if '"level":"error"' in line), err
    assert_left_without_engine(p)
