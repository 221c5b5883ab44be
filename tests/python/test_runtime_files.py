"""A process that reads pages leaves no files behind: ONNX Runtime's telemetry, which would
keep a session file in the temporary folder and a device id and an event store under
~/.cache, is off unless the caller set ORT_DISABLE_TELEMETRY."""
import os
import subprocess
import sys

import pytest

READ_A_PAGE = """
import ctypes, _norvaocr, numpy as np
p = _norvaocr.Pipeline()
assert p.init(det=%(det)r, rec=%(rec)r, dict=%(dict)r)
p.run(np.full((64, 256, 3), 255, np.uint8))
getenv = ctypes.CDLL(None).getenv
getenv.restype = ctypes.c_char_p
print((getenv(b"ORT_DISABLE_TELEMETRY") or b"unset").decode())
"""


def read_a_page(tmp_path, models, **env_vars):
    temp, home = tmp_path / "tmp", tmp_path / "home"
    temp.mkdir()
    home.mkdir()
    env = {k: v for k, v in os.environ.items() if k not in ("ORT_DISABLE_TELEMETRY", "XDG_CACHE_HOME")}
    env.update(TMPDIR=str(temp), HOME=str(home), **env_vars)
    out = subprocess.run([sys.executable, "-c", READ_A_PAGE % models], env=env, capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    left = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file())
    return out.stdout.strip(), left


@pytest.mark.parametrize("env_vars", [{}, {"ORT_SHARED_POOL": "1"}], ids=["own threads", "shared pool"])
def test_reading_a_page_leaves_no_files(tmp_path, tiny_models, env_vars):
    value, left = read_a_page(tmp_path, tiny_models, **env_vars)
    assert left == []
    assert value == "1"


def test_the_callers_own_setting_is_kept(tmp_path, tiny_models):
    value, _ = read_a_page(tmp_path, tiny_models, ORT_DISABLE_TELEMETRY="0")
    assert value == "0"
