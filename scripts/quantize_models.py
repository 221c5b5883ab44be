#!/usr/bin/env python3
"""Makes the int8 detector and recognizer from the float ones: ONNX Runtime's static
quantization (QDQ, int8 weights per output channel), calibrated on rendered manual pages that
no benchmark reads.

    python scripts/quantize_models.py MODELS_DIR [--activations u8|s8] [--suffix int8]

Reads MODELS_DIR/ppocrv6_det.onnx and ppocrv6_rec.onnx and writes ppocrv6_<suffix>_det.onnx
and ppocrv6_<suffix>_rec.onnx beside them (the recognizer keeps ppocrv6_dict.txt). The same
inputs give the same bytes: pages, lines and their order are fixed, and every run is on one
thread. Fails with the missing piece named; nothing is left half-written.
"""
import argparse
import os
import sys
import tempfile
from pathlib import Path

if not os.environ.get("ORT_DISABLE_TELEMETRY"):
    os.environ["ORT_DISABLE_TELEMETRY"] = "1"

import cv2
import numpy as np

# Calibration pages: (PDF, zero-based page numbers), rendered at 150 dpi as the command does.
# Manuals of two packages kept out of every benchmark set; prose, code, lists, tables and
# music examples, so activations span what real pages hold.
LILYPOND = "usr/share/doc/lilypond/html/Documentation"
CALIBRATION_PAGES = [
    ("usr/share/doc/docbook-xsl-doc-pdf/doc/reference.pdf.gz", (0, 3, 12, 40, 77, 90)),
    (f"{LILYPOND}/learning.pdf", (2, 14, 33, 60, 120)),
    (f"{LILYPOND}/usage.pdf", (9, 30)),
    (f"{LILYPOND}/contributor.pdf", (20, 60)),
    (f"{LILYPOND}/notation.pdf", (20, 105, 400)),
]
DPI = 150
DET_MAX_SIDE = 1280            # the detector's default input cap; pages are larger at 150 dpi
DET_MEAN = (0.485, 0.456, 0.406)
DET_STD = (0.229, 0.224, 0.225)
REC_HEIGHT = 48
REC_MAX_WIDTH = 1280           # wider lines are rare; they add nothing to the ranges but time
LINES_PER_PAGE = 24            # spread over the page, top to bottom
REC_BATCH = 8
QUANTIZED_OPS = ["Conv", "MatMul"]
QDQ_OPSET = 13


def fail(message):
    sys.exit(f"quantize_models: {message}")


def render(pdf, numbers):
    import gzip

    import pypdfium2 as pdfium

    if not pdf.is_file():
        fail(f"no calibration manual {pdf} (Debian packages docbook-xsl-doc-pdf and lilypond-doc-pdf)")
    doc = pdfium.PdfDocument(gzip.open(pdf).read() if pdf.suffix == ".gz" else pdf)
    pages = []
    for n in numbers:
        if n >= len(doc):
            fail(f"{pdf} has {len(doc)} pages, no page {n + 1}")
        rgb = doc[n].render(scale=DPI / 72).to_numpy()[:, :, :3]
        pages.append(np.ascontiguousarray(rgb[:, :, ::-1]))  # BGR, as the engine is handed pages
    doc.close()
    return pages


def align32(side):
    return max(32, int(round(side / 32)) * 32)


def det_input(page):
    h, w = page.shape[:2]
    scale = min(1.0, DET_MAX_SIDE / max(h, w))
    size = (align32(w * scale), align32(h * scale))
    resized = cv2.resize(page, size, interpolation=cv2.INTER_LINEAR).astype(np.float32) / 255.0
    planes = [(resized[:, :, p] - DET_MEAN[p]) / DET_STD[p] for p in range(3)]
    return np.stack(planes)[None].astype(np.float32), size[0] / w, size[1] / h


