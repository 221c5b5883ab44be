"""Reads one page with the CPU backend and prints its lines in the order run() gives them:
rows from top to bottom, each row from left to right (lines of two columns that share a row
alternate; only a layout run orders by columns).

    python examples/ocr_page.py PAGE.png [MODELS_DIR]

MODELS_DIR holds the models that scripts/setup.sh fetches (default: .deps/models): the
PP-OCRv6 small detector and recognizer with their dictionary, and the line classifier.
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

    p = _norvaocr.Pipeline()
    ok = p.init(det=str(models / "ppocrv6_det.onnx"),
                rec=str(models / "ppocrv6_rec.onnx"),
                dict=str(models / "ppocrv6_dict.txt"),
                cls=str(models / "ppocrv5_cls.onnx"))
    if not ok:
        sys.exit(f"models did not load from {models}")
    for item in p.run(image):
        print(f"{item.confidence:.3f}  {item.box}  {item.text}")


if __name__ == "__main__":
    main()
