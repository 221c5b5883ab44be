"""Small models of the exact contracts of the model stages (detector, recognizer, angle
classifier, page orientation, layout). Outputs are either fixed or computed from the input,
so a test controls them through the page it feeds."""
import numpy as np
from onnx import TensorProto, helper, numpy_helper

from onnx_util import save

IMAGE = ["n", 3, "h", "w"]


def _const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def _graph(nodes, name, inputs, outputs, inits=()):
    return helper.make_graph(nodes, name, inputs, outputs, initializer=list(inits))


# ---------------------------------------------------------------- detector
# The map is 1 where plane 0 (from the page's blue channel) is 0 and 0 where it is 255:
# dark or yellow ink on white paper is text, blue ink is not.
def _det_map_nodes(out):
    lo = (0.0 - 0.485) / 0.229
    hi = (1.0 - 0.485) / 0.229
    return [
        helper.make_node("Slice", ["x", "s0", "s1", "ax1"], ["plane0"]),
        helper.make_node("Sub", ["hi", "plane0"], ["num"]),
        helper.make_node("Div", ["num", "span"], [out]),
    ], [_const("s0", np.array([0], np.int64)), _const("s1", np.array([1], np.int64)),
        _const("ax1", np.array([1], np.int64)), _const("hi", np.array(hi, np.float32)),
        _const("span", np.array(hi - lo, np.float32))]


def det_ink(path):
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, IMAGE)
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n", 1, "h", "w"])
    nodes, inits = _det_map_nodes("y")
    save(_graph(nodes, "det_ink", [x], [y], inits), path)


def det_half(path):
    """The ink map at half resolution: an engine that ignores the requested geometry."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, IMAGE)
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n", 1, "h2", "w2"])
    nodes, inits = _det_map_nodes("full")
    nodes.append(helper.make_node("MaxPool", ["full"], ["y"], kernel_shape=[2, 2], strides=[2, 2]))
    save(_graph(nodes, "det_half", [x], [y], inits), path)


def det_flat(path):
    """The ink map as one dimension of h x w floats."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, IMAGE)
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["k"])
    nodes, inits = _det_map_nodes("full")
    nodes.append(helper.make_node("Reshape", ["full", "minus1"], ["y"]))
    inits.append(_const("minus1", np.array([-1], np.int64)))
    save(_graph(nodes, "det_flat", [x], [y], inits), path)


def det_empty(path):
    """A map of shape {1, 1, 0, 0}."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, IMAGE)
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n", 1, "a", "b"])
    nodes = [helper.make_node("Slice", ["x", "s0", "s1", "axes"], ["y"])]
    inits = [_const("s0", np.array([0, 0, 0], np.int64)), _const("s1", np.array([1, 0, 0], np.int64)),
             _const("axes", np.array([1, 2, 3], np.int64))]
    save(_graph(nodes, "det_empty", [x], [y], inits), path)


# ---------------------------------------------------------------- recognizer
# Every 8 columns of the crop are one time step; the classes are the mean of planes R, G, B
# (in that order), so a red column is blank, green is label 1 and blue is label 2. Zero
# padding ties at 0, which is blank.
def _rec_nodes(src, out):
    return [
        helper.make_node("AveragePool", [src], ["pooled"], kernel_shape=[48, 8], strides=[48, 8]),
        helper.make_node("Squeeze", ["pooled", "ax2"], ["sq"]),
        helper.make_node("Transpose", ["sq"], [out], perm=[0, 2, 1]),
    ], [_const("ax2", np.array([2], np.int64))]


def rec_colour(path):
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 3, 48, "w"])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n", "t", 3])
    nodes, inits = _rec_nodes("x", "y")
    save(_graph(nodes, "rec_colour", [x], [y], inits), path)


def rec_short_batch(path):
    """rec_colour without the last two rows of the batch (no row at all for one or two crops)."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 3, 48, "w"])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["m", "t", 3])
    nodes = [helper.make_node("Slice", ["x", "s0", "s1", "ax0"], ["cut"])]
    inits = [_const("s0", np.array([0], np.int64)), _const("s1", np.array([-2], np.int64)),
             _const("ax0", np.array([0], np.int64))]
    more_nodes, more_inits = _rec_nodes("cut", "y")
    save(_graph(nodes + more_nodes, "rec_short_batch", [x], [y], inits + more_inits), path)


