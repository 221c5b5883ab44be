"""Operator oracle models for the Apple graph engine: one tiny ONNX model per operator and
attribute variant, each written beside its export (scripts/export_graph.py) under graph_ops/,
plus a manifest of the cases; and real models exported under graph_exports/: the PP-OCRv4
detector and recognizer, and the default PP-OCRv6 small pair with the 80 x 160 classifier. The C++ oracle runs each export through the
graph engine against ONNX Runtime."""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import export_graph  # noqa: E402

from onnx_util import IR_VERSION  # noqa: E402

RNG = np.random.default_rng(12)


def rand(*shape, low=-1.0, high=1.0):
    return RNG.uniform(low, high, shape).astype(np.float32)


def case(name, nodes, in_shape, out_shape, inits=None, batch=1, opset=17):
    """One oracle case: the graph reads "x" and writes "y"."""
    return {"name": name, "nodes": nodes, "in": in_shape, "out": out_shape,
            "inits": inits or {}, "batch": batch, "opset": opset}


N = helper.make_node


def conv_case(name, x_shape, w_shape, batch=1, bias=True, **attrs):
    inits = {"w": rand(*w_shape, low=-0.5, high=0.5)}
    ins = ["x", "w"]
    if bias:
        inits["b"] = rand(w_shape[0])
        ins.append("b")
    return case(name, [N("Conv", ins, ["y"], **attrs)], x_shape, None, inits, batch)


def conv_t_case(name, x_shape, w_shape, batch=1, **attrs):
    inits = {"w": rand(*w_shape, low=-0.5, high=0.5), "b": rand(w_shape[1] * attrs.get("group", 1))}
    return case(name, [N("ConvTranspose", ["x", "w", "b"], ["y"], **attrs)], x_shape, None, inits, batch)


def i64(*v):
    return np.array(v, np.int64)


