#!/usr/bin/env python3
"""Wraps the ten-label PicoDet layout detector (raw head outputs, input [1,3,800,608]) into a
model of the layout stage's interface:

    inputs  image [1,3,800,800] float (planes B,G,R, byte/255, the page stretched to 800x800),
            im_shape [1,2] (unused), scale_factor [1,2] = {800/page rows, 800/page columns}
    output  regions (N,7): rows (label, score, x1, y1, x2, y2, order), boxes in page pixels,
            highest score first, at most 300 rows.

    python scripts/convert_layout_model.py layout_cdla.onnx OUT.onnx
    python scripts/convert_layout_model.py --check OUT.onnx PAGE.png

The added graph stretches the planes to the detector's own 800 x 608 input and normalises them,
decodes the four heads (distance bins per side), scales the boxes to the page, suppresses
overlaps per label, keeps the rows scored above SCORE_THRESHOLD, drops a figure found where a
table is (overlap SAME_EXTENT_IOU or more), maps the labels onto the engine's and numbers the regions top to bottom (the order column). Fails with a message naming
what does not fit; nothing is written then. --check runs a converted model as the layout stage
does on a page that has a table and fails unless it finds one.
"""
import argparse
import os
import sys
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# The runtime records usage under ~/.cache when it starts, unless told not to (a value the
# caller set stands).
if not os.environ.get("ORT_DISABLE_TELEMETRY"):
    os.environ["ORT_DISABLE_TELEMETRY"] = "1"

STAGE_SIDE = 800
MODEL_H, MODEL_W = 800, 608
# The input step changes only the width (cubic_width_matrix): the heights must agree.
assert MODEL_H == STAGE_SIDE
STRIDES = (8, 16, 32, 64)
BINS = 8  # distance bins per box side
# What the detector was trained on: planes in B, G, R order, each (v/255 - mean) / std with
# mean and std taken by plane position.
PLANE_MEAN = (0.485, 0.456, 0.406)
PLANE_STD = (0.229, 0.224, 0.225)
MODEL_LABELS = ("text", "title", "figure", "figure_caption", "table", "table_caption",
                "header", "footer", "reference", "equation")
# Detector label -> engine label id (index into the engine's 25 layout labels).
ENGINE_LABELS = {
    "text": ("text", 22),
    "title": ("paragraph_title", 17),
    "figure": ("image", 14),
    "figure_caption": ("figure_title", 7),
    "table": ("table", 21),
    "table_caption": ("figure_title", 7),  # the engine has one caption label for both
    "header": ("header", 12),
    "footer": ("footer", 8),
    "reference": ("reference", 18),
    "equation": ("display_formula", 5),
}
# Measured on 47 real manual pages against the lines of their own text (bench/layout_model.py):
# from 0.3 to 0.5 the share of lines inside a region only falls from 98.3% to 97.6%, while the
# regions that repeat a higher-scored one under another label fall from 86 to 31; above 0.5
# lines start to fall out (96.2% at 0.55, 91.7% at 0.6).
SCORE_THRESHOLD = 0.5
IOU_THRESHOLD = 0.5
SAME_EXTENT_IOU = 0.8  # a figure this close to a table is the table seen twice
MAX_PER_LABEL = 100
MAX_ROWS = 300  # the stage reads no more
OUTPUT_NAME = "regions"
P = "norva_"  # prefix of every name this script adds


class ConvertError(Exception):
    pass


