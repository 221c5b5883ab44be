"""Exports for the Apple recognizer (scripts/export_graph.py writes them), under apple_rec/:

- colour/rec_b<W>: a tiny CTC recognizer at model height 8 for the widths 32, 64 and 128, and
  colour_ane_<W>.mlpackage Neural Engine packages of it; with colour_dict.txt ("r", "g") its
  labels are blank, r, g and " ". Each time step reads a 8 x 4 patch: a patch that is mostly
  red, green or blue gives r, g or " ", anything grey (white, black, zero padding) the blank.
- ppocrv6_small/rec_b<W> and coreml/small/rec_ane_320.mlpackage: the real PP-OCRv6 small
  recognizer at default bucket widths that a rendered page's lines spread over, the 320 bucket
  as a Neural Engine package of the "small" tier beside the export directory."""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import export_graph  # noqa: E402

from onnx_util import IR_VERSION  # noqa: E402

COLOUR_H, PATCH = 8, 4
COLOUR_WIDTHS = [32, 64, 128]
# Per class, the weights of the R, G and B means (crops are planes R, G, B in -1..1): a
# colour's own channel against the other two, so grey of any brightness scores 0, below the
# blank's bias.
COLOUR_MIX = np.array([[0, 0, 0], [2, -1, -1], [-1, 2, -1], [-1, -1, 2]], np.float32)
COLOUR_BIAS = np.array([0.1, 0, 0, 0], np.float32)
REAL_WIDTHS = [320, 800, 1200]
REAL_ANE_WIDTH = 320


def colour_recognizer():
    """[n, 3, 8, w] -> [n, w / 4, 4]: per step the softmax of the class mix of its patch."""
    weights = np.repeat(COLOUR_MIX[:, :, None, None], COLOUR_H, 2).repeat(PATCH, 3) / (COLOUR_H * PATCH)
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], strides=[COLOUR_H, PATCH]),
             helper.make_node("Squeeze", ["c", "axis"], ["s"]),
             helper.make_node("Transpose", ["s"], ["t"], perm=[0, 2, 1]),
             helper.make_node("Softmax", ["t"], ["y"], axis=2)]
    inits = {"w": weights.astype(np.float32), "b": COLOUR_BIAS, "axis": np.array([2], np.int64)}
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 3, COLOUR_H, "w"])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n", "t", 4])
    m = helper.make_model(helper.make_graph(nodes, "colour_recognizer", [x], [y],
                                            initializer=[numpy_helper.from_array(v, k) for k, v in inits.items()]),
                          opset_imports=[helper.make_opsetid("", 17)])
    m.ir_version = IR_VERSION
    onnx.checker.check_model(m)
    return m


def colour_exports(path):
    """apple_rec/done_v2.txt, written last: its presence means every export is there (v2: the
    packages carry their class count)."""
    out = os.path.dirname(path)
    os.makedirs(out, exist_ok=True)
    rec = colour_recognizer()
    onnx.save(rec, os.path.join(out, "colour_rec.onnx"))
    for w in COLOUR_WIDTHS:
        export_graph.write_export(rec, os.path.join(out, "colour", f"rec_b{w}"), [1, 3, COLOUR_H, w])
    # Batch 4 pinned by default (8 by the second shape index); scores of both element types.
    export_graph.write_ane_package(rec, os.path.join(out, "colour_ane_32.mlpackage"), 32, [4, 8], "float32")
    export_graph.write_ane_package(rec, os.path.join(out, "colour_ane_64.mlpackage"), 64, [4], "float16")
    with open(os.path.join(out, "colour_dict.txt"), "w") as f:
        f.write("r\ng\n")
    with open(path, "w") as f:
        f.write("colour/rec_b32 colour/rec_b64 colour/rec_b128 colour_ane_32 colour_ane_64\n")


def real_exports(path):
    """apple_rec/ppocrv6_small_done_v2.txt, written last (v2: the package carries its class count)."""
    out = os.path.dirname(path)
    models = os.path.join(out, "..", "..", "models")
    rec = onnx.load(os.path.join(models, "ppocrv6_rec.onnx"))
    for w in REAL_WIDTHS:
        export_graph.write_export(rec, os.path.join(out, "ppocrv6_small", f"rec_b{w}"), [1, 3, 48, w])
    # Batch 1: each line its own prediction, the least work in sanitizer builds.
    export_graph.write_ane_package(rec, os.path.join(out, "coreml", "small", f"rec_ane_{REAL_ANE_WIDTH}.mlpackage"),
                                   REAL_ANE_WIDTH, [1, 4], "float16", [None, 3, 48, None])
    with open(path, "w") as f:
        f.write(" ".join(f"ppocrv6_small/rec_b{w}" for w in REAL_WIDTHS) + f" coreml/small/rec_ane_{REAL_ANE_WIDTH}\n")


MODELS = {"apple_rec/done_v2.txt": colour_exports, "apple_rec/ppocrv6_small_done_v2.txt": real_exports}
