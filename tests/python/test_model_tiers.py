"""default_models(tier=...): the int8 tier (the detector and recognizer quantized by
scripts/quantize_models.py) and the tiny one in place of the full-size float models, refused by
name when their files are missing or not what the tier says."""
import difflib
import shutil
from pathlib import Path

import cv2
import pytest

import _norvaocr

DATA = Path(__file__).resolve().parent / "data"
ROOT = Path(__file__).resolve().parents[2]
TIER_FILES = {
    "float": ("ppocrv6_det.onnx", "ppocrv6_rec.onnx", "ppocrv6_dict.txt"),
    "int8": ("ppocrv6_int8_det.onnx", "ppocrv6_int8_rec.onnx", "ppocrv6_dict.txt"),
    "tiny": ("ppocrv6_tiny_det.onnx", "ppocrv6_tiny_rec.onnx", "ppocrv6_tiny_dict.txt"),
}


@pytest.fixture(scope="module")
def folder(tmp_path_factory, real_models, int8_models, tiny_models):
    """A models folder with every tier's files (links to the set-up's copies) and a layout model."""
    d = tmp_path_factory.mktemp("tiers")
    for models in (real_models, int8_models, tiny_models):
        for arg in ("det", "rec", "dict"):
            target = d / Path(models[arg]).name
            if not target.exists():
                target.symlink_to(models[arg])
    (d / "layout.onnx").write_bytes(b"x")
    return d


@pytest.mark.parametrize("tier", [None, "float", "int8", "tiny"])
def test_a_tier_names_its_detector_recognizer_and_dictionary(folder, tier):
    models = _norvaocr.default_models(folder, tier=tier)
    det, rec, dictionary = TIER_FILES[tier or "float"]
    assert models == {"det": str(folder / det), "rec": str(folder / rec), "dict": str(folder / dictionary),
                      "cls": "", "doc_ori": "", "layout": str(folder / "layout.onnx")}


def test_the_installed_module_carries_the_int8_tier():
    models = _norvaocr.default_models(tier="int8")
    assert Path(models["det"]).name == "ppocrv6_int8_det.onnx"
    assert Path(models["rec"]).name == "ppocrv6_int8_rec.onnx"
    assert models["dict"] == _norvaocr.default_models()["dict"]


def copy_tier(folder, tmp_path, tier):
    for name in TIER_FILES[tier]:
        shutil.copy(folder / name, tmp_path / name)
    return tmp_path


@pytest.mark.parametrize("arg, what", [("det", "text detector"), ("rec", "text recognizer")])
def test_a_missing_int8_file_is_named(folder, tmp_path, arg, what):
    d = copy_tier(folder, tmp_path, "int8")
    name = TIER_FILES["int8"][0 if arg == "det" else 1]
    (d / name).unlink()
    with pytest.raises(FileNotFoundError) as caught:
        _norvaocr.default_models(d, tier="int8")
    assert caught.value.filename == str(d / name)
    assert f"no int8 {what} ({name}) in the folder models='{d}'" in str(caught.value)


@pytest.mark.parametrize("arg", ["det", "rec"])
@pytest.mark.parametrize("content, why", [("float", "holds no int8 weights"),
                                          (b"not a model at all", "is not a readable model"),
                                          (b"", "is not a readable model")])
def test_an_int8_file_that_is_not_int8_is_refused(folder, tmp_path, arg, content, why):
    d = copy_tier(folder, tmp_path, "int8")
    index = 0 if arg == "det" else 1
    target = d / TIER_FILES["int8"][index]
    if content == "float":
        shutil.copy(folder / TIER_FILES["float"][index], target)
    else:
        target.write_bytes(content)
    with pytest.raises(ValueError) as caught:
        _norvaocr.default_models(d, tier="int8")
    assert str(caught.value).startswith(f"default_models(): the int8 text {'detector' if arg == 'det' else 'recognizer'} "
                                        f"({target.name}) in the folder models='{d}' {why}")
    assert "scripts/quantize_models.py" in str(caught.value)


@pytest.mark.parametrize("tier, error, message", [
    ("fp16", ValueError, "default_models(): tier must be 'float', 'int8' or 'tiny', not 'fp16'"),
    ("", ValueError, "default_models(): tier must be 'float', 'int8' or 'tiny', not ''"),
    (8, TypeError, "default_models(): tier must be a str, not int"),
])
def test_an_unknown_tier_is_refused(folder, tier, error, message):
    with pytest.raises(error) as caught:
        _norvaocr.default_models(folder, tier=tier)
    assert str(caught.value) == message


def read(models, image):
    p = _norvaocr.Pipeline()
    assert p.init(**models)
    return [item.text for item in p.run(image)]


@pytest.fixture(scope="module")
def readers(real_models, int8_models):
    float_models = {k: real_models[k] for k in ("det", "rec", "dict")}
    return float_models, int8_models


def test_int8_reads_the_sample_page_as_float_does(readers, sample_page):
    image, truth = sample_page
    float_lines, int8_lines = (read(models, image) for models in readers)
    agreed = [line for line in float_lines if line in truth]
    assert agreed, "the float models read no line of the sample page right"
    assert [line for line in int8_lines if line in agreed] == agreed


# Real manual pages, and how many characters the int8 models read otherwise than the float
# ones on each today (a "0" page reads alike to the character): a page that reads worse than
# this, with two characters to spare for the float parts of the graph, fails: a calibration or
# quantization change that costs accuracy is seen.
REAL_PAGES = {"gnuplot_functions_header_table.png": 0, "gnuplot_functions_table.png": 6,
              "r_exts_distributions_table.png": 15, "r_intro_distributions_table.png": 5,
              "manual_table.png": 8}


@pytest.mark.parametrize("page, allowed", REAL_PAGES.items())
def test_int8_reads_real_pages_as_float_does(readers, page, allowed):
    image = cv2.imread(str(DATA / page if (DATA / page).is_file() else ROOT / "examples" / page))
    float_text, int8_text = ("\n".join(read(models, image)) for models in readers)
    assert float_text
    changes = difflib.SequenceMatcher(None, float_text, int8_text, autojunk=False).get_opcodes()
    differing = sum(max(i2 - i1, j2 - j1) for op, i1, i2, j1, j2 in changes if op != "equal")
    assert differing <= allowed + 2, (float_text, int8_text)


@pytest.mark.parametrize("content, said", [(None, "no int8 text detector (ppocrv6_int8_det.onnx)"),
                                           (b"x", "is not a readable model")])
def test_the_command_refuses_an_int8_tier_it_cannot_read(folder, tmp_path, content, said):
    import subprocess
    import sys

    d = copy_tier(folder, tmp_path, "int8")
    if content is None:
        (d / "ppocrv6_int8_det.onnx").unlink()
    else:
        (d / "ppocrv6_int8_det.onnx").write_bytes(content)
    out = subprocess.run([sys.executable, "-m", "norvaocr", "--tier", "int8", "--models", str(d), "x.png"],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 2 and out.stdout == ""
    assert out.stderr.startswith("norvaocr: ") and said in out.stderr and out.stderr.count("\n") == 1