def anchors_at(stride):
    return -(-MODEL_H // stride) * -(-MODEL_W // stride)


def dims(value_info):
    return [d.dim_value if d.HasField("dim_value") else None
            for d in value_info.type.tensor_type.shape.dim]


def labels_of(model):
    for prop in model.metadata_props:
        if prop.key == "character":
            return tuple(prop.value.split("\n"))
    return None


def heads(model):
    """The score and distance outputs, finest stride first; raises ConvertError on a model
    that is not the expected detector."""
    g = model.graph
    if len(g.input) != 1 or dims(g.input[0]) != [1, 3, MODEL_H, MODEL_W]:
        got = ", ".join(f"{i.name} {dims(i)}" for i in g.input)
        raise ConvertError(f"expected one input of shape [1, 3, {MODEL_H}, {MODEL_W}] "
                           f"(the ten-label layout detector), found: {got or 'none'}")
    labels = labels_of(model)
    if labels != MODEL_LABELS:
        raise ConvertError(f"expected the labels {', '.join(MODEL_LABELS)} in the model's "
                           f"metadata, found: {', '.join(labels) if labels else 'none'}")
    by_shape = {tuple(dims(o)): o.name for o in g.output}
    scores, dists = [], []
    for stride in STRIDES:
        n = anchors_at(stride)
        for want, into in (((1, n, len(MODEL_LABELS)), scores), ((1, n, 4 * BINS), dists)):
            if want not in by_shape:
                raise ConvertError(f"expected an output of shape {list(want)} (stride {stride}), "
                                   f"found: {', '.join(str(dims(o)) for o in g.output)}")
            into.append(by_shape[want])
    if len(g.output) != 2 * len(STRIDES):
        raise ConvertError(f"expected {2 * len(STRIDES)} head outputs, found {len(g.output)}")
    return scores, dists


def anchor_grid():
    """Cell centres (x, y, x, y) and strides of every anchor, in head order."""
    centres, strides = [], []
    for stride in STRIDES:
        h, w = -(-MODEL_H // stride), -(-MODEL_W // stride)
        ys, xs = np.meshgrid(np.arange(h), np.arange(w), indexing="ij")
        cx = (xs.ravel() + 0.5) * stride
        cy = (ys.ravel() + 0.5) * stride
        centres.append(np.stack([cx, cy, cx, cy], 1))
        strides.append(np.full((h * w, 1), stride))
    return np.concatenate(centres).astype(np.float32), np.concatenate(strides).astype(np.float32)


def cubic_width_matrix(src=STAGE_SIDE, dst=MODEL_W, a=-0.75):
    """Weights that take rows of `src` pixels to `dst` by bicubic interpolation (half-pixel
    centres, border pixels repeated), as a matrix to multiply rows by: the stage's planes are
    already the detector's height, so only the width changes, and one MatMul does that in a
    fraction of the time of a two-axis Resize."""
    def kernel(t):
        t = abs(t)
        if t <= 1:
            return (a + 2) * t ** 3 - (a + 3) * t ** 2 + 1
        if t < 2:
            return a * t ** 3 - 5 * a * t ** 2 + 8 * a * t - 4 * a
        return 0.0

    weights = np.zeros((src, dst), np.float64)
    for j in range(dst):
        x = (j + 0.5) * src / dst - 0.5
        base = int(np.floor(x))
        for i in range(base - 1, base + 3):
            weights[min(max(i, 0), src - 1), j] += kernel(x - i)
    return weights.astype(np.float32)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), P + name)


