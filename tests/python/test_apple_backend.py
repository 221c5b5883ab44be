"""The Apple backend from Python. Here its native path runs on the built-in host platform layer;
given the PP-OCRv6 small models as .onnx paths beside their exports (several detector canvases,
recognizer buckets, the classifier), it reads pages as the CPU backend does."""
import json
import os
import subprocess
import sys

import cv2
import numpy as np
import pytest

import _norvaocr
from page_checks import DETECTION_FAILED, assert_reads

CORE_ML_REFUSAL = ("the apple backend's CoreML path requires CoreMLExecutionProvider, which this onnxruntime does "
                   "not provide")


def pipeline(models, **kwargs):
    p = _norvaocr.Pipeline()
    assert p.init(**models, **kwargs) is True
    return p


@pytest.fixture(scope="module")
def apple(apple_models):
    p = pipeline(apple_models, backend="apple", mode="native")
    assert p.mode() == "native"
    return p


@pytest.fixture(scope="module")
def cpu(apple_models):
    return pipeline(apple_models, backend="cpu")


def iou(a, b):
    pa, pb = np.array(a, np.float32), np.array(b, np.float32)
    inter, _ = cv2.intersectConvexConvex(pa, pb)
    union = abs(cv2.contourArea(pa)) + abs(cv2.contourArea(pb)) - inter
    return inter / union if union > 0 else 0.0


def assert_same_lines(got, want):
    """The same number of lines; each of `want` read with the same text by the line of `got`
    that overlaps it most, by an IoU of at least 0.9."""
    assert len(got) == len(want), ([i.text for i in got], [i.text for i in want])
    for w in want:
        best = max(got, key=lambda g: iou(g.box, w.box))
        assert iou(best.box, w.box) >= 0.9, (best.box, w.box, w.text)
        assert best.text == w.text


def test_backends_list_apple_first_and_auto_detection_picks_cpu(real_models, capfd):
    assert _norvaocr.build_info()["backends"] == ["apple", "cpu"]
    # Auto-detected Apple would refuse these ONNX-only models (no CoreML provider here): a
    # successful init is the CPU backend's.
    p = pipeline(real_models, backend="")
    err = capfd.readouterr().err
    assert "Backend declined auto-detect (no device), trying next" in err
    assert p.mode() == "onnx"


def test_native_pipeline_reads_a_page_as_the_cpu_backend(apple, cpu, sample_page):
    image, lines = sample_page
    want = cpu.run(image)
    assert_reads(want, lines)
    assert_same_lines(apple.run(image), want)


def test_native_words_lie_where_the_cpu_backends_do(apple, cpu, sample_page):
    image, _ = sample_page
    got, want = apple.run(image, words=True), cpu.run(image, words=True)
    assert_same_lines(got, want)
    for g, w in zip(got, want):
        assert [x.text for x in g.words] == [x.text for x in w.words] == w.text.split()
        for a, b in zip(g.words, w.words):
            assert iou(a.box, b.box) >= 0.85, (a.text, a.box, b.box)


def test_native_batch_reads_each_page_as_the_cpu_backend(apple, cpu, sample_page):
    image, _ = sample_page
    # The page, its lower half (another size and canvas) and a blank page.
    pages = [image, np.ascontiguousarray(image[200:]), np.full((64, 64, 3), 255, np.uint8)]
    got = apple.run_batch(pages)
    want = cpu.run_batch(pages)
    assert len(got) == len(want) == 3
    for g, w in zip(got, want):
        assert_same_lines(g, w)
    assert got[2] == []


# Reads the sample page handed over as a .npy file and prints the text stage's state.
TIMED_OUT_PAGE = """
import json, sys
import numpy as np
import _norvaocr
models, page = json.loads(sys.argv[1]), np.load(sys.argv[2])
p = _norvaocr.Pipeline()
assert p.init(**models, backend="apple", mode="native")
r = p.run_with_layout(page, layout=False)
errors = []
for call in (lambda: p.run(page), lambda: p.run_batch([page, page])):
    try:
        errors.append(["returned", len(call())])
    except RuntimeError as e:
        errors.append(["RuntimeError", str(e)])
print(json.dumps([len(r.items), r.text_degraded, r.text_warning]))
print(json.dumps(errors))
"""


