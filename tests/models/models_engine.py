"""Models whose outputs the engine must refuse or pass through unchanged: a rank-2 output,
an output with zero rows and an int64 output; and one whose declared output shape the
runtime must overrule, which makes it warn at load."""
import numpy as np
from onnx import TensorProto, helper, numpy_helper

from onnx_util import save

IMAGE = ["n", 3, "h", "w"]


def flatten_float(path):
    """[n, 3, h, w] -> [n, 3*h*w]: two dimensions only."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, IMAGE)
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n", "k"])
    node = helper.make_node("Flatten", ["x"], ["y"], axis=1)
    save(helper.make_graph([node], "flatten", [x], [y]), path)


def zero_rows_float(path):
    """[n, 3, h, w] -> [0, 3*h*w]: a well-formed output without a single row."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, IMAGE)
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["zero", "k"])
    consts = [numpy_helper.from_array(np.array([0], dtype=np.int64), name) for name in ("start", "end", "axis")]
    nodes = [
        helper.make_node("Flatten", ["x"], ["flat"], axis=1),
        helper.make_node("Slice", ["flat", "start", "end", "axis"], ["y"]),
    ]
    save(helper.make_graph(nodes, "zero_rows", [x], [y], initializer=consts), path)


def argmax_int64(path):
    """[n, 3, h, w] -> int64 [n, h, w]: rank 3, but not float."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, IMAGE)
    y = helper.make_tensor_value_info("y", TensorProto.INT64, ["n", "h", "w"])
    node = helper.make_node("ArgMax", ["x"], ["y"], axis=1, keepdims=0)
    save(helper.make_graph([node], "argmax", [x], [y]), path)


def shape_conflict(path):
    """[1, 2] -> [1, 2] declared as [1, 3]: the runtime falls back to a lenient shape merge."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3])
    save(helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "shape_conflict", [x], [y]), path)


MODELS = {
    "engine_flatten_float.onnx": flatten_float,
    "engine_zero_rows_float.onnx": zero_rows_float,
    "engine_argmax_int64.onnx": argmax_int64,
    "engine_shape_conflict.onnx": shape_conflict,
}
