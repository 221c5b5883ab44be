"""Reads one page with the CPU backend and prints its lines in the order run() gives them:
rows from top to bottom, each row from left to right (lines of two columns that share a row
alternate; only a layout run orders by columns).

    python examples/ocr_page.py PAGE.png [MODELS_DIR]

MODELS_DIR holds the models that scripts/setup.sh fetches (.deps/models): the PP-OCRv6 small
detector and recognizer with their dictionary, and the line classifier. Without it, the copies
installed with the module are read.
"""
import sys

import cv2
import _norvaocr


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__.strip())
    models = _norvaocr.default_models(sys.argv[2] if len(sys.argv) == 3 else None)

    image = cv2.imread(sys.argv[1])  # B, G, R uint8
    if image is None:
        sys.exit(f"cannot read image {sys.argv[1]}")

    p = _norvaocr.Pipeline()
    ok = p.init(det=models["det"], rec=models["rec"], dict=models["dict"], cls=models["cls"])
    if not ok:
        sys.exit(f"models did not load from {models['det'].rsplit('/', 1)[0]}")
    for item in p.run(image):
        print(f"{item.confidence:.3f}  {item.box}  {item.text}")


if __name__ == "__main__":
    main()
