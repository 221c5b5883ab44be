"""A text line far longer than OpenCV's warp allows in one go (32,767 pixels a side) and than
the recognizer's widest input reads whole, on the CPU backend and on the Apple backend's native
path (which reads the page scaled to its texture limit)."""
import cv2
import numpy as np
import pytest

import _norvaocr

WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet"]


@pytest.fixture(scope="module")
def long_line():
    """A 600 x 65,000 page with one line of words across it, and those words in order."""
    page = np.full((600, 65000, 3), 255, np.uint8)
    x, words = 20, []
    while True:
        word = WORDS[len(words) % len(WORDS)]
        (width, height), _ = cv2.getTextSize(word, cv2.FONT_HERSHEY_SIMPLEX, 4, 8)
        if x + width > page.shape[1] - 20:
            return page, words
        cv2.putText(page, word, (x, 300 + height // 2), cv2.FONT_HERSHEY_SIMPLEX, 4, (0, 0, 0), 8)
        words.append(word)
        x += width + 60


def models_for(backend, real_models, test_models_dir):
    if backend == "cpu":
        return real_models
    d = test_models_dir / "apple_models"
    if not (d / "done.txt").is_file():
        pytest.fail(f"missing {d}: run tests/models/make_test_models.py")
    return {"det": str(d / "ppocrv6_det.onnx"), "rec": str(d / "ppocrv6_rec.onnx"),
            "cls": str(d / "ppocrv5_cls.onnx"), "dict": real_models["dict"]}


def words_in_order(text, words):
    """How many of `words` stand in `text` one after another (spaces aside)."""
    text, at, found = text.replace(" ", ""), 0, 0
    for word in words:
        where = text.find(word, at)
        if where >= 0:
            found, at = found + 1, where + len(word)
    return found


@pytest.mark.parametrize("backend", ["cpu", "apple"])
def test_a_line_65000_pixels_long_reads_its_words(backend, real_models, test_models_dir, long_line):
    page, words = long_line
    p = _norvaocr.Pipeline()
    assert p.init(**models_for(backend, real_models, test_models_dir), backend=backend,
                  **({"mode": "native"} if backend == "apple" else {})) is True
    result = p.run_with_layout(page, layout=False)
    assert not result.text_degraded, result.text_warning
    # The detector finds the line whole (the words stand 60 px apart), so one box, and its crop,
    # reaches past the warp's limit; boxes split under it would leave that path untried.
    widths = [max(x for x, _ in item.box) - min(x for x, _ in item.box) for item in result.items]
    assert max(widths) > 32767, widths
    text = "".join(item.text for item in result.items)
    assert words_in_order(text, words) >= 0.9 * len(words), text[:300]
