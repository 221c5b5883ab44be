"""TSV with Tesseract's columns, one row per page, block, paragraph, line and word, so that
scripts written for its output read ours."""
from .model import union

COLUMNS = ["level", "page_num", "block_num", "par_num", "line_num", "word_num",
           "left", "top", "width", "height", "conf", "text"]
PAGE, BLOCK, PARAGRAPH, LINE, WORD = 1, 2, 3, 4, 5


def paragraphs(lines):
    """A block's (line, box) pairs cut into paragraphs: a new one starts where the space above
    a line is over half again the block's usual step from line to line."""
    steps = [b[1] - a[1] for (_, a), (_, b) in zip(lines, lines[1:])]
    usual = sorted(steps)[len(steps) // 2] if len(steps) >= 2 else None
    out = [lines[:1]]
    for (line, box), step in zip(lines[1:], steps):
        if usual is not None and usual > 0 and step > 1.5 * usual:
            out.append([])
        out[-1].append((line, box))
    return [par for par in out if par]


def tsv_rows(pages):
    """The rows as lists, the header first."""
    rows = [COLUMNS]

    def row(level, p, b, par, ln, w, box, conf, text):
        x0, y0, x1, y1 = box
        rows.append([level, p, b, par, ln, w, x0, y0, x1 - x0, y1 - y0, conf, text])

    for page in pages:
        p = page.number
        row(PAGE, p, 0, 0, 0, 0, (0, 0, page.width, page.height), -1, "")
        for b, block in enumerate(page.blocks, 1):
            boxes = [page.bbox(line.quad) for line in block.lines]
            row(BLOCK, p, b, 0, 0, 0, union(boxes), -1, "")
            for par, lines in enumerate(paragraphs(list(zip(block.lines, boxes))), 1):
                row(PARAGRAPH, p, b, par, 0, 0, union(box for _, box in lines), -1, "")
                for n, (line, box) in enumerate(lines, 1):
                    row(LINE, p, b, par, n, 0, box, -1, "")
                    for w, word in enumerate(line.words, 1):
                        row(WORD, p, b, par, n, w, page.bbox(word.quad),
                            round(100 * min(max(word.confidence, 0.0), 1.0), 6), word.text)
    return rows


def to_tsv(pages):
    """The TSV document (str) of one page or a list of pages."""
    # No quoting: readers of this format split on tabs alone. A tab or line break inside a word
    # would split its row, so whitespace in a word becomes one space.
    return "".join("\t".join(" ".join(v.split()) if isinstance(v, str) else str(v) for v in r) + "\n"
                   for r in tsv_rows(pages))
