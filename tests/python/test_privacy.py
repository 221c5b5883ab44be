"""Nothing of the user's is written or sent: the ONNX Runtime library records usage on its own
(a device id and an event database under ~/.cache/Microsoft/, a session file in the temporary
folder) unless told not to, and the engine tells it not to, unless the caller set the runtime's
variable themselves."""
import os
import subprocess
import sys

import pytest

from conftest import DEPS
from test_output_streams import readme_snippet

# Every variable that keeps the runtime from recording, found by trying: its own opt-out, its
# test marker, and the markers of CI services (it records nothing there). Left set, any of them
# would hide a fault. XDG_CACHE_HOME would move what it writes out of HOME.
OPT_OUTS = ("ORT_DISABLE_TELEMETRY", "ORT_RUNNING_UNIT_TESTS", "CI", "TF_BUILD", "GITHUB_ACTIONS",
            "GITLAB_CI", "CIRCLECI", "TRAVIS", "JENKINS_URL", "CODEBUILD_BUILD_ID", "BUILDKITE",
            "TEAMCITY_VERSION", "APPVEYOR", "BITBUCKET_BUILD_NUMBER", "SYSTEM_TEAMFOUNDATIONCOLLECTIONURI",
            "XDG_CACHE_HOME")


@pytest.fixture()
def snippet_dir(tmp_path, sample_page):
    """The README's first snippet's directory: models through a .deps link, page.png."""
    import cv2

    d = tmp_path / "run"
    d.mkdir()
    (d / ".deps").symlink_to(DEPS.resolve(), target_is_directory=True)
    assert cv2.imwrite(str(d / "page.png"), sample_page[0])
    return d


def written_under(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


def run_with_an_empty_home(tmp_path, args, chosen, **run):
    """Runs Python with args, with HOME and TMPDIR empty folders and none of the opt-outs but
    those chosen; asserts it succeeded. Returns the process and a check of what it wrote there."""
    home, temp = tmp_path / "home", tmp_path / "tmp"
    home.mkdir()
    temp.mkdir()
    env = {k: v for k, v in os.environ.items() if k not in OPT_OUTS}
    env.update(HOME=str(home), TMPDIR=str(temp), ORT_NUM_THREADS="1", **chosen)
    proc = subprocess.run([sys.executable, *args], env=env, capture_output=True, text=True, timeout=300, **run)
    assert proc.returncode == 0, proc.stderr[-3000:]

    def assert_written(writes):
        files = written_under(home)
        if writes:
            assert any("onnxruntime" in f for f in files), files
        else:
            assert files == []
            assert written_under(temp) == []

    return proc, assert_written


@pytest.mark.parametrize("chosen, writes", [
    ({}, False),  # the engine's default: nothing
    ({"ORT_SHARED_POOL": "1"}, False),  # the environment made with a global pool too
    ({"ORT_DISABLE_TELEMETRY": "0"}, True),  # the caller's own choice stands
])
def test_the_readme_snippet_writes_nothing_into_home(tmp_path, snippet_dir, sample_page, chosen, writes):
    proc, assert_written = run_with_an_empty_home(tmp_path, ["-c", readme_snippet()], chosen, cwd=snippet_dir)
    assert sample_page[1][0] in proc.stdout
    assert_written(writes)


# A child given a copy of os.environ (subprocess.run(..., env=dict(os.environ))) gets what the
# engine set only if os.environ shows it. The child starts the runtime on its own, from the
# onnxruntime package, without the engine.
PARENT = """
import os, subprocess, sys
import _norvaocr
print(os.environ.get("ORT_DISABLE_TELEMETRY"))
child = "import onnxruntime; onnxruntime.InferenceSession(sys.argv[1], providers=['CPUExecutionProvider'])"
subprocess.run([sys.executable, "-c", "import sys; " + child, sys.argv[1]], env=dict(os.environ), check=True)
"""


@pytest.mark.parametrize("chosen, shown, writes", [
    ({}, "1", False),
    ({"ORT_DISABLE_TELEMETRY": ""}, "1", False),  # empty counts as unset, as the engine counts it
    ({"ORT_DISABLE_TELEMETRY": "0"}, "0", True),  # the caller's own choice stands
])
def test_children_given_a_copy_of_os_environ_inherit_the_opt_out(tmp_path, tiny_models, chosen, shown, writes):
    proc, assert_written = run_with_an_empty_home(tmp_path, ["-c", PARENT, tiny_models["det"]], chosen)
    assert_written(writes)
    assert proc.stdout.strip() == shown


# Other code in the process may put a value into the C environment that os.environ never saw;
# one that is not UTF-8 cannot go into os.environ as text, and must not fail the import.
SET_IN_C = """
import ctypes, os, sys
ctypes.CDLL(None).setenv(b"ORT_DISABLE_TELEMETRY", sys.argv[1].encode("latin-1"), 1)
import _norvaocr
print(repr(os.environ.get("ORT_DISABLE_TELEMETRY")))
"""


@pytest.mark.parametrize("value, shown", [("\xff\xfe", "None"), ("yes", "'yes'")])
def test_a_value_set_in_the_c_environment_only(value, shown):
    env = {k: v for k, v in os.environ.items() if k != "ORT_DISABLE_TELEMETRY"}
    proc = subprocess.run([sys.executable, "-c", SET_IN_C, value], capture_output=True, text=True, timeout=60, env=env)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == shown