def rec_rank2(path):
    """Logits flattened to two dimensions."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 3, 48, "w"])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n", "k"])
    nodes, inits = _rec_nodes("x", "logits")
    nodes.append(helper.make_node("Flatten", ["logits"], ["y"], axis=1))
    save(_graph(nodes, "rec_rank2", [x], [y], inits), path)


def rec_needs_96(path):
    """rec_colour on the first 96 columns of each crop; a narrower crop makes the run fail."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 3, 48, "w"])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n", "t", 3])
    nodes = [helper.make_node("Slice", ["x", "s0", "s1", "ax3"], ["cut"]),
             helper.make_node("Reshape", ["cut", "shape96"], ["fixed"])]
    inits = [_const("s0", np.array([0], np.int64)), _const("s1", np.array([96], np.int64)),
             _const("ax3", np.array([3], np.int64)), _const("shape96", np.array([0, 3, 48, 96], np.int64))]
    more_nodes, more_inits = _rec_nodes("fixed", "y")
    save(_graph(nodes + more_nodes, "rec_needs_96", [x], [y], inits + more_inits), path)


def rec_only_320(path):
    """rec_colour for crops exactly 320 wide; the run fails for any other width, the trial run
    at load (4000 wide) among them, as a run fails that cannot get its memory."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 3, 48, "w"])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n", "t", 3])
    nodes = [helper.make_node("Reshape", ["x", "shape320"], ["fixed"])]
    inits = [_const("shape320", np.array([0, 3, 48, 320], np.int64))]
    more_nodes, more_inits = _rec_nodes("fixed", "y")
    save(_graph(nodes + more_nodes, "rec_only_320", [x], [y], inits + more_inits), path)


# ---------------------------------------------------------------- angle classifier
def cls_red(path):
    """Scores (0.5, max of plane 0): a crop with full red (or white) ink is upside down."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 3, 80, 160])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n", 2])
    nodes = [
        helper.make_node("Slice", ["x", "s0", "s1", "ax1"], ["plane0"]),
        helper.make_node("ReduceMax", ["plane0"], ["p1"], axes=[1, 2, 3], keepdims=0),
        helper.make_node("Unsqueeze", ["p1", "ax1"], ["p1c"]),
        helper.make_node("Mul", ["p1c", "zero"], ["z"]),
        helper.make_node("Add", ["z", "half"], ["p0c"]),
        helper.make_node("Concat", ["p0c", "p1c"], ["y"], axis=1),
    ]
    inits = [_const("s0", np.array([0], np.int64)), _const("s1", np.array([1], np.int64)),
             _const("ax1", np.array([1], np.int64)), _const("zero", np.array(0, np.float32)),
             _const("half", np.array(0.5, np.float32))]
    save(_graph(nodes, "cls_red", [x], [y], inits), path)


