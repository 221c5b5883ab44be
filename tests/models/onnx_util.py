"""Helpers shared by the synthetic model builders."""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# The pinned runtime (1.21) accepts IR version 10 at most; opset 17 is well supported.
IR_VERSION = 8
OPSET = [helper.make_opsetid("", 17)]


def save(graph, path):
    model = helper.make_model(graph, opset_imports=OPSET)
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    onnx.save(model, path)


def save_fixed_layout(path, name, rows):
    """Layout stand-in with the layout stage's three inputs whose output is `rows` (N x 7:
    label, score, x0, y0, x1, y1, order, in page pixels) whatever the page. The inputs feed a
    zero term so that the runtime keeps them."""
    fixed = np.asarray(rows, np.float32)
    image = helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, 800, 800])
    im_shape = helper.make_tensor_value_info("im_shape", TensorProto.FLOAT, [1, 2])
    scale = helper.make_tensor_value_info("scale_factor", TensorProto.FLOAT, [1, 2])
    out = helper.make_tensor_value_info("rows", TensorProto.FLOAT, list(fixed.shape))
    nodes = [
        helper.make_node("ReduceMean", ["image"], ["a"], keepdims=0),
        helper.make_node("ReduceMean", ["im_shape"], ["b"], keepdims=0),
        helper.make_node("ReduceMean", ["scale_factor"], ["c"], keepdims=0),
        helper.make_node("Sum", ["a", "b", "c"], ["s"]),
        helper.make_node("Mul", ["s", "zero"], ["z"]),
        helper.make_node("Add", ["fixed", "z"], ["rows"]),
    ]
    inits = [numpy_helper.from_array(np.array(0.0, np.float32), "zero"), numpy_helper.from_array(fixed, "fixed")]
    save(helper.make_graph(nodes, name, [image, im_shape, scale], [out], initializer=inits), path)
