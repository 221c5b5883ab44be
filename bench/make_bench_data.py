#!/usr/bin/env python3
"""Writes the inputs of bench_db_extract and bench_ctc_decode from the real models: DB
probability maps of rendered text-dense pages (PP-OCRv4 detector), and the logits of their text
lines from the PP-OCRv4 recognizer (6,625 classes) and the PP-OCRv6 small one (18,710 classes).

    python bench/make_bench_data.py [--out .deps/bench_data] [--pages 4] [--lines 16]

Files (little-endian): db/prob_NNN.bin = int32 map_h, map_w, page_h, page_w, then map_h x
map_w float32; ctc/SET/logits_NNN.bin = int32 steps, classes, then steps x classes float32
for SET v4 and v6; ctc/SET/texts.txt = the rendered text of each line, one a line.
"""
import argparse
import math
import random
import struct
import sys
from pathlib import Path

import cv2
import numpy as np
import onnxruntime as ort

sys.path.insert(0, str(Path(__file__).resolve().parent))
from make_pages import render_page  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
MODELS = ROOT / ".deps/models"
# Recognizer and dictionary per logits set.
REC_SETS = {
    "v4": ("ch_PP-OCRv4_rec_infer.onnx", "ppocr_keys_v1.txt"),
    "v6": ("ppocrv6_rec.onnx", "ppocrv6_dict.txt"),
}


def half_away(v: float) -> int:
    return int(math.floor(abs(v) + 0.5)) * (1 if v >= 0 else -1)


def det_size(h: int, w: int, limit_side: int = 64, max_side: int = 1280):
    """The detector's default sizing: shorter side at least 64, multiples of 32, cap 1280."""
    scale = limit_side / min(h, w) if min(h, w) < limit_side else 1.0
    th, tw = (max(32, half_away(s * scale / 32) * 32) for s in (h, w))
    if max(th, tw) > max_side:
        ratio = max_side / max(th, tw)
        th, tw = (max(32, half_away(s * ratio / 32) * 32) for s in (th, tw))
    return th, tw


def det_input(bgr: np.ndarray) -> np.ndarray:
    th, tw = det_size(*bgr.shape[:2])
    resized = cv2.resize(bgr, (tw, th), interpolation=cv2.INTER_LINEAR).astype(np.float32) / 255.0
    # Planes in the page's own order (B, G, R), each with its plane's mean and deviation.
    planes = (resized - np.array([0.485, 0.456, 0.406], np.float32)) / np.array([0.229, 0.224, 0.225], np.float32)
    return planes.transpose(2, 0, 1)[None].copy()


def rec_input(bgr: np.ndarray, box) -> np.ndarray:
    x0, y0, x1, y1 = box
    x0, y0 = max(0, x0 - 3), max(0, y0 - 3)
    crop = bgr[y0:y1 + 3, x0:x1 + 3]
    width = max(32, min(4000, math.ceil(48 * crop.shape[1] / crop.shape[0])))
    resized = cv2.resize(crop, (width, 48), interpolation=cv2.INTER_LINEAR)
    rgb = resized[:, :, ::-1].astype(np.float32) * (2.0 / 255.0) - 1.0
    return rgb.transpose(2, 0, 1)[None].copy()


def write_matrix(path: Path, header, data: np.ndarray) -> None:
    with open(path, "wb") as f:
        f.write(struct.pack(f"<{len(header)}i", *header))
        f.write(np.ascontiguousarray(data, dtype="<f4").tobytes())


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=str(ROOT / ".deps/bench_data"))
    ap.add_argument("--pages", type=int, default=4)
    ap.add_argument("--lines", type=int, default=16)
    args = ap.parse_args()
    out = Path(args.out)
    (out / "db").mkdir(parents=True, exist_ok=True)
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = 4
    det = ort.InferenceSession(str(MODELS / "ch_PP-OCRv4_det_infer.onnx"), opts)

    pages = []
    for i in range(args.pages):
        img, truth = render_page(i, random.Random(1000 + i))
        bgr = np.asarray(img)[:, :, ::-1].copy()
        pages.append((bgr, truth))
        prob = det.run(None, {det.get_inputs()[0].name: det_input(bgr)})[0]
        prob = prob.reshape(prob.shape[-2:])
        write_matrix(out / "db" / f"prob_{i:03d}.bin", (*prob.shape, *bgr.shape[:2]), prob)
        print(f"[make_bench_data] page {i}: map {prob.shape[0]}x{prob.shape[1]}, {len(truth)} lines")

    bgr, truth = pages[0]
    for name, (model, dictionary) in REC_SETS.items():
        rec = ort.InferenceSession(str(MODELS / model), opts)
        lines = (MODELS / dictionary).read_text(encoding="utf-8").split("\n")
        lines = [line[:-1] if line.endswith("\r") else line for line in (lines[:-1] if lines[-1] == "" else lines)]
        labels = ["blank"] + lines + [" "]
        target = out / "ctc" / name
        target.mkdir(parents=True, exist_ok=True)
        texts, correct = [], 0
        for k, line in enumerate(truth[1:args.lines + 1]):  # skip the title
            logits = rec.run(None, {rec.get_inputs()[0].name: rec_input(bgr, line["box"])})[0][0]
            write_matrix(target / f"logits_{k:03d}.bin", logits.shape, logits)
            best = logits.argmax(axis=1)
            text = "".join(labels[c] for t, c in enumerate(best) if c > 0 and (t == 0 or c != best[t - 1]))
            correct += text == line["text"]
            texts.append(line["text"])
        (target / "texts.txt").write_text("\n".join(texts) + "\n", encoding="utf-8")
        print(f"[make_bench_data] {name}: {len(texts)} lines of {logits.shape[1]}-class logits, {correct} read "
              f"exactly; written to {target}")


if __name__ == "__main__":
    main()
