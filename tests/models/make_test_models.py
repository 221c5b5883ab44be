"""Writes the small synthetic ONNX models the tests use into the folder given as argument.

Each builder below is registered in MODELS; a model is rewritten only when missing."""
import os
import sys

import onnx
from onnx import TensorProto, helper

# The pinned runtime accepts IR version 10 at most.
IR_VERSION = 8
OPSET = [helper.make_opsetid("", 17)]


def save(graph, path):
    model = helper.make_model(graph, opset_imports=OPSET)
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    onnx.save(model, path)


def identity_float(path):
    """x -> y, float [N, C, H, W] passed through."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", "c", "h", "w"])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n", "c", "h", "w"])
    save(helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "identity", [x], [y]), path)


MODELS = {
    "identity_float.onnx": identity_float,
}


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    for name, build in MODELS.items():
        path = os.path.join(out_dir, name)
        if not os.path.exists(path):
            build(path)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "test_models")
