"""Long pages, which the detector shrinks to fit its input until their text is too small for it
to find, say so: one warning line per page and a note in run_with_layout's text_warning. An
ordinary page says nothing, and DET_MAX_SIDE_LIMIT=4096, which the note names, reads a receipt
that the defaults lose."""
import json

import cv2
import numpy as np
import pytest

import _norvaocr
from test_long_line import models_for, words_in_order

WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet"]
WARNING = "detection: the page is shrunk to fit the detector's input"


def long_page(length):
    """600 pixels wide, lines of words 51 pixels tall (putText scale 2.0, thickness 8)."""
    page = np.full((length, 600, 3), 255, np.uint8)
    for k, y in enumerate(range(80, length - 30, 100)):
        cv2.putText(page, f"{WORDS[k % 10]} {WORDS[(k + 3) % 10]}", (20, y), cv2.FONT_HERSHEY_SIMPLEX,
                    2.0, (0, 0, 0), 8)
    return page


def receipt(length, scale=0.8, thickness=2):
    """576 pixels wide, a line of three words every 32 pixels, 20 pixels tall (or 14 at scale
    0.6, thickness 1); and its words."""
    page = np.full((length, 576, 3), 255, np.uint8)
    words = []
    for k, y in enumerate(range(40, length - 20, 32)):
        line = [WORDS[k % 10].upper(), f"{k % 9 + 1}x", f"{k % 97}.{k % 89:02d}"]
        for word, x in zip(line, (20, 340, 440)):
            cv2.putText(page, word, (x, y), cv2.FONT_HERSHEY_SIMPLEX, scale, (0, 0, 0), thickness)
        words += line
    return page, words


def warnings(err):
    return [line for line in err.splitlines() if WARNING in line]


@pytest.mark.parametrize("backend", ["cpu", "apple"])
def test_a_page_shrunk_past_reading_is_said_once(backend, real_models, test_models_dir, capfd):
    p = _norvaocr.Pipeline()
    assert p.init(**models_for(backend, real_models, test_models_dir), backend=backend,
                  **({"mode": "native"} if backend == "apple" else {})) is True
    capfd.readouterr()
    result = p.run_with_layout(long_page(20000), layout=False)
    lines = warnings(capfd.readouterr().err)
    assert len(lines) == 1, lines
    assert '"width":600' in lines[0] and '"height":20000' in lines[0], lines[0]
    assert result.text_warning.startswith("text stage: detection saw this 600 x 20000 page at scale 0.0"), \
        result.text_warning
    assert "DET_MAX_SIDE_LIMIT" in result.text_warning
    # The stage ran as configured and lost nothing it knows of.
    assert result.text_degraded is False

    p.run(long_page(20000))
    assert len(warnings(capfd.readouterr().err)) == 1


@pytest.mark.parametrize("backend", ["cpu", "apple"])
def test_an_ordinary_page_says_nothing(backend, real_models, test_models_dir, sample_page, capfd):
    p = _norvaocr.Pipeline()
    assert p.init(**models_for(backend, real_models, test_models_dir), backend=backend,
                  **({"mode": "native"} if backend == "apple" else {})) is True
    page, lines = sample_page
    capfd.readouterr()
    result = p.run_with_layout(page, layout=False)
    assert warnings(capfd.readouterr().err) == []
    assert result.text_warning == ""
    assert len(result.items) == len(lines)


def test_the_setting_the_warning_names_reads_the_receipt(real_models, monkeypatch, capfd):
    """At the defaults an 8,000-pixel receipt is seen at 0.16 and its 20-pixel text at 3.2
    pixels, under what the detector finds; with the cap at 4096, at 0.51 and 10 pixels."""
    page, words = receipt(8000)
    read = {}
    for cap in (None, "4096"):
        if cap:
            monkeypatch.setenv("DET_MAX_SIDE_LIMIT", cap)
        p = _norvaocr.Pipeline()
        assert p.init(**real_models) is True
        capfd.readouterr()
        result = p.run_with_layout(page, layout=False)
        read[cap] = (words_in_order("".join(i.text for i in result.items), words), len(warnings(capfd.readouterr().err)),
                     result.text_warning)
    assert read[None][0] < 0.1 * len(words) and read[None][1] == 1 and "DET_MAX_SIDE_LIMIT" in read[None][2], read[None]
    assert read["4096"][0] >= 0.95 * len(words) and read["4096"][1:] == (0, ""), read["4096"]


