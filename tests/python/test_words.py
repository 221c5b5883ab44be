"""Words of each line, asked per call with words=True: on run, run_batch and run_with_layout; each
Item then holds Word objects (text, box, confidence) whose texts are its text split at spaces and
whose boxes lie along its box in reading order; to_dict() carries them only then, and pickling and
copying keep them."""
import copy
import pickle

import cv2
import numpy as np
import pytest

import _norvaocr
from page_checks import fields

COPIES = [lambda r, p=p: pickle.loads(pickle.dumps(r, protocol=p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
COPIES += [copy.copy, copy.deepcopy]


def centre(quad):
    return np.mean(np.asarray(quad, dtype=float), axis=0)


def check_words(items):
    """Every item's words: its text split at spaces, each box inside the line's box and after the
    one before along the line's reading direction (its top edge, first corner to second)."""
    assert items
    for item in items:
        assert [w.text for w in item.words] == item.text.split(), item.text
        line = np.asarray(item.box, dtype=np.float32)
        along = line[1] - line[0]
        along /= np.linalg.norm(along)
        previous = -np.inf
        for w in item.words:
            assert 0.0 <= w.confidence <= 1.0
            assert len(w.box) == 4 and all(len(p) == 2 and all(type(v) is int for v in p) for p in w.box)
            c = centre(w.box)
            assert cv2.pointPolygonTest(line, (float(c[0]), float(c[1])), True) >= -1.0, (item.text, w.text)
            # In reading order, each box's top edge running the line's way.
            position = float(np.dot(c - line[0], along))
            assert position > previous, (item.text, w.text)
            previous = position
            edge = np.asarray(w.box[1], dtype=float) - np.asarray(w.box[0], dtype=float)
            assert np.dot(edge, along) >= 0.0


def test_words_on_run_and_run_batch(loaded, sample_page):
    image, _ = sample_page
    plain = loaded.run(image)
    assert all(i.words == [] and "words" not in i.to_dict() for i in plain)
    items = loaded.run(image, words=True)
    # The lines are the same lines; words only add to them.
    assert [(i.text, i.box, i.confidence) for i in items] == [(i.text, i.box, i.confidence) for i in plain]
    check_words(items)
    batch = loaded.run_batch([image, image], words=True)
    assert [fields(b) for b in batch] == [fields(items)] * 2
    assert all(i.words == [] for page in loaded.run_batch([image, image]) for i in page)


def test_words_on_run_with_layout(real_models, real_layout, sample_page):
    image, _ = sample_page
    p = _norvaocr.Pipeline()
    assert p.init(**real_models, layout=real_layout)
    result = p.run_with_layout(image, reading_order=True, words=True)
    check_words(result.items)
    assert all("words" in d for d in result.to_dict()["items"])
    assert all(i.words == [] for i in p.run_with_layout(image).items)


@pytest.mark.parametrize("bad", ["yes", 2, None])
def test_words_must_be_a_flag(loaded, sample_page, bad):
    image, _ = sample_page
    for call in (lambda: loaded.run(image, words=bad), lambda: loaded.run_batch([image], words=bad),
                 lambda: loaded.run_with_layout(image, layout=False, words=bad)):
        with pytest.raises(TypeError, match="words must be True or False"):
            call()


def test_words_as_plain_data_and_through_pickling(loaded, sample_page):
    image, _ = sample_page
    items = loaded.run(image, words=True)
    d = items[0].to_dict()
    assert list(d) == ["text", "confidence", "box", "source", "id", "layout_id", "words"]
    assert d["words"] == [{"text": w.text, "box": w.box, "confidence": float(w.confidence)} for w in items[0].words]
    assert _norvaocr.to_dicts(items[0].words) == d["words"]
    assert repr(items[0].words[0]).startswith("<Word conf=")
    plain = loaded.run(image)[0]
    for copier in COPIES:
        for item in (items[0], plain):
            twin = copier(item)
            assert fields(twin) == fields(item) and twin.to_dict() == item.to_dict()
        word = copier(items[0].words[0])
        assert type(word) is _norvaocr.Word and fields(word) == fields(items[0].words[0])
    with pytest.raises(TypeError):
        _norvaocr.Word()
    blank = _norvaocr.Word.__new__(_norvaocr.Word)
    with pytest.raises(TypeError):
        blank.__setstate__(("w", [[0, 0]] * 3, 0.5))