def line_boxes(prob, min_height=6):
    """Axis-aligned boxes of the detector's text regions, grown as the engine's unclip grows them."""
    mask = (prob > 0.3).astype(np.uint8)
    contours, _ = cv2.findContours(mask, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
    boxes = []
    for c in contours:
        x, y, w, h = cv2.boundingRect(c)
        if h < min_height or w < h:
            continue
        grow = h * 0.6
        boxes.append((x - grow, y - grow, x + w + grow, y + h + grow))
    return sorted(boxes, key=lambda b: (round(b[1]), round(b[0])))


def rec_input(page, box):
    x0, y0, x1, y1 = (int(round(v)) for v in box)
    x0, y0 = max(0, x0), max(0, y0)
    crop = page[y0:min(page.shape[0], y1), x0:min(page.shape[1], x1)]
    if crop.shape[0] < 4 or crop.shape[1] < 4:
        return None
    width = min(REC_MAX_WIDTH, max(16, int(np.ceil(REC_HEIGHT * crop.shape[1] / crop.shape[0]))))
    line = cv2.resize(crop, (width, REC_HEIGHT), interpolation=cv2.INTER_LINEAR).astype(np.float32)
    return (line / 127.5 - 1.0).transpose(2, 0, 1)[None].astype(np.float32)


def one_thread_session(model):
    import onnxruntime as ort

    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    return ort.InferenceSession(str(model), options, providers=["CPUExecutionProvider"])


def calibration_inputs(det_model, root):
    """The detector's inputs (one per page) and the recognizer's (lines found by the float
    detector on those pages, cropped from the page at full resolution)."""
    det = one_thread_session(det_model)
    name = det.get_inputs()[0].name
    det_inputs, rec_inputs = [], []
    for pdf, numbers in CALIBRATION_PAGES:
        for page in render(root / pdf, numbers):
            tensor, sx, sy = det_input(page)
            det_inputs.append(tensor)
            prob = det.run(None, {name: tensor})[0][0, 0]
            boxes = line_boxes(prob)
            step = max(1, len(boxes) // LINES_PER_PAGE)
            for b in boxes[::step][:LINES_PER_PAGE]:
                line = rec_input(page, (b[0] / sx, b[1] / sy, b[2] / sx, b[3] / sy))
                if line is not None:
                    rec_inputs.append(line)
    if not rec_inputs:
        fail("the float detector found no lines on the calibration pages")
    return det_inputs, rec_batches(rec_inputs)


def rec_batches(lines):
    """Lines of like width in batches, padded with zeros on the right as the engine pads them."""
    lines = sorted(lines, key=lambda line: line.shape[3])
    batches = []
    for start in range(0, len(lines), REC_BATCH):
        group = lines[start:start + REC_BATCH]
        batch = np.zeros((len(group), 3, REC_HEIGHT, group[-1].shape[3]), np.float32)
        for k, line in enumerate(group):
            batch[k, :, :, :line.shape[3]] = line[0]
        batches.append(batch)
    return batches


class Reader:
    """Feeds one tensor at a time: pages and line batches differ in size."""

    def __init__(self, input_name, tensors):
        self.items = iter([{input_name: t} for t in tensors])

    def get_next(self):
        return next(self.items, None)


def model_input_name(model):
    import onnx

    return onnx.load(str(model), load_external_data=False).graph.input[0].name


def fold_every(count):
    """How many inputs' tensors the calibrator holds before folding them into its ranges: a
    few, not every page's. The runtime refuses a run whose last fold finds nothing left, so
    the count is one that does not divide the inputs."""
    return next((n for n in range(6, 1, -1) if count % n), count)


def quantize(src, dst, tensors, activations, reduce_range):
    from onnxruntime.quantization import CalibrationMethod, QuantFormat, QuantType, quantize_static
    from onnxruntime.quantization.shape_inference import quant_pre_process

    import onnx
    from onnx import version_converter

    with tempfile.TemporaryDirectory() as work:
        # Per-channel scales need the axis of QuantizeLinear, which opset 13 brought.
        model = onnx.load(str(src))
        opset = next((o.version for o in model.opset_import if o.domain in ("", "ai.onnx")), 0)
        if opset < QDQ_OPSET:
            model = version_converter.convert_version(model, QDQ_OPSET)
        upgraded = Path(work) / "upgraded.onnx"
        onnx.save(model, str(upgraded))
        prepared = Path(work) / "prepared.onnx"
        quant_pre_process(str(upgraded), str(prepared), skip_symbolic_shape=True)
        part = Path(work) / "int8.onnx"
        quantize_static(
            str(prepared), str(part), Reader(model_input_name(prepared), tensors),
            quant_format=QuantFormat.QDQ, op_types_to_quantize=QUANTIZED_OPS, per_channel=True,
            activation_type=QuantType.QUInt8 if activations == "u8" else QuantType.QInt8,
            weight_type=QuantType.QInt8, calibrate_method=CalibrationMethod.MinMax, reduce_range=reduce_range,
            extra_options={"CalibMaxIntermediateOutputs": fold_every(len(tensors))})
        os.replace(part, dst)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("models", type=Path, help="folder with ppocrv6_det.onnx and ppocrv6_rec.onnx")
    ap.add_argument("--activations", choices=["u8", "s8"], default="u8",
                    help="activation type (weights are always signed int8); default u8")
    # Without VNNI, x86 multiplies u8 by s8 in pairs summed into 16 bits, which saturate with
    # full 8-bit weights; 7-bit weights cannot.
    ap.add_argument("--full-range", action="store_true",
                    help="8-bit weights in full (default 7-bit, which no x86 kernel saturates)")
    ap.add_argument("--suffix", default="int8", help="written as ppocrv6_<suffix>_det.onnx and _rec.onnx")
    ap.add_argument("--root", type=Path, default=Path("/"), help="where the manuals' packages are unpacked (default /)")
    args = ap.parse_args()
    det, rec = args.models / "ppocrv6_det.onnx", args.models / "ppocrv6_rec.onnx"
    for model in (det, rec):
        if not model.is_file():
            fail(f"no float model {model}")
    det_inputs, rec_inputs = calibration_inputs(det, args.root)
    print(f"quantize_models: calibrating on {len(det_inputs)} pages and "
          f"{sum(len(b) for b in rec_inputs)} lines", flush=True)
    for src, tensors in ((det, det_inputs), (rec, rec_inputs)):
        dst = args.models / src.name.replace("ppocrv6_", f"ppocrv6_{args.suffix}_")
        quantize(src, dst, tensors, args.activations, not args.full_range)
        print(f"quantize_models: {dst}", flush=True)


if __name__ == "__main__":
    main()