def test_timed_out_detection_is_a_degraded_page_not_a_blank_one(apple_models, sample_page, tmp_path):
    """With a 1 ms GPU time-out the detector's forward cannot finish in time: the page comes back
    marked as not read, and run and run_batch raise. The time-out is read once per process, so a child interpreter runs it."""
    page = tmp_path / "page.npy"
    np.save(page, sample_page[0])
    env = dict(os.environ, NORVA_APPLE_GPU_TIMEOUT_MS="1")
    out = subprocess.run([sys.executable, "-c", TIMED_OUT_PAGE, json.dumps(apple_models), str(page)],
                         env=env, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert "[apple] det forward FAILED" in out.stderr
    assert json.loads(out.stdout.splitlines()[-2]) == [0, True, DETECTION_FAILED]
    # run and run_batch carry no flags, so they raise rather than return the blank page's [].
    assert json.loads(out.stdout.splitlines()[-1]) == [["RuntimeError", DETECTION_FAILED],
                                                       ["RuntimeError", "page 0: " + DETECTION_FAILED]]


def test_metal_alias_in_auto_mode_finds_the_exports(apple_models):
    assert pipeline(apple_models, backend="metal").mode() == "native"


def test_native_layout_regions_match_the_cpu_backend(apple_models, test_models_dir, sample_page, capfd):
    image, _ = sample_page
    layout = str(test_models_dir / "layout_sample_page.onnx")
    results = {}
    for backend, mode in (("cpu", "auto"), ("apple", "native")):
        p = pipeline(apple_models, layout=layout, backend=backend, mode=mode)
        assert p.has_layout()
        results[backend] = p.run_with_layout(image, layout=True, reading_order=True)
    assert "apple native: layout runs on the ONNX stage (host memory)" in capfd.readouterr().err
    got, want = results["apple"], results["cpu"]
    # The model's regions are the same; regions made around uncovered lines follow the line
    # boxes, so they get the lines' tolerance.
    assert len(got.layout) == len(want.layout) >= 4
    for g, w in zip(got.layout, want.layout):
        assert (g.label, g.id, g.parent_id) == (w.label, w.id, w.parent_id)
        assert g.score == pytest.approx(w.score, abs=1e-4)
        if g.label == "SupplementaryRegion":
            assert iou(g.box, w.box) >= 0.9, (g.box, w.box)
        else:
            assert g.box == w.box
    assert_same_lines(got.items, want.items)
    by_text = {i.text: (i.id, i.layout_id) for i in want.items}
    assert {i.text: (i.id, i.layout_id) for i in got.items} == by_text
    assert got.reading_order == want.reading_order


def test_onnx_stages_are_refused_without_the_coreml_provider(apple_models, real_models, capfd):
    # Explicit onnx mode even with exports beside the models; auto mode with ONNX files only.
    for models, mode in ((apple_models, "onnx"), (real_models, "auto")):
        p = _norvaocr.Pipeline()
        assert p.init(**models, backend="apple", mode=mode) is False
        assert p.mode() == ""  # nothing loaded; the refusal shows the onnx path was taken
        assert CORE_ML_REFUSAL in capfd.readouterr().err


def test_native_mode_without_exports_raises(real_models):
    p = _norvaocr.Pipeline()
    with pytest.raises(RuntimeError, match="backend 'apple' was asked for engine mode 'native'"):
        p.init(**real_models, backend="apple", mode="native")


def test_dictionary_of_another_model_is_refused_like_the_cpu_backend(apple_models, tiny_models, capfd):
    # The tiny model's 6,904 lines against the small recognizer's 18,710 classes: init fails as
    # for any file that does not load, with a line giving both counts.
    tiny_dict = tiny_models["dict"]
    models = dict(apple_models, dict=tiny_dict)
    for backend, mode in (("cpu", "auto"), ("apple", "native")):
        p = _norvaocr.Pipeline()
        capfd.readouterr()
        assert p.init(**models, backend=backend, mode=mode) is False, backend
        lines = [json.loads(line) for line in capfd.readouterr().err.splitlines() if "does not fit" in line]
        assert [(r["level"], r["dict"], r["labels"], r["classes"]) for r in lines] == \
            [("error", tiny_dict, 6906, 18710)], (backend, lines)
