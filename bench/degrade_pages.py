#!/usr/bin/env python3
"""Makes the degraded page set of the end-to-end benchmark from the rendered one, degraded the
way scans and phone photos are: 100 dpi, a 1-degree tilt, sensor noise and JPEG artefacts.

    python bench/degrade_pages.py [--src .deps/bench_data/pages] [--out .deps/bench_data/pages_degraded]

Recipe, in order: downscale to 2/3 (150 to 100 dpi, area interpolation); rotate 1 degree
counter-clockwise about the page centre onto a canvas grown to hold the whole page, white
outside it (bicubic); Gaussian noise of sigma 8 per pixel and channel, from a generator
seeded per page; JPEG at quality 45. The decoded JPEG pixels are stored as PNG, so every
engine reads exactly the same pixels whatever JPEG decoder it would bring. Each known line
box goes through the same scale and rotation: its four corners are kept as "quad" and their
upright bounding rectangle as "box". Deterministic: the same pages give the same set.
"""
import argparse
import json
from pathlib import Path

import cv2
import numpy as np

SCALE = 2.0 / 3.0
ANGLE_DEG = 1.0
NOISE_SIGMA = 8.0
JPEG_QUALITY = 45
SEED = 15


def page_transform(width: int, height: int):
    """The downscaled size, the 2 x 3 rotation of the downscaled page onto its canvas, the
    canvas size, and the 3 x 3 map from clean-page pixels to degraded-page pixels."""
    w, h = round(width * SCALE), round(height * SCALE)
    rot = cv2.getRotationMatrix2D((w / 2.0, h / 2.0), ANGLE_DEG, 1.0)
    cos, sin = abs(rot[0, 0]), abs(rot[0, 1])
    out_w = int(np.ceil(w * cos + h * sin))
    out_h = int(np.ceil(w * sin + h * cos))
    rot[0, 2] += (out_w - w) / 2.0
    rot[1, 2] += (out_h - h) / 2.0
    # The exact ratio of the rounded size, so boxes land on the resized pixels.
    scale = np.diag([w / width, h / height, 1.0])
    full = np.vstack([rot, [0.0, 0.0, 1.0]]) @ scale
    return (w, h), rot, (out_w, out_h), full


def degrade(img: np.ndarray, rng: np.random.Generator):
    height, width = img.shape[:2]
    small_size, rot, out_size, full = page_transform(width, height)
    small = cv2.resize(img, small_size, interpolation=cv2.INTER_AREA)
    tilted = cv2.warpAffine(small, rot, out_size, flags=cv2.INTER_CUBIC,
                            borderMode=cv2.BORDER_CONSTANT, borderValue=(255, 255, 255))
    noisy = tilted.astype(np.float32) + rng.normal(0.0, NOISE_SIGMA, tilted.shape).astype(np.float32)
    noisy = np.clip(np.rint(noisy), 0, 255).astype(np.uint8)
    ok, jpeg = cv2.imencode(".jpg", noisy, [cv2.IMWRITE_JPEG_QUALITY, JPEG_QUALITY])
    if not ok:
        raise SystemExit("[degrade_pages] JPEG encoding failed")
    return cv2.imdecode(jpeg, cv2.IMREAD_COLOR), full


def transform_line(line: dict, full: np.ndarray) -> dict:
    x0, y0, x1, y1 = line["box"]
    corners = np.array([[x0, y0, 1], [x1, y0, 1], [x1, y1, 1], [x0, y1, 1]], dtype=np.float64)
    quad = (corners @ full[:2].T).tolist()
    xs, ys = [p[0] for p in quad], [p[1] for p in quad]
    return {"text": line["text"],
            "box": [int(np.floor(min(xs))), int(np.floor(min(ys))), int(np.ceil(max(xs))), int(np.ceil(max(ys)))],
            "quad": [[round(x, 2), round(y, 2)] for x, y in quad]}


def main() -> None:
    deps = Path(__file__).resolve().parent.parent / ".deps/bench_data"
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--src", default=str(deps / "pages"))
    ap.add_argument("--out", default=str(deps / "pages_degraded"))
    args = ap.parse_args()
    src, out = Path(args.src), Path(args.out)
    paths = sorted(src.glob("page_*.png"))
    if not paths:
        raise SystemExit(f"[degrade_pages] no pages in {src}: run bench/make_pages.py first")
    out.mkdir(parents=True, exist_ok=True)
    for i, path in enumerate(paths):
        img = cv2.imread(str(path), cv2.IMREAD_COLOR)
        if img is None:
            raise SystemExit(f"[degrade_pages] cannot read {path}")
        page, full = degrade(img, np.random.default_rng([SEED, i]))
        cv2.imwrite(str(out / path.name), page)
        truth = json.loads(path.with_suffix(".json").read_text())
        lines = [transform_line(line, full) for line in truth["lines"]]
        (out / path.with_suffix(".json").name).write_text(json.dumps({"lines": lines}, ensure_ascii=False))
    print(f"[degrade_pages] wrote {len(paths)} degraded pages to {out}")


if __name__ == "__main__":
    main()
