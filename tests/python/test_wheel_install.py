"""The portable wheel installed as a user would: pip into a fresh venv inside a root that holds
only the C library, libstdc++, zlib and a Python with its own libraries, then a page read through
the module and through the command, and a searchable PDF written.

scripts/test.sh builds the wheel (scripts/build_wheel.sh) and names it in NORVA_TEST_WHEEL; the
wheels it installs with come from the set-up's wheelhouse. Entering the root takes root.
"""
import json
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

WHEEL = os.environ.get("NORVA_TEST_WHEEL")
REPO = Path(__file__).resolve().parents[2]
DEPS = Path(os.environ.get("NORVA_DEPS_DIR") or REPO / ".deps")
PAGE = REPO / "examples" / "manual_table.png"

pytestmark = [
    pytest.mark.skipif(not WHEEL, reason="NORVA_TEST_WHEEL names no wheel (scripts/test.sh builds one)"),
    pytest.mark.skipif(os.geteuid() != 0, reason="entering a minimal root takes root"),
]

# What a manylinux policy lets a wheel take from the system, narrowed to the C and C++ runtime.
POLICY = {"libc.so.6", "libm.so.6", "libdl.so.2", "librt.so.1", "libpthread.so.0",
          "ld-linux-x86-64.so.2", "libstdc++.so.6", "libgcc_s.so.1"}

# Run inside the root: the libraries mapped once the wheel's requirements are imported, then the
# ones the engine adds while it reads the page.
CHECK = r"""
import json, sys
def mapped():
    with open("/proc/self/maps") as f:
        return {l.split()[-1] for l in f if ".so" in l.rsplit("/", 1)[-1]}
import numpy, PIL.Image, pypdfium2, tqdm, lxml.etree, pikepdf, img2pdf, fontTools
before = mapped()
import _norvaocr
models = _norvaocr.default_models()
p = _norvaocr.Pipeline()
assert p.init(det=models["det"], rec=models["rec"], dict=models["dict"], cls=models["cls"])
page = numpy.ascontiguousarray(numpy.asarray(PIL.Image.open(sys.argv[1]).convert("RGB"))[:, :, ::-1])
lines = [item.text for item in p.run(page)]
print(json.dumps({"lines": lines, "added": sorted(mapped() - before), "module": _norvaocr.__file__}))
"""


def _copy(src, root):
    """Copies a file to the same path under root, as a file (links followed)."""
    dest = root / str(src).lstrip("/")
    dest.parent.mkdir(parents=True, exist_ok=True)
    if not dest.exists():
        shutil.copy2(os.path.realpath(src), dest)


def _needed(files):
    """The shared libraries the host's loader resolves for these files."""
    found = set()
    for f in files:
        out = subprocess.run(["ldd", str(f)], capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if "=>" in parts and len(parts) > parts.index("=>") + 1 and parts[parts.index("=>") + 1].startswith("/"):
                found.add(parts[parts.index("=>") + 1])
            elif parts and parts[0].startswith("/"):
                found.add(parts[0])
    return found


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    """A root with Python (the one running the tests, and the libraries it links) and no more."""
    root = tmp_path_factory.mktemp("root")
    prefix = Path(sys.base_prefix)
    stdlib = Path(sysconfig.get_paths(vars={"base": sys.base_prefix, "platbase": sys.base_prefix})["stdlib"])
    shutil.copytree(stdlib, root / str(stdlib).lstrip("/"), symlinks=True,
                    ignore=shutil.ignore_patterns("site-packages", "test", "idlelib", "tkinter", "turtledemo", "_tkinter*"))
    exe = prefix / "bin" / f"python{sys.version_info[0]}.{sys.version_info[1]}"
    _copy(exe, root)
    # Tk's module would bring X11 and the image libraries along: a minimal root has no Tk.
    binaries = [exe, *(p for p in (stdlib / "lib-dynload").glob("*.so") if not p.name.startswith("_tkinter"))]
    # The C library, libstdc++ and zlib the issue names, and whatever this Python links.
    for lib in _needed(binaries):
        _copy(lib, root)
    glibc = ("libc.so.6", "libm.so.6", "libmvec.so.1", "libpthread.so.0", "libdl.so.2", "librt.so.1",
             "libutil.so.1", "libresolv.so.2", "libanl.so.1")
    for name in (*glibc, "libstdc++.so.6", "libgcc_s.so.1", "libz.so.1"):
        if (Path("/lib/x86_64-linux-gnu") / name).exists():
            _copy(Path("/lib/x86_64-linux-gnu") / name, root)
    for d in ("proc", "dev", "tmp", "work"):
        (root / d).mkdir(exist_ok=True)
    shutil.copytree(DEPS / "wheelhouse", root / "work" / "wheelhouse")
    shutil.copy2(WHEEL, root / "work")
    shutil.copy2(PAGE, root / "work" / "page.png")
    (root / "work" / "check.py").write_text(CHECK)
    return root, exe


def _in_root(root, *argv, timeout=900):
    """Runs argv inside root, with /proc and /dev mounted in a mount namespace of its own."""
    script = ('mount -t proc proc "$0/proc" && mount --bind /dev "$0/dev" && '
              f'exec env -i PATH=/venv/bin HOME=/tmp TMPDIR=/tmp LANG=C.UTF-8 {shutil.which("chroot")} "$0" "$@"')
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, str(root), *argv],
                          capture_output=True, text=True, timeout=timeout)


def _ok(result):
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stdout[-3000:]}\n{result.stderr[-3000:]}"
    return result


def test_wheel_installs_and_reads_in_a_minimal_root(root):
    root, exe = root
    # Nothing of the build is there: the root's loader finds no OpenCV, codec or ONNX Runtime.
    assert not list(root.rglob("libopencv*")) and not list(root.rglob("libonnxruntime*"))
    _ok(_in_root(root, str(exe), "-m", "venv", "/venv"))
    wheel = "/work/" + Path(WHEEL).name
    pip = ("/venv/bin/python", "-m", "pip", "install", "-q", "--no-index", "--find-links", "/work/wheelhouse")
    # A plain install reads pages and prints their text; the extra adds the PDF, hOCR and ALTO writers.
    _ok(_in_root(root, *pip, wheel))
    plain = _ok(_in_root(root, "/venv/bin/norvaocr", "/work/page.png")).stdout
    _ok(_in_root(root, *pip, f"{wheel}[formats]"))

    out = json.loads(_ok(_in_root(root, "/venv/bin/python", "/work/check.py", "/work/page.png")).stdout)
    text = " ".join(out["lines"])
    assert len(out["lines"]) > 20 and "Probability distributions" in text and "statistical tables" in text, text
    # The engine brings its libraries from the wheel and the C/C++ runtime from the system only.
    site = str(Path(out["module"]).parent) + "/"
    foreign = [p for p in out["added"]
               if not (p.startswith(site + "_norvaocr") or Path(p).name in POLICY)]
    assert foreign == [], foreign
    assert any("_norvaocr.libs/libonnxruntime" in p for p in out["added"]), out["added"]

    cli = _ok(_in_root(root, "/venv/bin/norvaocr", "/work/page.png")).stdout
    assert cli.split() == text.split() == plain.split()

    _ok(_in_root(root, "/venv/bin/norvaocr", "--format", "pdf", "-o", "/work/page.pdf", "/work/page.png"))
    pdf = root / "work" / "page.pdf"
    assert pdf.read_bytes().startswith(b"%PDF-")
    searchable = subprocess.run(["pdftotext", str(pdf), "-"], capture_output=True, text=True, check=True).stdout
    assert "Probability distributions" in searchable and len(searchable.split()) > 100, searchable