def wrap(model, score_threshold=SCORE_THRESHOLD):
    """The detector `model` wrapped in place into the stage's interface (and returned)."""
    scores, dists = heads(model)
    g = model.graph
    inner = g.input[0].name
    renamed = P + "detector_input"
    for node in g.node:
        for k, name in enumerate(node.input):
            if name == inner:
                node.input[k] = renamed
    del g.input[:]
    g.input.extend([
        helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, STAGE_SIDE, STAGE_SIDE]),
        helper.make_tensor_value_info("im_shape", TensorProto.FLOAT, [1, 2]),
        helper.make_tensor_value_info("scale_factor", TensorProto.FLOAT, [1, 2]),
    ])

    centres, strides = anchor_grid()
    g.initializer.extend([
        const("width_weights", cubic_width_matrix()),
        const("mean", np.array(PLANE_MEAN, np.float32).reshape(1, 3, 1, 1)),
        const("inv_std", (1.0 / np.array(PLANE_STD, np.float32)).reshape(1, 3, 1, 1)),
        const("dist_shape", np.array([-1, 4, BINS], np.int64)),
        const("bins", np.arange(BINS, dtype=np.float32)),
        const("centres", centres),
        const("strides", strides),
        const("sides", np.array([-1, -1, 1, 1], np.float32)),
        const("xyxy_of_factor", np.array([1, 0, 1, 0], np.int64)),
        # Page scale per box coordinate: the detector's width is MODEL_W, not the stage's 800.
        const("width_ratio", np.array([MODEL_W / STAGE_SIDE, 1, MODEL_W / STAGE_SIDE, 1], np.float32)),
        const("max_per_label", np.array([MAX_PER_LABEL], np.int64)),
        const("iou", np.array([IOU_THRESHOLD], np.float32)),
        const("score_threshold", np.array([score_threshold], np.float32)),
        const("max_rows", np.array([MAX_ROWS], np.int64)),
        const("label_map", np.array([ENGINE_LABELS[m][1] for m in MODEL_LABELS], np.int64)),
        const("axis0", np.array([0], np.int64)),
        const("axis1", np.array([1], np.int64)),
        const("zero", np.array(0, np.int64)),
        const("one", np.array(1, np.int64)),
        const("two", np.array(2, np.int64)),
        const("class_and_anchor_start", np.array([1], np.int64)),
        const("class_and_anchor_end", np.array([3], np.int64)),
        const("col_0", np.array([0], np.int64)),
        const("col_1", np.array([1], np.int64)),
        const("col_2", np.array([2], np.int64)),
        const("col_3", np.array([3], np.int64)),
        const("zero_f", np.array(0, np.float32)),
        const("same_extent", np.array(SAME_EXTENT_IOU, np.float32)),
        const("figure_label", np.array(MODEL_LABELS.index("figure"), np.int64)),
        const("table_label", np.array(MODEL_LABELS.index("table"), np.int64)),
    ])

    outer = {"", "image", "scale_factor", *scores, *dists}

    def n(op, ins, out, **attrs):
        ins = [i if i in outer else P + i for i in ins]
        g.node.append(helper.make_node(op, ins, [P + out], name=P + out, **attrs))

    # Input: the stage's 800 x 800 planes -> the detector's normalised 800 x 608 input.
    # Bicubic: on real pages it comes closest to the regions the detector finds when the page is
    # resized to its input in one step (which the stage's fixed 800 x 800 planes rule out).
    n("MatMul", ["image", "width_weights"], "resized")
    n("Sub", ["resized", "mean"], "centred")
    g.node.append(helper.make_node("Mul", [P + "centred", P + "inv_std"], [renamed], name=renamed))
    # The detector's own nodes must come after the input they now read.
    detector = list(g.node[:-3])
    added = list(g.node[-3:])
    del g.node[:]
    g.node.extend(added + detector)

    # Heads: label scores [A, L]; box sides as expected bin positions times the stride.
    n("Concat", scores, "scores_1al", axis=1)
    n("Concat", dists, "dists_1a32", axis=1)
    n("Reshape", ["dists_1a32", "dist_shape"], "dists_a4b")
    n("Softmax", ["dists_a4b"], "bin_p", axis=2)
    n("MatMul", ["bin_p", "bins"], "sides_a4")
    n("Mul", ["sides_a4", "strides"], "sides_px")
    n("Mul", ["sides_px", "sides"], "signed_sides")
    n("Add", ["centres", "signed_sides"], "boxes_model")
    n("Gather", ["scale_factor", "xyxy_of_factor"], "factor4", axis=1)
    n("Mul", ["factor4", "width_ratio"], "model_per_page")
    n("Div", ["boxes_model", "model_per_page"], "boxes_page")

    # Overlaps suppressed per label, in page pixels.
    n("Unsqueeze", ["boxes_page", "axis0"], "boxes_nms")
    n("Transpose", ["scores_1al"], "scores_nms", perm=[0, 2, 1])
    n("NonMaxSuppression", ["boxes_nms", "scores_nms", "max_per_label", "iou", "score_threshold"],
      "selected")
    n("Gather", ["selected", "one"], "sel_label", axis=1)
    n("Gather", ["selected", "two"], "sel_anchor", axis=1)
    n("Slice", ["selected", "class_and_anchor_start", "class_and_anchor_end", "axis1"], "sel_la")
    n("Squeeze", ["scores_nms", "axis0"], "scores_la")
    n("GatherND", ["scores_la", "sel_la"], "sel_score")
    n("Gather", ["boxes_page", "sel_anchor"], "sel_box", axis=0)

    # Highest score first, at most MAX_ROWS.
    n("Shape", ["sel_score"], "n_sel")
    n("Min", ["n_sel", "max_rows"], "k_top")
    n("TopK", ["sel_score", "k_top"], "ranked_score", axis=0, largest=1, sorted=1)
    g.node[-1].output.append(P + "top_index")
    n("Gather", ["sel_box", "top_index"], "ranked_box", axis=0)
    n("Gather", ["sel_label", "top_index"], "ranked_label", axis=0)

    # The detector sometimes sees a table also as a figure of its extent; the figure goes, or
    # the table would sit inside an image region (and a merge mode could drop both).
    for c, col in enumerate(("x1", "y1", "x2", "y2")):
        n("Gather", ["ranked_box", f"col_{c}"], f"{col}_k1", axis=1)
        n("Transpose", [f"{col}_k1"], f"{col}_1k", perm=[1, 0])
    for lo, hi, side in (("x1", "x2", "w"), ("y1", "y2", "h")):
        n("Max", [f"{lo}_k1", f"{lo}_1k"], f"{side}_lo")
        n("Min", [f"{hi}_k1", f"{hi}_1k"], f"{side}_hi")
        n("Sub", [f"{side}_hi", f"{side}_lo"], f"{side}_span")
        n("Max", [f"{side}_span", "zero_f"], f"{side}_common")
        n("Sub", [f"{hi}_k1", f"{lo}_k1"], f"{side}_k1")
    n("Mul", ["w_common", "h_common"], "common")
    n("Mul", ["w_k1", "h_k1"], "area_k1")
    n("Transpose", ["area_k1"], "area_1k", perm=[1, 0])
    n("Add", ["area_k1", "area_1k"], "areas")
    n("Sub", ["areas", "common"], "union")
    n("Div", ["common", "union"], "iou_kk")
    n("GreaterOrEqual", ["iou_kk", "same_extent"], "same_place")
    n("Equal", ["ranked_label", "figure_label"], "is_figure")
    n("Equal", ["ranked_label", "table_label"], "is_table")
    n("Unsqueeze", ["is_figure", "axis1"], "figure_k1")
    n("Unsqueeze", ["is_table", "axis0"], "table_1k")
    n("And", ["figure_k1", "table_1k"], "figure_table")
    n("And", ["figure_table", "same_place"], "figure_on_table")
    n("Cast", ["figure_on_table"], "figure_on_table_f", to=TensorProto.FLOAT)
    n("ReduceSum", ["figure_on_table_f", "axis1"], "tables_under", keepdims=0)
    n("Greater", ["tables_under", "zero_f"], "is_table_figure")
    n("Not", ["is_table_figure"], "keep")
    n("Compress", ["ranked_score", "keep"], "top_score", axis=0)
    n("Compress", ["ranked_box", "keep"], "box", axis=0)
    n("Compress", ["ranked_label", "keep"], "model_label", axis=0)
    n("Shape", ["top_score"], "k")
    n("Gather", ["label_map", "model_label"], "engine_label", axis=0)
    n("Cast", ["engine_label"], "label_f", to=TensorProto.FLOAT)

    # Order: the number of regions before this one, top to bottom, then left to right, then by
    # score, so every region has its own place.
    n("Gather", ["box", "col_1"], "top_k1", axis=1)
    n("Gather", ["box", "col_0"], "left_k1", axis=1)
    n("Transpose", ["top_k1"], "top_1k", perm=[1, 0])
    n("Transpose", ["left_k1"], "left_1k", perm=[1, 0])
    n("Squeeze", ["k"], "k_scalar")
    n("Range", ["zero", "k_scalar", "one"], "pos")
    n("Unsqueeze", ["pos", "axis1"], "pos_k1")
    n("Unsqueeze", ["pos", "axis0"], "pos_1k")
    n("Less", ["top_1k", "top_k1"], "above")
    n("Equal", ["top_1k", "top_k1"], "same_y")
    n("Less", ["left_1k", "left_k1"], "left")
    n("Equal", ["left_1k", "left_k1"], "same_x")
    n("Less", ["pos_1k", "pos_k1"], "earlier")
    n("And", ["same_x", "earlier"], "tie_earlier")
    n("Or", ["left", "tie_earlier"], "before_in_row")
    n("And", ["same_y", "before_in_row"], "row_before")
    n("Or", ["above", "row_before"], "before")
    n("Cast", ["before"], "before_f", to=TensorProto.FLOAT)
    n("ReduceSum", ["before_f", "axis1"], "order_f", keepdims=0)

    n("Unsqueeze", ["label_f", "axis1"], "label_col")
    n("Unsqueeze", ["top_score", "axis1"], "score_col")
    n("Unsqueeze", ["order_f", "axis1"], "order_col")
    g.node.append(helper.make_node("Concat", [P + "label_col", P + "score_col", P + "box", P + "order_col"],
                                   [OUTPUT_NAME], name=P + "rows", axis=1))
    del g.output[:]
    g.output.append(helper.make_tensor_value_info(OUTPUT_NAME, TensorProto.FLOAT, ["N", 7]))
    del model.metadata_props[:]
    model.metadata_props.append(onnx.StringStringEntryProto(
        key="labels", value=",".join(ENGINE_LABELS[m][0] for m in MODEL_LABELS)))
    return model


