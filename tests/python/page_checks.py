"""Shared expectations of the Python tests."""
import json
import math
from difflib import SequenceMatcher

IMAGE_MESSAGE = "image must be HxWx3 BGR uint8"
NOT_INITIALIZED = "pipeline not initialized — call init() first"
DETECTION_FAILED = ("text stage degraded: detection failed on the page (its run failed or timed out, "
                    "or the model output was unusable), so it was not read; it is not blank")


def squash(text):
    return "".join(text.split()).lower()


def assert_reads(items, lines):
    """Every rendered line read back, in reading order."""
    got = [squash(i.text) for i in items]
    want = [squash(line) for line in lines]
    assert len(got) == len(want), [i.text for i in items]
    for g, w in zip(got, want):
        assert SequenceMatcher(None, g, w).ratio() >= 0.9, (g, w)


def fields(result):
    """A result (or a list of them) as plain values: the class name and every read-only
    attribute's type and value, nested results alike. Two results with equal fields read the same."""
    if isinstance(result, list):
        return [fields(x) for x in result]
    cls = type(result)
    if cls.__module__ != "_norvaocr":
        return cls.__name__, result
    names = sorted(n for n, v in vars(cls).items() if isinstance(v, property))
    return cls.__name__, {n: fields(getattr(result, n)) for n in names}


def json_lines(err):
    """The logger's JSON lines in `err`, as dicts; other lines are passed over."""
    out = []
    for line in err.splitlines():
        try:
            entry = json.loads(line)
        except ValueError:
            continue
        if isinstance(entry, dict):
            out.append(entry)
    return out


def slanted_line(x, y, degrees, height, widths, gap):
    """A line item whose words of `widths` (pixels along the line) start at (x, y), the top left
    of its first word, and run `degrees` counter-clockwise from the page's x axis."""
    ux, uy = math.cos(math.radians(degrees)), -math.sin(math.radians(degrees))
    vx, vy = -uy, ux  # down the line, across its direction

    def quad(start, length):
        x0, y0 = x + ux * start, y + uy * start
        return [[x0, y0], [x0 + ux * length, y0 + uy * length],
                [x0 + ux * length + vx * height, y0 + uy * length + vy * height], [x0 + vx * height, y0 + vy * height]]

    words, start = [], 0.0
    for k, width in enumerate(widths):
        # A word of about as many letters as its width holds, told apart by its first three.
        tag = "".join(chr(97 + n % 26) for n in (k, round(x) // 10, round(y) // 10))
        text = (tag + "onmeraitsl" * 9)[:max(3, round(width / (0.5 * height)))]
        words.append({"text": text, "box": quad(start, width), "confidence": 0.9})
        start += width + gap
    return {"text": " ".join(w["text"] for w in words), "box": quad(0, start - gap), "confidence": 0.9,
            "words": words}