def warned_hint(p, page, capfd):
    """The hint of the page's warning line and note (None when it is quiet), after checking
    that both give the same one."""
    capfd.readouterr()
    result = p.run_with_layout(page, layout=False)
    lines = warnings(capfd.readouterr().err)
    if not lines:
        assert result.text_warning == "", result.text_warning
        return None
    assert len(lines) == 1, lines
    hint = result.text_warning.split("too small to find; ", 1)[1]
    assert hint in lines[0], (lines[0], hint)
    return hint


@pytest.mark.parametrize("settings, page, hint", [
    ({}, ("receipt", 8000), "raise DET_MAX_SIDE_LIMIT (now 1280, at most 4096)"),
    ({"DET_MAX_SIDE_LIMIT": "4096"}, ("receipt", 16000),
     "cut the page into overlapping pieces (DET_MAX_SIDE_LIMIT is at its largest, 4096)"),
    ({"DET_MAX_SIDE": "640"}, ("receipt", 4000), "raise DET_MAX_SIDE (now 640;"),
    ({"DET_LIMIT_TYPE": "max", "DET_LIMIT_SIDE_LEN": "640"}, ("receipt", 4000), "raise DET_LIMIT_SIDE_LEN (now 640;"),
    # A side length that cannot be read counts as unset: the cap, which the hint names.
    ({"DET_LIMIT_TYPE": "max", "DET_LIMIT_SIDE_LEN": "1280x"}, ("receipt", 8000),
     "raise DET_MAX_SIDE_LIMIT (now 1280, at most 4096)"),
    # Small, thin text on a receipt the defaults lose part of.
    ({}, ("small", 4000), "raise DET_MAX_SIDE_LIMIT (now 1280, at most 4096)"),
    ({}, ("small", 2500), None),
    # A page one pixel tall is enlarged along the rows, where text height lies: nothing to say.
    ({}, ("strip", 60000), None),
])
def test_the_hint_names_the_limit_that_shrank_the_page(real_models, monkeypatch, capfd, settings, page, hint):
    for name, value in settings.items():
        monkeypatch.setenv(name, value)
    kind, length = page
    if kind == "strip":
        image = np.full((1, length, 3), 255, np.uint8)
    else:
        image = receipt(length, *((0.6, 1) if kind == "small" else ()))[0]
    p = _norvaocr.Pipeline()
    assert p.init(**real_models) is True
    said = warned_hint(p, image, capfd)
    assert (said is None) if hint is None else (said is not None and said.startswith(hint)), said


def test_an_unreadable_side_length_under_max_reads_the_page(real_models, monkeypatch, capfd):
    """DET_LIMIT_TYPE=max with DET_LIMIT_SIDE_LEN=1280px sees a 576 x 800 page at the cap, as
    with the side length unset, and says the value it uses (a value of its own: each value is
    said once per process)."""
    page, words = receipt(800)
    monkeypatch.setenv("DET_LIMIT_TYPE", "max")
    monkeypatch.setenv("DET_LIMIT_SIDE_LEN", "1280px")
    p = _norvaocr.Pipeline()
    capfd.readouterr()
    assert p.init(**real_models) is True
    said = [json.loads(line) for line in capfd.readouterr().err.splitlines()
            if '"setting":"DET_LIMIT_SIDE_LEN"' in line]
    assert [(s["value"], s["used"]) for s in said] == [("1280px", "1280")], said
    items = p.run(page)
    assert words_in_order("".join(i.text for i in items), words) >= 0.95 * len(words)