def _cls_fixed_scores(path, name, scores):
    """The same score rows whatever the batch."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 3, 80, 160])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, list(scores.shape))
    nodes = [
        helper.make_node("ReduceMax", ["x"], ["m"], keepdims=0),
        helper.make_node("Mul", ["m", "zero"], ["z"]),
        helper.make_node("Add", ["z", "scores"], ["y"]),
    ]
    inits = [_const("zero", np.array(0, np.float32)), _const("scores", scores.astype(np.float32))]
    save(_graph(nodes, name, [x], [y], inits), path)


def cls_eight_floats(path):
    """Always eight scores, whatever the batch: too few for five crops."""
    _cls_fixed_scores(path, "cls_eight", np.tile(np.array([[0.0, 1.0]]), (4, 1)))


def cls_four_rows(path):
    """Scores (0, 1) for at most the first four crops of a batch: two rows per line as the stage
    reads them, but too few for five crops."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 3, 80, 160])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["m", 2])
    nodes = [
        helper.make_node("Slice", ["x", "s0", "s4", "ax0"], ["first"]),
        helper.make_node("ReduceMax", ["first"], ["m"], axes=[1, 2, 3], keepdims=0),
        helper.make_node("Unsqueeze", ["m", "ax1"], ["m1"]),
        helper.make_node("Mul", ["m1", "zero"], ["z"]),
        helper.make_node("Add", ["z", "scores"], ["y"]),
    ]
    inits = [_const("s0", np.array([0], np.int64)), _const("s4", np.array([4], np.int64)),
             _const("ax0", np.array([0], np.int64)), _const("ax1", np.array([1], np.int64)),
             _const("zero", np.array(0, np.float32)), _const("scores", np.array([[0.0, 1.0]], np.float32))]
    save(_graph(nodes, "cls_four_rows", [x], [y], inits), path)


def cls_one_row(path):
    """Scores (0.2, 0.8) once, whatever the batch: enough for one crop per run only."""
    _cls_fixed_scores(path, "cls_one_row", np.array([[0.2, 0.8]]))


# ---------------------------------------------------------------- page orientation
def _ori_const(scores):
    def build(path):
        x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 224, 224])
        y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, len(scores)])
        nodes = [
            helper.make_node("ReduceMax", ["x"], ["m"], keepdims=0),
            helper.make_node("Mul", ["m", "zero"], ["z"]),
            helper.make_node("Add", ["z", "scores"], ["y"]),
        ]
        inits = [_const("zero", np.array(0, np.float32)),
                 _const("scores", np.array([scores], np.float32))]
        save(_graph(nodes, "ori_const", [x], [y], inits), path)
    return build


# ---------------------------------------------------------------- layout
# Page used with the fixed-row models: 1000 rows x 800 columns.
def _layout_inputs(names, shapes=None, types=None):
    shape = {"image": [1, 3, 800, 800], "im_shape": [1, 2], "scale_factor": [1, 2], "x": [1, 3, 800, 800],
             **(shapes or {})}
    kind = types or {}
    return [helper.make_tensor_value_info(n, kind.get(n, TensorProto.FLOAT), shape[n]) for n in names]


def _layout_const(rows, names=("image", "im_shape", "scale_factor"), width=7, shapes=None, types=None):
    def build(path):
        y = helper.make_tensor_value_info("rows", TensorProto.FLOAT, [len(rows), width])
        node = helper.make_node("Constant", [], ["rows"],
                                value=numpy_helper.from_array(np.array(rows, np.float32).reshape(-1, width)))
        save(_graph([node], "layout_const", _layout_inputs(names, shapes, types), [y]), path)
    return build


def layout_run_fails(path):
    """Fits the layout contract when loaded, but every run fails: one row of seven values is
    reshaped to im_shape (800 x 800)."""
    ins = _layout_inputs(("image", "im_shape", "scale_factor"))
    y = helper.make_tensor_value_info("rows", TensorProto.FLOAT, ["n", 7])
    nodes = [
        helper.make_node("Cast", ["im_shape"], ["dims2"], to=TensorProto.INT64),
        helper.make_node("Reshape", ["dims2", "flat"], ["dims"]),
        helper.make_node("Reshape", ["row", "dims"], ["rows"]),
    ]
    inits = [_const("flat", np.array([-1], np.int64)),
             _const("row", np.array([[22, 0.9, 0, 0, 99, 99, 0]], np.float32))]
    save(_graph(nodes, "layout_run_fails", ins, [y], inits), path)


