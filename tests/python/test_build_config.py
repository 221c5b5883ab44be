"""The build (`pip install .` configures it the same way) finds ONNX Runtime where
scripts/setup.sh put it: NORVA_DEPS_DIR in the environment, as the scripts read it, else .deps/
in the source tree; also in a build folder configured before, as pip's is on a second try."""
import os
import shutil
import subprocess
import sys

import pytest

from conftest import DEPS, ROOT


def configure(build, deps_env, *defines, source=ROOT):
    env = {k: v for k, v in os.environ.items() if k != "NORVA_DEPS_DIR"}
    if deps_env is not None:
        env["NORVA_DEPS_DIR"] = str(deps_env)
    return subprocess.run(
        ["cmake", "-S", str(source), "-B", str(build), "-G", "Ninja", "-DNORVA_BUILD_PYTHON=ON",
         "-DNORVA_BUILD_TESTS=OFF", f"-DPython_EXECUTABLE={sys.executable}", *defines],
        env=env, capture_output=True, text=True, timeout=300)


def cached(build, name):
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    return None


@pytest.fixture
def deps(tmp_path):
    """A dependency folder elsewhere than .deps/, holding the ONNX Runtime that set-up fetched."""
    d = tmp_path / "elsewhere"
    d.mkdir()
    (d / "onnxruntime").symlink_to((DEPS / "onnxruntime").resolve())
    return d


@pytest.fixture
def checkout(tmp_path):
    """A copy of the source tree whose .deps/ holds the ONNX Runtime that set-up fetched, wherever
    that is: the source tree's own default then exists even where the dependencies live outside
    the checkout, as the README allows."""
    source = tmp_path / "checkout"
    shutil.copytree(ROOT, source, ignore=shutil.ignore_patterns(".git", ".deps", "build", ".pytest_cache",
                                                                  "__pycache__"))
    (source / ".deps").mkdir()
    (source / ".deps" / "onnxruntime").symlink_to((DEPS / "onnxruntime").resolve())
    return source


def test_the_dependency_folder_follows_the_environment(tmp_path, deps):
    build = tmp_path / "build"
    missing = tmp_path / "missing"
    out = configure(build, missing)
    assert out.returncode != 0
    said = " ".join(out.stderr.split())
    assert f"ONNX Runtime headers and library under {missing}/onnxruntime" in said and "bash scripts/setup.sh" in said

    # The same folder again, with the variable naming where set-up ran: it looks there.
    out = configure(build, deps)
    assert out.returncode == 0, out.stderr
    assert cached(build, "NORVA_DEPS_DIR") == str(deps)
    assert cached(build, "NORVA_ORT_LIBRARY").startswith(f"{deps}/onnxruntime/lib/")

    # Without the variable: .deps/ in the source tree, as for the scripts.
    configure(build, None)
    assert cached(build, "NORVA_DEPS_DIR") == str(ROOT / ".deps")

    # A relative folder is taken from the source tree, where the scripts run.
    out = configure(build, os.path.relpath(deps, ROOT))
    assert out.returncode == 0, out.stderr
    assert cached(build, "NORVA_DEPS_DIR") == str(deps)


def test_a_folder_given_on_the_command_line_wins(tmp_path, deps):
    build = tmp_path / "build"
    for _ in range(2):  # and stays when the build folder is configured again
        out = configure(build, tmp_path / "missing", f"-DNORVA_DEPS_DIR={deps}")
        assert out.returncode == 0, out.stderr
        assert cached(build, "NORVA_DEPS_DIR") == str(deps)
    out = configure(build, tmp_path / "missing")
    assert out.returncode == 0, out.stderr
    assert cached(build, "NORVA_DEPS_DIR") == str(deps)


@pytest.mark.parametrize("first_env, later_env", [
    ("deps", None),       # what scripts/build.sh does after a configure with the variable set
    (None, "missing"),    # the -D repeats the source tree's default, the variable names another
])
def test_a_folder_given_on_the_command_line_wins_when_it_repeats_the_default(tmp_path, deps, checkout, first_env,
                                                                             later_env):
    build = tmp_path / "build"
    envs = {"deps": deps, "missing": tmp_path / "missing", None: None}
    out = configure(build, envs[first_env], source=checkout)
    assert out.returncode == 0, out.stderr
    given = cached(build, "NORVA_DEPS_DIR")  # the default this configure took
    assert given == str(deps if first_env else checkout / ".deps")
    out = configure(build, envs[later_env], f"-DNORVA_DEPS_DIR={given}", source=checkout)
    assert out.returncode == 0, out.stderr
    assert cached(build, "NORVA_DEPS_DIR") == given
    assert cached(build, "NORVA_ORT_LIBRARY").startswith(f"{given}/onnxruntime/lib/")
    out = configure(build, envs[later_env], source=checkout)  # and it stays
    assert out.returncode == 0, out.stderr
    assert cached(build, "NORVA_DEPS_DIR") == given


def test_pip_install_writes_nothing_into_the_checkout(tmp_path):
    """`pip install .` builds outside the source tree, so a read-only checkout installs. The
    copy's dependency folder is missing on purpose: configure stops there, once the build folder
    has been made."""
    import shutil

    source = tmp_path / "checkout"
    shutil.copytree(ROOT, source, ignore=shutil.ignore_patterns(".git", ".deps", "build", ".pytest_cache",
                                                                  "__pycache__"))
    before = sorted(p.relative_to(source) for p in source.rglob("*"))
    env = {k: v for k, v in os.environ.items() if k != "NORVA_DEPS_DIR"}
    out = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-w", str(tmp_path / "wheel"),
         f"--config-settings=cmake.define.NORVA_DEPS_DIR={tmp_path / 'missing'}", str(source)],
        env=env, capture_output=True, text=True, timeout=300)
    said = " ".join((out.stdout + out.stderr).split())
    assert out.returncode != 0
    assert f"ONNX Runtime headers and library under {tmp_path / 'missing'}/onnxruntime" in said, said[-3000:]
    assert sorted(p.relative_to(source) for p in source.rglob("*")) == before
