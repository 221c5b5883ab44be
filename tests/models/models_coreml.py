"""Model packages for the Apple backend's CoreML paths (scripts/export_graph.py writes them):
a tiny recognizer whose best class per time step is the strongest colour channel of that
step's patch, a tiny detector whose map is a sigmoid of a channel mix (and one whose map is
a quarter of its canvas), the real PP-OCRv6 small recognizer as a Neural Engine package, and the
ink detector of the Apple detector's tests (sigmoid of minus the sum of the planes: near 1 on dark
ink) as a package for a 256 x 256 canvas."""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import export_graph  # noqa: E402

from onnx_util import IR_VERSION  # noqa: E402

N = helper.make_node
REC_H, REC_W = 4, 16  # 8 time steps of 4 x 2 pixels each
DET_H, DET_W = 32, 48


def model(nodes, inits, x_shape, y_shape, name):
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, x_shape)
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, y_shape)
    m = helper.make_model(helper.make_graph(nodes, name, [x], [y],
                                            initializer=[numpy_helper.from_array(v, k) for k, v in inits.items()]),
                          opset_imports=[helper.make_opsetid("", 17)])
    m.ir_version = IR_VERSION
    onnx.checker.check_model(m)
    return m


def steps_recognizer():
    """[n, 3, 4, 16] -> [n, 8, 3]: per step the softmax of the three channel means of its patch."""
    return model([N("Conv", ["x", "w"], ["c"], group=3, strides=[4, 2]),
                  N("Squeeze", ["c", "axis"], ["s"]),
                  N("Transpose", ["s"], ["t"], perm=[0, 2, 1]),
                  N("Softmax", ["t"], ["y"], axis=2)],
                 {"w": np.full((3, 1, 4, 2), 1 / 8, np.float32), "axis": np.array([2], np.int64)},
                 ["n", 3, REC_H, REC_W], ["n", REC_W // 2, 3], "steps_recognizer")


def mix_detector(pool):
    """[1, 3, H, W] -> [1, 1, H, W] (or H/2 x W/2 with `pool`): sigmoid(0.5 B - 0.25 G + R + 0.1)."""
    nodes = [N("MaxPool", ["x"], ["p"], kernel_shape=[2, 2], strides=[2, 2])] if pool else []
    nodes.append(N("Conv", ["p" if pool else "x", "w", "b"], ["c"]))
    nodes.append(N("Sigmoid", ["c"], ["y"]))
    return model(nodes, {"w": np.array([0.5, -0.25, 1.0], np.float32).reshape(1, 3, 1, 1),
                         "b": np.array([0.1], np.float32)}, [1, 3, "h", "w"], [1, 1, "mh", "mw"], "mix_detector")


def coreml_packages(path):
    """coreml/done_v2.txt, written last: its presence means every package is there (v2: the
    recognizer packages carry their class count)."""
    out = os.path.dirname(path)
    os.makedirs(out, exist_ok=True)
    rec = steps_recognizer()
    onnx.save(rec, os.path.join(out, "rec_steps.onnx"))
    # Enumerated out of order and with a repeat: the service sorts them and drops repeats.
    export_graph.write_ane_package(rec, os.path.join(out, f"rec_ane_{REC_W}.mlpackage"), REC_W, [8, 1, 4, 4],
                                   "float32")
    export_graph.write_det_package(mix_detector(False), os.path.join(out, "det_mix.mlpackage"), DET_H, DET_W)
    export_graph.write_det_package(mix_detector(True), os.path.join(out, "det_mix_pooled.mlpackage"), DET_H, DET_W)
    models = os.path.join(out, "..", "..", "models")
    real = onnx.load(os.path.join(models, "ppocrv6_rec.onnx"))
    export_graph.write_ane_package(real, os.path.join(out, "ppocrv6", "rec_ane_320.mlpackage"), 320, [1, 8],
                                   "float16", [None, 3, 48, None])
    with open(path, "w") as f:
        f.write("rec_ane_16 det_mix det_mix_pooled ppocrv6/rec_ane_320\n")


INK_CANVAS = 256


def ink_detector():
    """[1, 3, H, W] -> [1, 1, H, W]: sigmoid(-(p0 + p1 + p2))."""
    return model([N("Conv", ["x", "w", "b"], ["c"]), N("Sigmoid", ["c"], ["y"])],
                 {"w": np.full((1, 3, 1, 1), -1.0, np.float32), "b": np.zeros(1, np.float32)},
                 [1, 3, "h", "w"], [1, 1, "h", "w"], "ink_detector")


def ink_package(path):
    export_graph.write_det_package(ink_detector(), os.path.join(os.path.dirname(path), "det_ink_256.mlpackage"),
                                   INK_CANVAS, INK_CANVAS)
    with open(path, "w") as f:
        f.write("det_ink_256\n")


MODELS = {"coreml/done_v2.txt": coreml_packages, "coreml/ink_done.txt": ink_package}