def _layout_rows_shaped_by_im_shape(name, row, scale):
    """One row reshaped at run time to round(im_shape x scale): the loader cannot see the
    output's width, the run can."""
    def build(path):
        ins = _layout_inputs(("image", "im_shape", "scale_factor"))
        y = helper.make_tensor_value_info("rows", TensorProto.FLOAT, ["n", "w"])
        nodes = [
            helper.make_node("Mul", ["im_shape", "scale"], ["dims_f"]),
            helper.make_node("Round", ["dims_f"], ["dims_r"]),
            helper.make_node("Cast", ["dims_r"], ["dims2"], to=TensorProto.INT64),
            helper.make_node("Reshape", ["dims2", "flat"], ["dims"]),
            helper.make_node("Reshape", ["row", "dims"], ["rows"]),
        ]
        inits = [_const("flat", np.array([-1], np.int64)), _const("row", np.array(row, np.float32)),
                 _const("scale", np.array([scale], np.float32))]
        save(_graph(nodes, name, ins, [y], inits), path)
    return build


def layout_echo(path):
    """Two rows that report what was fed: row 0 (text, 0.9, 1, 1, 100 x scale_factor[0],
    100 x scale_factor[1], round(100 x mean of plane 0)) and row 1 the same for plane 2 at
    (200, 200)-(300, 300 + im_shape[0] / 8); a second output of shape (1, 4) comes first."""
    ins = _layout_inputs(("scale_factor", "image", "im_shape"))
    y0 = helper.make_tensor_value_info("echo", TensorProto.FLOAT, [1, 4])
    y1 = helper.make_tensor_value_info("rows", TensorProto.FLOAT, [2, 7])

    def plane_mean(p, out):
        return [
            helper.make_node("Slice", ["image", f"p{p}", f"p{p}e", "ax1"], [f"plane{p}"]),
            helper.make_node("ReduceMean", [f"plane{p}"], [f"m{p}"], keepdims=0),
            helper.make_node("Mul", [f"m{p}", "hundred"], [f"m{p}h"]),
            helper.make_node("Round", [f"m{p}h"], [out]),
        ]

    def gather(src, idx, out):
        return helper.make_node("Gather", [src, idx], [out], axis=1)

    nodes = plane_mean(0, "order0") + plane_mean(2, "order2") + [
        helper.make_node("Concat", ["im_shape", "scale_factor"], ["echo"], axis=1),
        gather("scale_factor", "i0", "sf0"), gather("scale_factor", "i1", "sf1"),
        gather("im_shape", "i0", "ims0"),
        helper.make_node("Mul", ["sf0", "hundred"], ["x2"]),
        helper.make_node("Mul", ["sf1", "hundred"], ["y2"]),
        helper.make_node("Div", ["ims0", "eight"], ["ims8"]),
        helper.make_node("Add", ["ims8", "three_hundred"], ["y2b"]),
        helper.make_node("Reshape", ["order0", "shape1"], ["o0"]),
        helper.make_node("Reshape", ["order2", "shape1"], ["o2"]),
        helper.make_node("Concat", ["head", "x2", "y2", "o0"], ["row0"], axis=0),
        helper.make_node("Concat", ["head2", "y2b", "o2"], ["row1"], axis=0),
        helper.make_node("Unsqueeze", ["row0", "ax0"], ["r0"]),
        helper.make_node("Unsqueeze", ["row1", "ax0"], ["r1"]),
        helper.make_node("Concat", ["r0", "r1"], ["rows"], axis=0),
    ]
    inits = [
        _const("p0", np.array([0], np.int64)), _const("p0e", np.array([1], np.int64)),
        _const("p2", np.array([2], np.int64)), _const("p2e", np.array([3], np.int64)),
        _const("ax1", np.array([1], np.int64)), _const("ax0", np.array([0], np.int64)),
        _const("i0", np.array(0, np.int64)), _const("i1", np.array(1, np.int64)),
        _const("hundred", np.array(100, np.float32)), _const("eight", np.array(8, np.float32)),
        _const("three_hundred", np.array(300, np.float32)),
        _const("shape1", np.array([1], np.int64)),
        _const("head", np.array([22, 0.9, 1, 1], np.float32)),
        _const("head2", np.array([22, 0.9, 200, 200, 300], np.float32)),
    ]
    # Gather of a scalar index on axis 1 gives shape [1]; x2 and y2 are [1].
    save(_graph(nodes, "layout_echo", ins, [y0, y1], inits), path)


