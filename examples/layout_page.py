"""Analyses one page with the layout model, reading order and the table model, then prints its
regions in reading order and the HTML of its tables.

    python examples/layout_page.py PAGE.png [MODELS_DIR]

MODELS_DIR holds the models that scripts/setup.sh fetches (default: .deps/models): the
PP-OCRv6 small detector and recognizer with their dictionary, the layout model layout.onnx and
the table model under table/. A TABLE_SLANEXT_ENCODER_ONNX already set wins over table/.
"""
import os
import sys
from pathlib import Path

import cv2
import _norvaocr


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__.strip())
    root = Path(__file__).resolve().parent.parent
    deps = Path(os.environ.get("NORVA_DEPS_DIR", root / ".deps"))
    models = Path(sys.argv[2]) if len(sys.argv) == 3 else deps / "models"

    image = cv2.imread(sys.argv[1])  # B, G, R uint8
    if image is None:
        sys.exit(f"cannot read image {sys.argv[1]}")

    os.environ.setdefault("TABLE_SLANEXT_ENCODER_ONNX", str(models / "table" / "slanet_plus_encoder.onnx"))
    p = _norvaocr.Pipeline()
    ok = p.init(det=str(models / "ppocrv6_det.onnx"),
                rec=str(models / "ppocrv6_rec.onnx"),
                dict=str(models / "ppocrv6_dict.txt"),
                layout=str(models / "layout.onnx"))
    if not ok:
        sys.exit(f"models did not load from {models}")
    if not p.load_structure():
        sys.exit("the table model did not load (see the lines above)")

    r = p.run_with_layout(image, layout=True, reading_order=True, tables=True)
    # A region's place in the reading order is that of its first line; regions without lines last.
    lines = {}
    for i in r.reading_order:
        lines.setdefault(r.items[i].layout_id, []).append(r.items[i].text)
    place = {k: rank for rank, k in enumerate(lines)}
    print("regions in reading order: index, label, score, box (top-left to bottom-right), first line")
    for k in sorted(range(len(r.layout)), key=lambda k: place.get(k, len(place))):
        g = r.layout[k]
        (x1, y1), (x2, y2) = g.box[0], g.box[2]
        text = lines.get(k, [""])[0]
        more = f" (+{len(lines[k]) - 1} lines)" if len(lines.get(k, [])) > 1 else ""
        print(f"  {k:>2} {g.label:<20} {g.score:.3f}  ({x1}, {y1})-({x2}, {y2})  {text[:60]}{more}")
    for t in r.tables:
        print(f"table of region {t.layout_id} (score {t.score:.3f}):")
        print(t.content.replace("<tr>", "\n<tr>"))
    for flag in ("layout", "text", "table"):
        if getattr(r, flag + "_degraded"):
            print(f"{flag}: {getattr(r, flag + '_warning')}", file=sys.stderr)


if __name__ == "__main__":
    main()
