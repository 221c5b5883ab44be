"""Generic models: a pass-through and files that are not models at all."""
from onnx import TensorProto, helper

from onnx_util import save


def identity_float(path):
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", "c", "h", "w"])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n", "c", "h", "w"])
    save(helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "identity", [x], [y]), path)


def garbage(path):
    with open(path, "wb") as f:
        f.write(b"this is not an onnx model\x00\x01\x02")


MODELS = {
    "identity_float.onnx": identity_float,
    "garbage.onnx": garbage,
}