CASES = [
    case("add_broadcast", [N("Add", ["x", "c"], ["y"])], [1, 3, 4, 5], None, {"c": rand(3, 1, 1)}),
    case("sub_scalar", [N("Sub", ["c", "x"], ["y"])], [1, 3, 4, 5], None, {"c": np.float32(0.25)}),
    case("mul_row", [N("Mul", ["x", "c"], ["y"])], [2, 3, 4], None, {"c": rand(4)}, batch=2),
    case("div_channel", [N("Div", ["x", "c"], ["y"])], [1, 3, 4, 5], None, {"c": rand(1, 3, 1, 1, low=0.5, high=2)}),
    case("pow_square", [N("Pow", ["x", "c"], ["y"])], [1, 6, 7], None, {"c": np.float32(2.0)}),
    case("pow_general", [N("Sigmoid", ["x"], ["s"]), N("Pow", ["s", "c"], ["y"])], [1, 6, 7], None,
         {"c": rand(7, low=0.5, high=3)}),
    case("erf", [N("Erf", ["x"], ["y"])], [1, 4, 9], None),
    case("sqrt", [N("Sigmoid", ["x"], ["s"]), N("Sqrt", ["s"], ["y"])], [1, 4, 9], None),
    case("relu", [N("Relu", ["x"], ["y"])], [1, 4, 9], None),
    case("sigmoid", [N("Sigmoid", ["x"], ["y"])], [1, 4, 9], None),
    case("softmax_last", [N("Softmax", ["x"], ["y"], axis=-1)], [2, 3, 11], None, batch=2),
    case("softmax_axis1", [N("Softmax", ["x"], ["y"], axis=1)], [1, 5, 3, 2], None),
    case("identity", [N("Identity", ["x"], ["i"]), N("Relu", ["i"], ["y"])], [1, 3, 2, 2], None),
    case("hardswish", [N("HardSwish", ["x2"], ["y"]), ], [1, 3, 4, 4], None),
    case("hardsigmoid", [N("HardSigmoid", ["x"], ["y"], alpha=0.3, beta=0.4)], [1, 3, 4, 4], None),
    case("matmul_weights", [N("MatMul", ["x", "w"], ["y"])], [2, 5, 6], None, {"w": rand(6, 7)}, batch=2),
    case("matmul_broadcast", [N("MatMul", ["x", "w"], ["y"])], [2, 1, 3, 4], None, {"w": rand(3, 4, 5)}, batch=2),
    case("matmul_tensors", [N("Transpose", ["x"], ["t"], perm=[0, 2, 1]), N("MatMul", ["x", "t"], ["y"])],
         [2, 3, 4], None, batch=2),
    case("reduce_mean_last", [N("ReduceMean", ["x"], ["y"], axes=[-1])], [2, 3, 8], None, batch=2),
    case("reduce_mean_spatial_drop", [N("ReduceMean", ["x"], ["y"], axes=[2, 3], keepdims=0)], [1, 3, 4, 5], None),
    case("transpose_perm", [N("Transpose", ["x"], ["y"], perm=[0, 2, 3, 1])], [1, 3, 4, 5], None),
    case("transpose_default", [N("Transpose", ["x"], ["y"])], [1, 3, 4], None),
    case("squeeze_axis", [N("Squeeze", ["x", "ax"], ["y"])], [1, 3, 1, 5], None, {"ax": i64(2)}),
    case("unsqueeze_negative", [N("Unsqueeze", ["x", "ax"], ["y"])], [1, 3, 5], None, {"ax": i64(-1)}),
    case("batchnorm", [N("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"], epsilon=1e-3)], [1, 4, 5, 5], None,
         {"s": rand(4), "b": rand(4), "m": rand(4), "v": rand(4, low=0.1, high=2)}),
    conv_case("conv_3x3_pad1", [1, 3, 9, 11], [5, 3, 3, 3], pads=[1, 1, 1, 1]),
    conv_case("conv_stride2", [2, 4, 10, 9], [6, 4, 3, 3], batch=2, strides=[2, 2], pads=[1, 1, 1, 1]),
    conv_case("conv_dilation2", [1, 3, 12, 12], [4, 3, 3, 3], dilations=[2, 2], pads=[2, 2, 2, 2]),
    conv_case("conv_groups2", [1, 4, 8, 8], [6, 2, 3, 3], group=2, pads=[1, 1, 1, 1]),
    conv_case("conv_depthwise", [1, 6, 9, 9], [6, 1, 3, 3], group=6, pads=[1, 1, 1, 1]),
    conv_case("conv_depthwise_stride2_5x5", [1, 4, 11, 12], [4, 1, 5, 5], group=4, strides=[2, 2], pads=[2, 2, 2, 2]),
    conv_case("conv_depthwise_multiplier", [1, 3, 7, 7], [6, 1, 3, 3], group=3, bias=False),
    conv_case("conv_same_upper_odd", [1, 2, 7, 7], [3, 2, 3, 3], auto_pad="SAME_UPPER", strides=[2, 2]),
    conv_case("conv_same_lower", [1, 2, 8, 7], [3, 2, 4, 4], auto_pad="SAME_LOWER"),
    conv_case("conv_pointwise", [1, 8, 6, 5], [4, 8, 1, 1]),
    conv_case("conv_asymmetric_pads", [1, 2, 6, 6], [3, 2, 3, 2], pads=[0, 1, 2, 0], strides=[1, 2]),
    conv_t_case("convtranspose_2x2_s2", [1, 4, 5, 6], [4, 3, 2, 2], strides=[2, 2]),
    conv_t_case("convtranspose_3x3_s2_pads", [2, 3, 4, 4], [3, 2, 3, 3], batch=2, strides=[2, 2], pads=[1, 1, 1, 1]),
    conv_t_case("convtranspose_groups", [2, 4, 3, 3], [4, 2, 2, 2], batch=2, strides=[2, 2], group=2),
    # The exporter folds a following constant Add and BatchNormalization into the weights.
    case("conv_batchnorm_folded", [N("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]),
                                   N("BatchNormalization", ["c", "s", "b", "m", "v"], ["y"])], [1, 3, 6, 6], None,
         {"w": rand(4, 3, 3, 3), "s": rand(4), "b": rand(4), "m": rand(4), "v": rand(4, low=0.1, high=2)}),
    case("convtranspose_add_batchnorm_folded",
         [N("ConvTranspose", ["x", "w"], ["c"], strides=[2, 2], group=2), N("Add", ["c", "a"], ["d"]),
          N("BatchNormalization", ["d", "s", "b", "m", "v"], ["y"])], [2, 4, 3, 3], None,
         {"w": rand(4, 3, 2, 2), "a": rand(1, 6, 1, 1), "s": rand(6), "b": rand(6), "m": rand(6),
          "v": rand(6, low=0.1, high=2)}, batch=2),
    case("maxpool_3x3_s2", [N("MaxPool", ["x"], ["y"], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])],
         [1, 3, 9, 10], None),
    case("maxpool_same_upper_odd", [N("MaxPool", ["x"], ["y"], kernel_shape=[3, 3], strides=[2, 2],
                                      auto_pad="SAME_UPPER")], [1, 2, 7, 7], None),
    case("maxpool_2x2_s1_same", [N("MaxPool", ["x"], ["y"], kernel_shape=[2, 2], strides=[1, 1],
                                   auto_pad="SAME_UPPER")], [1, 2, 6, 5], None),
    case("avgpool_default_strides", [N("AveragePool", ["x"], ["y"], kernel_shape=[3, 2], strides=[3, 2])],
         [1, 3, 9, 8], None),
    case("avgpool_padded", [N("AveragePool", ["x"], ["y"], kernel_shape=[3, 3], pads=[1, 1, 1, 1])],
         [1, 2, 5, 6], None),
    case("global_average_pool", [N("GlobalAveragePool", ["x"], ["y"])], [1, 5, 4, 3], None),
    case("concat_channels", [N("Relu", ["x"], ["r"]), N("Concat", ["x", "r", "c"], ["y"], axis=1)], [1, 2, 3, 3],
         None, {"c": rand(1, 1, 3, 3)}),
    case("concat_negative_axis", [N("Sigmoid", ["x"], ["s"]), N("Concat", ["x", "s"], ["y"], axis=-1)],
         [2, 3, 4], None, batch=2),
    case("slice_tensor", [N("Slice", ["x", "st", "en", "ax"], ["y"])], [1, 3, 8, 9], None,
         {"st": i64(1, -4), "en": i64(7, 9223372036854775807), "ax": i64(2, 3)}),
    case("reshape_zero_minus1", [N("Reshape", ["x", "sh"], ["y"])], [2, 3, 4], None, {"sh": i64(0, -1)}, batch=2),
    case("reshape_shape_path", [N("Shape", ["x"], ["s"]), N("Slice", ["s", "z", "one"], ["b"]),
                                N("Concat", ["b", "m1"], ["t"], axis=0), N("Reshape", ["x", "t"], ["y"])],
         [2, 3, 2, 2], None, {"z": i64(0), "one": i64(1), "m1": i64(-1)}, batch=2),
    case("resize_nearest_x2", [N("Resize", ["x", "", "sc"], ["y"], mode="nearest",
                                 coordinate_transformation_mode="asymmetric", nearest_mode="floor")],
         [1, 2, 3, 4], None, {"sc": np.array([1, 1, 2, 2], np.float32)}),
    case("clip_relu6", [N("Clip", ["x6", "lo", "hi"], ["y"])], [1, 3, 4, 4], None,
         {"lo": np.float32(0), "hi": np.float32(6)}),
    case("clip_symmetric", [N("Clip", ["x", "lo", "hi"], ["y"])], [1, 3, 4, 4], None,
         {"lo": np.float32(-0.5), "hi": np.float32(0.5)}),
    case("clip_upper_only", [N("Clip", ["x", "", "hi"], ["y"])], [1, 3, 4, 4], None, {"hi": np.float32(0.3)}),
    case("cast_float", [N("Cast", ["x"], ["y"], to=TensorProto.FLOAT)], [1, 3, 4, 4], None),
    case("constant_node", [N("Constant", [], ["k"], value=numpy_helper.from_array(rand(4), "k")),
                           N("Mul", ["x", "k"], ["y"])], [1, 3, 4], None),
]

