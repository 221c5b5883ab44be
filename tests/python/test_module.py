from importlib import metadata
from pathlib import Path

import _norvaocr


def test_module_imports_with_version():
    assert _norvaocr.__version__ == "0.2.0"


def test_installed_package_keeps_its_companions_in_its_own_folder():
    """site-packages gets the module, the command's package and two folders: the runtime
    library the module loads and the Apple shader library live in one, the default models in
    the other, not loose beside other packages' files."""
    module = Path(_norvaocr.__file__).resolve()
    files = metadata.files("norvaocr")
    installed = {Path(f.locate()).resolve() for f in files}
    assert module in installed, "the tests must run against the installed module"
    # The command's launcher goes to the environment's bin folder, outside site-packages.
    top = {f.parts[0] for f in files if not f.parts[0].endswith(".dist-info") and f.parts[0] != ".."}
    assert top == {module.name, "_norvaocr.libs", "_norvaocr.models", "norvaocr"}, top
    libs = module.parent / "_norvaocr.libs"
    assert {libs / "libonnxruntime.so.1", libs / "norva_apple.metallib"} <= installed
    loaded = {line.split()[-1] for line in Path("/proc/self/maps").read_text().splitlines()
              if "libonnxruntime" in line}
    assert loaded == {str(libs / "libonnxruntime.so.1")}, loaded
