"""Models of the CPU backend's stage-factory tests: a page-orientation model whose answer is
fixed, and a layout model with the stage's input names and a fixed (N, 7) output."""
import numpy as np
from onnx import TensorProto, helper, numpy_helper

from onnx_util import save, save_fixed_layout


def _const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def cpu_doc_ori_180(path):
    """Scores (0.0, 0.1, 0.9, 0.2) whatever the page: 180 degrees."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 224, 224])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])
    nodes = [
        helper.make_node("ReduceMean", ["x"], ["m"], keepdims=0),
        helper.make_node("Mul", ["m", "zero"], ["z"]),
        helper.make_node("Add", ["scores", "z"], ["y"]),
    ]
    inits = [_const("zero", np.float32(0)), _const("scores", np.array([[0.0, 0.1, 0.9, 0.2]], np.float32))]
    save(helper.make_graph(nodes, "cpu_doc_ori_180", [x], [y], inits), path)


def cpu_layout_fixed(path):
    """One text region (label 22, score 0.9) at (10, 10)-(100, 50) in page pixels."""
    save_fixed_layout(path, "cpu_layout_fixed", [[22, 0.9, 10, 10, 100, 50, 0]])


MODELS = {
    "cpu_doc_ori_180.onnx": cpu_doc_ori_180,
    "cpu_layout_fixed.onnx": cpu_layout_fixed,
}