# Some operators need inputs past [-1, 1] to show their shape: a scaled copy of x first.
SCALED = {"x2": 4.0, "x6": 8.0}


def build_model(c):
    nodes = list(c["nodes"])
    inits = [numpy_helper.from_array(np.asarray(v), k) for k, v in c["inits"].items()]
    for name, factor in SCALED.items():
        if any(name in n.input for n in nodes):
            inits.append(numpy_helper.from_array(np.float32(factor), name + "_k"))
            nodes.insert(0, N("Mul", ["x", name + "_k"], [name]))
    shape = ["n"] + c["in"][1:]
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, None)
    model = helper.make_model(helper.make_graph(nodes, c["name"], [x], [y], initializer=inits),
                              opset_imports=[helper.make_opsetid("", c["opset"])])
    model.ir_version = IR_VERSION
    # The output's shape comes from shape inference: the cases only name their input shape.
    inferred = onnx.shape_inference.infer_shapes(model)
    model.graph.output[0].CopyFrom(next(o for o in inferred.graph.output if o.name == "y"))
    onnx.checker.check_model(model)
    return model


def write_case(c, out_dir):
    model = build_model(c)
    export_graph.write_export(model, os.path.join(out_dir, c["name"]), [1] + c["in"][1:])
    onnx.save(model, os.path.join(out_dir, c["name"] + ".onnx"))