def stage_rows(model_path, page):
    """Runs the model as the layout stage does (stretched 800 x 800 B,G,R planes, byte/255) on a
    page of uint8 B,G,R pixels and returns its rows."""
    import cv2
    import onnxruntime as ort
    planes = cv2.resize(page, (STAGE_SIDE, STAGE_SIDE), interpolation=cv2.INTER_LINEAR)
    planes = (planes.astype(np.float32) / 255.0).transpose(2, 0, 1)[None]
    rows, cols = page.shape[:2]
    feeds = {"image": np.ascontiguousarray(planes),
             "im_shape": np.array([[STAGE_SIDE, STAGE_SIDE]], np.float32),
             "scale_factor": np.array([[STAGE_SIDE / rows, STAGE_SIDE / cols]], np.float32)}
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = 2
    session = ort.InferenceSession(str(model_path), opts, providers=["CPUExecutionProvider"])
    return session.run(None, feeds)[0]


def check_page(model_path, page_path):
    """The table regions the model finds on a page; raises ConvertError when there is none."""
    import cv2
    page = cv2.imread(str(page_path), cv2.IMREAD_COLOR)
    if page is None:
        raise ConvertError(f"cannot read the check page {page_path}")
    try:
        rows = stage_rows(model_path, page)
    except Exception as e:  # noqa: BLE001 - whatever the runtime refuses, the check fails
        raise ConvertError(f"cannot run it as the layout stage does: {e}") from None
    tables = [r for r in rows if int(r[0]) == ENGINE_LABELS["table"][1]]
    if not tables:
        raise ConvertError(f"finds no table on {page_path} ({len(rows)} other regions); "
                           "it does not work as the layout stage expects")
    return tables


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["--check"]:
        ap = argparse.ArgumentParser(description="Checks that a converted layout model finds a "
                                     "table on a page that has one.")
        ap.add_argument("--check", action="store_true", required=True)
        ap.add_argument("model", type=Path, help="the converted layout model (.onnx)")
        ap.add_argument("page", type=Path, help="a page image with a table")
        args = ap.parse_args(argv)
        try:
            tables = check_page(args.model, args.page)
        except ConvertError as e:
            print(f"convert_layout_model: {args.model}: {e}", file=sys.stderr)
            return 1
        x1, y1, x2, y2 = (int(v) for v in tables[0][2:6])
        print(f"layout model: a table at ({x1}, {y1})-({x2}, {y2}) on {args.page.name}")
        return 0
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("model", type=Path, help="the ten-label layout detector (.onnx)")
    ap.add_argument("out", type=Path, help="the layout model to write (.onnx)")
    args = ap.parse_args(argv)
    tmp = args.out.with_name(args.out.name + ".part")
    try:
        try:
            model = onnx.load(str(args.model))
        except Exception as e:  # noqa: BLE001 - any unreadable file is refused the same way
            raise ConvertError(f"cannot read it as an ONNX model: {e}") from None
        model = wrap(model)
        onnx.checker.check_model(model)
        args.out.parent.mkdir(parents=True, exist_ok=True)
        onnx.save(model, str(tmp))
        os.replace(tmp, args.out)
    except ConvertError as e:
        tmp.unlink(missing_ok=True)
        print(f"convert_layout_model: {args.model}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
