"""Writes the text lines the engine reads on real pages, as the table finder's tests load them:
{"page": [cols, rows], "lines": [[x0, y0, x1, y1, text], ...]} (page pixels at 150 dpi).

    .deps/venv/bin/python bench/finder_lines.py PDF PAGE OUT.json [--rows Y0:Y1]
    .deps/venv/bin/python bench/finder_lines.py --listing PART OUTDIR

The first form writes one page (--rows keeps the lines whose centre lies between those page
rows, for a small fixture); the second writes every page of bench/table_pages.json whose
document is in PART (dev, seen, heldout) into OUTDIR as DOC-PAGE.json.
"""

import argparse
import json
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import table_pages  # noqa: E402


def read_lines(pipeline, png):
    import cv2

    img = cv2.imread(str(png))
    result = pipeline.run_with_layout(img, tables=False, find_tables=False)
    lines = []
    for item in result.items:
        xs = [p[0] for p in item.box]
        ys = [p[1] for p in item.box]
        lines.append([int(min(xs)), int(min(ys)), int(max(xs)), int(max(ys)), item.text])
    return {"page": [img.shape[1], img.shape[0]], "lines": lines}


def pipeline():
    import _norvaocr

    models = table_pages.MODELS
    p = _norvaocr.Pipeline()
    det, rec, dictionary = (str(models / f) for f in table_pages.V6)
    if not p.init(det, rec, dictionary, layout=str(models / "layout.onnx")):
        raise SystemExit("finder_lines: init failed")
    return p


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("pdf", nargs="?")
    ap.add_argument("page", nargs="?", type=int)
    ap.add_argument("out", nargs="?")
    ap.add_argument("--rows", help="keep lines centred between these page rows, Y0:Y1")
    ap.add_argument("--listing", nargs=2, metavar=("PART", "OUTDIR"))
    args = ap.parse_args()
    p = pipeline()
    if args.listing:
        part, outdir = args.listing
        os.makedirs(outdir, exist_ok=True)
        listing = json.loads(table_pages.LISTING.read_text())
        docs = listing["docs"]
        pages = {(t["doc"], t["page"]) for t in listing["tables"]} | {(f["doc"], f["page"]) for f in listing["free_pages"]}
        for doc, page in sorted(pages):
            if docs[doc]["part"] != part:
                continue
            png = table_pages.render(table_pages.pdf_of(docs[doc]), page, doc)
            Path(outdir, f"{doc}-{page:03d}.json").write_text(json.dumps(read_lines(p, png), ensure_ascii=False))
        return
    if not (args.pdf and args.page and args.out):
        ap.error("PDF PAGE OUT.json, or --listing PART OUTDIR")
    pdf = Path(args.pdf)
    png = table_pages.render(pdf, args.page, pdf.stem.split(".")[0])
    page = read_lines(p, png)
    if args.rows:
        y0, y1 = (float(v) for v in args.rows.split(":"))
        page["lines"] = [l for l in page["lines"] if y0 <= (l[1] + l[3]) / 2 <= y1]
    Path(args.out).write_text(json.dumps(page, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
