"""Single-page runs with the real PP-OCRv6 models on the rendered sample page."""
import re
import threading

import numpy as np
import pytest

import _norvaocr
from page_checks import IMAGE_MESSAGE, NOT_INITIALIZED, assert_reads


def test_reads_the_sample_page_in_reading_order(loaded, sample_page):
    image, lines = sample_page
    items = loaded.run(image)
    assert_reads(items, lines)
    item = items[0]
    assert isinstance(item.text, str) and isinstance(item.confidence, float)
    assert 0.5 <= item.confidence <= 1.0
    assert item.source == "" and item.id == -1 and item.layout_id == -1
    box = item.box
    assert len(box) == 4 and all(len(pt) == 2 and all(isinstance(v, int) for v in pt) for pt in box)
    (x0, y0), (x1, _), (_, y2), _ = box
    assert x0 < x1 and y0 < y2  # top-left, top-right, bottom-right, bottom-left
    assert item.box is not box  # a new list per read
    box.clear()
    assert len(item.box) == 4
    assert re.fullmatch(r"<Item conf=\d\.\d{6} '.*'>", repr(item)), repr(item)
    with pytest.raises(AttributeError):
        item.text = "changed"
    # Mode and capabilities of a plain text pipeline.
    assert loaded.mode() == "onnx"
    assert not any(loaded.capabilities().values())


def test_read_only_and_empty_images(loaded, sample_page):
    image, lines = sample_page
    frozen = image.copy()
    frozen.flags.writeable = False
    assert_reads(loaded.run(frozen), lines)
    for shape in [(0, 10, 3), (10, 0, 3), (0, 0, 3)]:
        assert loaded.run(np.zeros(shape, np.uint8)) == []
    assert loaded.run(np.full((64, 64, 3), 255, np.uint8)) == []  # blank page


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda img: img.astype(np.float32), ValueError),
        (lambda img: img.astype(np.uint16), ValueError),
        (lambda img: img.astype(np.int8), ValueError),
        (lambda img: img[:, :, 0], ValueError),                                  # 2-D
        (lambda img: np.dstack([img, img[:, :, :1]]), ValueError),               # 4 channels
        (lambda img: img[:, :, :1], ValueError),                                 # 1 channel
        (lambda img: img[None], ValueError),                                     # 4-D
        (lambda img: img[:, ::2], ValueError),                                   # strided columns
        (lambda img: img[::-1], ValueError),                                     # negative stride
        (lambda img: np.asfortranarray(img), ValueError),
        (lambda img: img.tolist(), TypeError),
        (lambda img: None, TypeError),
    ],
)
def test_bad_images_are_refused_and_the_pipeline_stays_usable(loaded, sample_page, make, error):
    image, lines = sample_page
    with pytest.raises(error) as info:
        loaded.run(make(image))
    if error is ValueError:
        assert str(info.value).startswith(IMAGE_MESSAGE)
    assert_reads(loaded.run(image), lines)


def test_failed_inits_leave_a_clean_usable_pipeline(real_models, sample_page, tmp_path, capfd):
    image, lines = sample_page
    p = _norvaocr.Pipeline()

    capfd.readouterr()
    assert p.init(**real_models, backend="no-such-backend") is False
    err = capfd.readouterr().err
    assert "no backend of that name" in err and "no-such-backend" in err and "cpu" in err, err
    assert p.mode() == ""

    assert p.init(**real_models, mode="ONNX") is True  # case matters: auto mode
    assert_reads(p.run(image), lines)

    assert p.init(**dict(real_models, det=str(tmp_path / "missing.onnx"))) is False
    assert p.mode() == ""  # no engine, as before any init
    assert not any(p.capabilities().values())
    with pytest.raises(RuntimeError, match=re.escape(NOT_INITIALIZED)):
        p.run(image)

    wrong_dict = tmp_path / "ten_labels.txt"
    wrong_dict.write_text("".join(f"{c}\n" for c in "abcdefghij"), encoding="utf-8")
    capfd.readouterr()
    assert p.init(**dict(real_models, dict=str(wrong_dict))) is False
    err = capfd.readouterr().err
    assert '"labels":12,"classes":18710' in err and str(wrong_dict) in err, err
    assert not p.has_layout()
    with pytest.raises(RuntimeError, match=re.escape(NOT_INITIALIZED)):
        p.run(image)

    assert p.init(**real_models) is True
    assert_reads(p.run(image), lines)


def test_threads_sharing_one_pipeline_wait_for_each_other(real_models, sample_page):
    image, lines = sample_page
    p = _norvaocr.Pipeline()
    assert p.init(**real_models)
    results, errors = [], []

    def reader():
        try:
            for _ in range(3):
                results.append(p.run(image))
        except Exception as e:  # noqa: BLE001 - any failure fails the test below
            errors.append(e)

    def reloader():
        try:
            for _ in range(2):
                assert p.init(**real_models)
                p.capabilities()
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=reader) for _ in range(3)] + [threading.Thread(target=reloader)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(results) == 9
    for items in results:
        assert_reads(items, lines)


def test_a_latin1_dictionary_gives_readable_text(loaded, real_models, sample_page, tmp_path, capfd):
    # The real dictionary with its "a" line in Latin-1 (a lone byte E0): labels must still
    # reach Python as str, the bad byte shown as U+FFFD.
    image, _ = sample_page
    lines = open(real_models["dict"], "rb").read().split(b"\n")
    lines[lines.index(b"a")] = "à".encode("latin-1")
    latin1 = tmp_path / "latin1_dict.txt"
    latin1.write_bytes(b"\n".join(lines))
    p = _norvaocr.Pipeline()
    capfd.readouterr()
    assert p.init(**dict(real_models, dict=str(latin1))) is True
    err = capfd.readouterr().err
    assert "not valid UTF-8" in err and str(latin1) in err, err
    texts = [item.text for item in p.run(image)]
    assert any("\ufffd" in t for t in texts)
    assert [t.replace("\ufffd", "a") for t in texts] == [item.text for item in loaded.run(image)]
