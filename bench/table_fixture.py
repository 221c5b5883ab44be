"""Writes a table fixture for the table tests from a real page: the text lines the engine reads
on the page near one table region, and the structure model's tokens and cell quads for the
region's crop (from the table_fixture program of a bench build).

    .deps/venv/bin/python bench/table_fixture.py PDF PAGE OUT.json [--table N] [--rows A:B]
        [--region x0,y0,x1,y1]

The page is rendered with pdftoppm -r 150. The region is the layout model's N-th table region
(or --region); the crop is the region widened by 3% a side, as the engine's crop rule does.
Lines are kept when their centre lies within the crop, widened by --margin lines (default 3)
above and below, so that rows cut by the region's edge are there; with them the PDF's own
words (pdftotext -bbox), which stand in for the recognizer when a test re-reads part of a line. --rows keeps the structure's
rows A to B-1 only (cells and tokens), for a small fixture.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
from html import unescape
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEPS = Path(os.environ.get("NORVA_DEPS_DIR", ROOT / ".deps"))
MODELS = DEPS / "models"
TOOL = ROOT / "build" / "release" / "bench" / "table_fixture"


def keep_rows(tokens, quads, first, end):
    """Tokens and quads of the rows first..end-1, with the wrapping tokens."""
    out, kept, row, cell = tokens[:3], [], -1, 0
    for t in tokens[3:-3]:
        if t == "<tr>":
            row += 1
        inside = first <= row < end
        if inside:
            out.append(t)
        if t in ("<td>", "<td></td>", "<td"):
            if inside and cell < len(quads):
                kept.append(quads[cell])
            cell += 1
    return out + tokens[-3:], kept


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("pdf")
    ap.add_argument("page", type=int)
    ap.add_argument("out")
    ap.add_argument("--table", type=int, default=0)
    ap.add_argument("--region")
    ap.add_argument("--rows")
    ap.add_argument("--margin", type=float, default=3.0)
    args = ap.parse_args()
    import cv2
    import _norvaocr

    tmp = Path(tempfile.mkdtemp())
    png = tmp / "page"
    subprocess.run(["pdftoppm", "-r", "150", "-png", "-singlefile", "-f", str(args.page), "-l", str(args.page),
                    args.pdf, str(png)], check=True)
    img = cv2.imread(f"{png}.png")
    p = _norvaocr.Pipeline()
    if not p.init(*(str(MODELS / f) for f in ("ppocrv6_det.onnx", "ppocrv6_rec.onnx", "ppocrv6_dict.txt")),
                  layout=str(MODELS / "layout.onnx")):
        raise SystemExit("init failed")
    result = p.run_with_layout(img)
    if args.region:
        x0, y0, x1, y1 = (int(v) for v in args.region.split(","))
    else:
        tables = [r for r in result.layout if r.label == "table"]
        box = tables[args.table].box
        x0, y0 = min(c[0] for c in box), min(c[1] for c in box)
        x1, y1 = max(c[0] for c in box), max(c[1] for c in box)
    dx, dy = int((x1 - x0) * 0.03), int((y1 - y0) * 0.03)
    crop = [x0 - dx, y0 - dy, x1 + dx, y1 + dy]
    heights = sorted(max(c[1] for c in i.box) - min(c[1] for c in i.box) for i in result.items) or [0]
    reach = args.margin * heights[len(heights) // 2]
    items = []
    for i in result.items:
        bx0, by0 = min(c[0] for c in i.box), min(c[1] for c in i.box)
        bx1, by1 = max(c[0] for c in i.box), max(c[1] for c in i.box)
        cx, cy = (bx0 + bx1) / 2, (by0 + by1) / 2
        if crop[0] <= cx <= crop[2] and crop[1] - reach <= cy <= crop[3] + reach:
            items.append({"text": i.text, "box": [bx0, by0, bx1, by1]})
    # The PDF's own words there (150 dpi pixels): what a re-reading of a part of a line finds.
    words = []
    html = subprocess.run(["pdftotext", "-bbox", "-f", str(args.page), "-l", str(args.page), args.pdf, "-"],
                          capture_output=True, text=True, check=True).stdout
    for m in re.finditer(r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>', html):
        bx0, by0, bx1, by1 = (round(float(v) * 150 / 72) for v in m.groups()[:4])
        cx, cy = (bx0 + bx1) / 2, (by0 + by1) / 2
        if crop[0] <= cx <= crop[2] and crop[1] - reach <= cy <= crop[3] + reach:
            words.append({"text": unescape(m.group(5)), "box": [bx0, by0, bx1, by1]})
    lines = {"source": f"{Path(args.pdf).name} page {args.page} at 150 dpi", "page": f"{png}.png",
             "region": [x0, y0, x1, y1], "crop": crop, "items": items, "words": words}
    (tmp / "lines.json").write_text(json.dumps(lines))
    subprocess.run([str(TOOL), str(tmp / "lines.json"), str(tmp / "out.json")], check=True)
    doc = json.loads((tmp / "out.json").read_text())
    if args.rows:
        a, b = (int(v) for v in args.rows.split(":"))
        doc["tokens"], doc["quads"] = keep_rows(doc["tokens"], doc["quads"], a, b)
        doc["rows_kept"] = [a, b]
    Path(args.out).write_text(json.dumps(doc, ensure_ascii=False, indent=None) + "\n")
    print(f"{args.out}: {len(doc['items'])} lines, {len(doc['quads'])} cells", file=sys.stderr)


if __name__ == "__main__":
    main()