def graph_ops(path):
    """graph_ops/cases.json names each case with its batch; written last, so its presence
    means every case is there."""
    out_dir = os.path.dirname(path)
    os.makedirs(out_dir, exist_ok=True)
    for c in CASES:
        write_case(c, out_dir)
    with open(path, "w") as f:
        json.dump([{"name": c["name"], "batch": c["batch"]} for c in CASES], f, indent=1)


def real_exports(path):
    """The PP-OCRv4 detector at one 960 x 960 canvas and the recognizer at the 320 bucket."""
    test_models = os.path.dirname(os.path.dirname(path))
    models = os.path.join(test_models, "..", "models")
    out_dir = os.path.dirname(path)
    det = onnx.load(os.path.join(models, "ch_PP-OCRv4_det_infer.onnx"))
    rec = onnx.load(os.path.join(models, "ch_PP-OCRv4_rec_infer.onnx"))
    export_graph.write_export(det, os.path.join(out_dir, "ppocrv4_det", "det_c960x960"), [1, 3, 960, 960])
    export_graph.write_export(rec, os.path.join(out_dir, "ppocrv4_rec", "rec_b320"), [1, 3, 48, 320])
    with open(path, "w") as f:
        f.write("ppocrv4_det/det_c960x960 ppocrv4_rec/rec_b320\n")


def default_exports(path):
    """The default real models: the PP-OCRv6 small detector at one 960 x 960 canvas and
    recognizer at the 320 bucket, and the line classifier at its 80 x 160 input."""
    out_dir = os.path.dirname(path)
    models = os.path.join(os.path.dirname(out_dir), "..", "models")
    exports = [("ppocrv6_det.onnx", "ppocrv6_det/det_c960x960", [1, 3, 960, 960]),
               ("ppocrv6_rec.onnx", "ppocrv6_rec/rec_b320", [1, 3, 48, 320]),
               ("ppocrv5_cls.onnx", "ppocrv5_cls", [1, 3, 80, 160])]
    for model, sub, shape in exports:
        export_graph.write_export(onnx.load(os.path.join(models, model)), os.path.join(out_dir, sub), shape)
    with open(path, "w") as f:
        f.write(" ".join(sub for _, sub, _ in exports) + "\n")


MODELS = {
    "graph_ops/cases.json": graph_ops,
    "graph_exports/done.txt": real_exports,
    "graph_exports/defaults_done.txt": default_exports,
}