# Suppression: two text regions at overlap 0.65 (the weaker goes), a text and a table region
# at overlap 0.97 (both stay).
LAYOUT_NMS = [
    [22, 0.9, 0, 0, 99, 99, 0],
    [22, 0.8, 0, 21, 99, 120, 1],      # 79 x 100 shared of 121 x 100 union: 0.65
    [22, 0.95, 300, 300, 399, 399, 2],
    [21, 0.7, 300, 300, 399, 402, 3],  # 100 x 100 of 100 x 103: 0.97
]
# Full-page image: 85% of the 1000 x 800 page; a small one inside it.
LAYOUT_IMAGE = [
    [14, 0.9, 0, 0, 800, 850, 0],
    [14, 0.8, 10, 10, 110, 110, 1],
]
# Nesting: a text block (0) holding a paragraph title (1) that holds an inline formula (2);
# a display formula (3) holding a text region (4); a lone table (5).
LAYOUT_NESTED = [
    [22, 0.95, 100, 100, 500, 500, 0],
    [17, 0.9, 120, 120, 300, 200, 1],
    [15, 0.85, 130, 130, 200, 180, 2],
    [5, 0.8, 600, 600, 790, 900, 3],
    [22, 0.75, 610, 610, 700, 700, 4],
    [21, 0.7, 10, 920, 300, 990, 5],
]


MODELS = {
    "det_ink.onnx": det_ink,
    "det_half.onnx": det_half,
    "det_flat.onnx": det_flat,
    "det_empty.onnx": det_empty,
    "rec_colour.onnx": rec_colour,
    "rec_short_batch.onnx": rec_short_batch,
    "rec_rank2.onnx": rec_rank2,
    "rec_needs_96.onnx": rec_needs_96,
    "rec_only_320.onnx": rec_only_320,
    "cls_red.onnx": cls_red,
    "cls_eight_floats.onnx": cls_eight_floats,
    "cls_four_rows.onnx": cls_four_rows,
    "cls_one_row.onnx": cls_one_row,
    "ori_180.onnx": _ori_const([0.1, 0.2, 0.9, 0.3]),
    "ori_90.onnx": _ori_const([0.0, 0.9, 0.1, 0.1]),
    "ori_three_scores.onnx": _ori_const([0.0, 0.0, 0.9]),
    "layout_echo.onnx": layout_echo,
    "layout_nms.onnx": _layout_const(LAYOUT_NMS),
    "layout_image.onnx": _layout_const(LAYOUT_IMAGE),
    "layout_nested.onnx": _layout_const(LAYOUT_NESTED),
    "layout_input_x.onnx": _layout_const(LAYOUT_NMS, names=("x", "im_shape", "scale_factor")),
    "layout_six_wide.onnx": _layout_const([[22, 0.9, 0, 0, 99, 99]], width=6),
    # Models that do not fit the layout contract, and ones that load but fail when run.
    "layout_image_640.onnx": _layout_const(LAYOUT_NMS, shapes={"image": [1, 3, 640, 640]}),
    "layout_int_im_shape.onnx": _layout_const(LAYOUT_NMS, types={"im_shape": TensorProto.INT64}),
    "layout_no_image.onnx": _layout_const(LAYOUT_NMS, names=("im_shape", "scale_factor")),
    "layout_six_wide_at_run.onnx": _layout_rows_shaped_by_im_shape("layout_six_wide_at_run",
                                                                   [22, 0.9, 0, 0, 99, 99], [1 / 800, 6 / 800]),
    "layout_zero_rows.onnx": _layout_const(np.zeros((0, 7), np.float32)),
    "layout_nan_row.onnx": _layout_const([[22, 0.9, 0, 0, 99, 99, 0], [22, float("nan"), 0, 0, 9, 9, 1]]),
    "layout_run_fails.onnx": layout_run_fails,
}
