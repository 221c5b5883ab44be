"""`pip install` from the source tree or its sdist without the set-up: the build stops before
compiling, names every missing piece and the one command that fetches them, exits non-zero, and
leaves nothing installed."""
import os
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


def _sdist(out_dir):
    # The build backend's own sdist, made without the build frontend package.
    code = ("import os, sys; from scikit_build_core.build import build_sdist; "
            "os.chdir(sys.argv[1]); print(build_sdist(sys.argv[2]))")
    name = subprocess.run([sys.executable, "-c", code, str(REPO), str(out_dir)], capture_output=True,
                          text=True, check=True).stdout.split()[-1]
    return out_dir / name


@pytest.mark.parametrize("source", ["tree", "sdist"])
def test_install_without_setup_names_what_is_missing(source, tmp_path):
    target = tmp_path / "site"
    if source == "sdist":
        sdist = _sdist(tmp_path)
        with tarfile.open(sdist) as tar:  # the command the message names travels with it
            assert any(n.endswith("/scripts/setup.sh") for n in tar.getnames())
        what = str(sdist)
    else:
        what = str(REPO)
    empty = tmp_path / "no-deps"
    empty.mkdir()
    env = dict(os.environ, NORVA_DEPS_DIR=str(empty))
    r = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-deps",
                        "--target", str(target), what], capture_output=True, text=True, env=env, timeout=600)
    out = r.stdout + r.stderr
    assert r.returncode != 0, out
    assert "norvaocr cannot be built, these are missing" in out, out
    assert f"ONNX Runtime headers and library under {empty}" in out, out
    assert "bash scripts/setup.sh" in out, out
    # Stopped at configure: nothing compiled, nothing installed.
    assert "Building CXX object" not in out
    assert not target.exists() or not any(target.iterdir())
