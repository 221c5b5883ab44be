"""Standard output belongs to the caller: the README's first snippet, run as a script, prints
exactly the lines it reads, and the engine's own lines go to standard error as log lines,
under LOG_LEVEL."""
import contextlib
import io
import json
import os
import re
import subprocess
import sys

import pytest

import _norvaocr
from conftest import DEPS, ROOT


def readme_snippet():
    """The first Python block of the README, as the README has it now."""
    found = re.search(r"```python\n(.*?)```", (ROOT / "README.md").read_text(encoding="utf-8"), re.S)
    assert found, "README.md has no python block"
    return found.group(1)


@pytest.fixture(scope="module")
def snippet_dir(tmp_path_factory, sample_page):
    """A directory the snippet runs in as written: its relative model paths resolve through a
    .deps link, and page.png is the rendered sample page."""
    import cv2

    d = tmp_path_factory.mktemp("snippet")
    (d / ".deps").symlink_to(DEPS.resolve(), target_is_directory=True)
    assert cv2.imwrite(str(d / "page.png"), sample_page[0])
    return d


@pytest.fixture(scope="module")
def expected(snippet_dir):
    """What the snippet prints when run in this process (Python's own prints only: anything
    the engine wrote to the file descriptor would not land here), and the lines the page reads as."""
    saved_cwd = os.getcwd()
    saved_threads = os.environ.get("ORT_NUM_THREADS")
    # One thread per session in both runs, so that both compute the same confidences.
    os.environ["ORT_NUM_THREADS"] = "1"
    printed = io.StringIO()
    scope = {"__name__": "__main__"}
    try:
        os.chdir(snippet_dir)
        with contextlib.redirect_stdout(printed):
            exec(compile(readme_snippet(), "README.md", "exec"), scope)
        import norvaocr

        texts = [line.text for page in norvaocr.read("page.png") for line in page.lines]
    finally:
        os.chdir(saved_cwd)
        if saved_threads is None:
            os.environ.pop("ORT_NUM_THREADS", None)
        else:
            os.environ["ORT_NUM_THREADS"] = saved_threads
    return printed.getvalue(), texts


def run_snippet(snippet_dir, **env):
    child_env = {k: v for k, v in os.environ.items() if k not in ("LOG_LEVEL", "LOG_FORMAT")}
    child_env.update(ORT_NUM_THREADS="1", **env)
    proc = subprocess.run([sys.executable, "-c", readme_snippet()], cwd=snippet_dir, env=child_env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc


def log_lines(stderr):
    """Every line of standard error as a JSON log line: a line that is not one bypassed the
    logger (the runtime's own warnings did)."""
    lines = []
    for raw in stderr.splitlines():
        try:
            line = json.loads(raw)
        except json.JSONDecodeError:
            pytest.fail(f"standard error line outside the logger: {raw!r}")
        assert {"ts", "level", "msg"} <= line.keys(), raw
        lines.append(line)
    return lines


def test_standard_output_holds_only_what_the_snippet_prints(snippet_dir, expected):
    printed, texts = expected
    assert texts, "the sample page read as empty"
    lines = printed.splitlines()
    assert len(lines) == len(texts)
    for line, text in zip(lines, texts):
        assert line.startswith(text), (line, text)

    proc = run_snippet(snippet_dir)
    assert proc.stdout == printed
    # A normal run at the default level says little, and nothing alarming.
    logged = log_lines(proc.stderr)
    assert [line for line in logged if line["level"] not in ("info",)] == [], proc.stderr
    assert "merging shape info" not in proc.stderr


@pytest.mark.parametrize("level, allowed", [("error", {"error"}), ("warn", {"warn", "error"})])
def test_log_level_keeps_quieter_lines_out(snippet_dir, expected, level, allowed):
    proc = run_snippet(snippet_dir, LOG_LEVEL=level)
    assert proc.stdout == expected[0]
    assert [line for line in log_lines(proc.stderr) if line["level"] not in allowed] == [], proc.stderr


def test_debug_level_shows_the_status_lines_on_standard_error(snippet_dir, expected):
    proc = run_snippet(snippet_dir, LOG_LEVEL="debug")
    assert proc.stdout == expected[0]
    logged = log_lines(proc.stderr)
    loaded = {line.get("model") for line in logged if line["msg"] == "model loaded"}
    installed = _norvaocr.default_models()
    assert {installed["det"], installed["rec"]} <= loaded, proc.stderr
    assert all(line["level"] == "debug" for line in logged if line["msg"] == "model loaded")
    # The runtime's warning on the classifier, which declares no output shape, is a debug line.
    runtime = [line for line in logged if line["msg"] == "onnxruntime"]
    assert any("merging shape info" in line.get("message", "") for line in runtime), proc.stderr
    assert all(line["level"] == "debug" for line in runtime), runtime
