"""scripts/export_graph.py as a user runs it: what it writes, what it rewrites, and what it
refuses (naming the node)."""
import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

ROOT = Path(__file__).resolve().parents[2]
EXPORTER = ROOT / "scripts" / "export_graph.py"
SUPPORTED = {
    "Add", "Sub", "Mul", "Div", "Pow", "Erf", "Relu", "Sqrt", "Sigmoid", "Softmax", "Identity",
    "HardSwish", "HardSigmoid", "MatMul", "ReduceMean", "Transpose", "Squeeze", "Unsqueeze",
    "BatchNormalization", "Conv", "ConvTranspose", "AveragePool", "MaxPool", "GlobalAveragePool",
    "Concat", "Shape", "Slice", "Reshape", "Resize"}


def save_model(path, nodes, inits=(), x_shape=("n", 3, "h", "w"), opset=17):
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, list(x_shape))
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, None)
    graph = helper.make_graph(nodes, "m", [x], [y], initializer=[numpy_helper.from_array(v, k) for k, v in inits])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    onnx.save(model, path)
    return path


def export(model, out, *args):
    return subprocess.run([sys.executable, str(EXPORTER), str(model), str(out), *args],
                          capture_output=True, text=True)


def test_per_stage_layouts_and_only_supported_operators(tmp_path):
    k = np.float32(0.5)
    model = save_model(tmp_path / "m.onnx", [
        helper.make_node("Constant", [], ["k"], value=numpy_helper.from_array(k, "k")),
        helper.make_node("Mul", ["x", "k"], ["m"]),
        helper.make_node("Clip", ["m", "lo", "hi"], ["c"]),
        helper.make_node("Cast", ["c"], ["y"], to=TensorProto.FLOAT)],
        [("lo", np.float32(0)), ("hi", np.float32(6))])
    r = export(model, tmp_path / "det", "--det-canvases", "64x96,32x32")
    assert r.returncode == 0, r.stderr
    for h, w in ((64, 96), (32, 32)):
        d = json.loads((tmp_path / "det" / f"det_c{h}x{w}" / "graph.json").read_text())
        assert d["input_shape"] == [1, 3, h, w]
        assert {n["op"] for n in d["nodes"]} <= SUPPORTED
        assert "k" in {i["name"] for i in d["initializers"]}  # the Constant node became data
        size = (tmp_path / "det" / f"det_c{h}x{w}" / "weights.bin").stat().st_size
        assert all(i["offset"] % 4 == 0 and i["offset"] + i["nbytes"] <= size for i in d["initializers"])
    r = export(model, tmp_path / "rec", "--rec-buckets", "320,480")
    assert r.returncode == 0, r.stderr
    for w in (320, 480):
        d = json.loads((tmp_path / "rec" / f"rec_b{w}" / "graph.json").read_text())
        assert d["input_shape"] == [1, 3, 48, w]


def test_refusals_name_the_node(tmp_path):
    cases = [
        ([helper.make_node("Gather", ["x", "i"], ["y"], name="gather_7", axis=1)], [("i", np.array([0], np.int64))],
         "node 'gather_7' (Gather): operator Gather cannot be expressed"),
        ([helper.make_node("Slice", ["x", "s", "e", "a", "st"], ["y"], name="every_other")],
         [("s", np.array([0], np.int64)), ("e", np.array([4], np.int64)), ("a", np.array([3], np.int64)),
          ("st", np.array([2], np.int64))], "node 'every_other' (Slice): slices with steps other than 1"),
        ([helper.make_node("Resize", ["x", "", "sc"], ["y"], name="smooth", mode="linear")],
         [("sc", np.array([1, 1, 2, 2], np.float32))], "node 'smooth' (Resize): only nearest-neighbour"),
        ([helper.make_node("Resize", ["x", "", "sc"], ["y"], name="half", mode="nearest")],
         [("sc", np.array([1, 1, 0.5, 0.5], np.float32))], "node 'half' (Resize): only whole enlargement factors"),
        ([helper.make_node("Cast", ["x"], ["y"], name="to_int", to=TensorProto.INT32)], [],
         "node 'to_int' (Cast): a Cast of data to a non-float type"),
    ]
    for nodes, inits, message in cases:
        model = save_model(tmp_path / "m.onnx", nodes, inits, x_shape=(1, 3, 8, 8))
        r = export(model, tmp_path / "out")
        assert r.returncode == 1
        assert message in r.stderr, r.stderr


def test_old_softmax_is_kept_only_over_the_last_axis(tmp_path):
    # Before opset 13 Softmax flattens from its axis on (default 1).
    for axis, ok in ((None, False), (1, False), (3, True), (-1, True)):
        attrs = {} if axis is None else {"axis": axis}
        model = save_model(tmp_path / "m.onnx", [helper.make_node("Softmax", ["x"], ["y"], name="sm", **attrs)],
                           x_shape=(1, 3, 8, 8), opset=11)
        r = export(model, tmp_path / "out")
        assert (r.returncode == 0) == ok, (axis, r.stderr)
        if ok:
            d = json.loads((tmp_path / "out" / "graph.json").read_text())
            assert d["nodes"][0]["attr"] == {"axis": -1}
        else:
            assert "node 'sm' (Softmax)" in r.stderr


def test_dynamic_input_needs_a_shape(tmp_path):
    model = save_model(tmp_path / "m.onnx", [helper.make_node("Relu", ["x"], ["y"])])
    r = export(model, tmp_path / "out")
    assert r.returncode == 1 and "pass --input-shape" in r.stderr
    assert export(model, tmp_path / "out", "--input-shape", "1,3,8,8").returncode == 0


def test_convolution_absorbs_a_following_batch_norm(tmp_path):
    c = 4
    inits = [("w", np.ones((c, 3, 3, 3), np.float32)), ("s", np.ones(c, np.float32)), ("b", np.zeros(c, np.float32)),
             ("m", np.zeros(c, np.float32)), ("v", np.full(c, 1e8, np.float32))]
    model = save_model(tmp_path / "m.onnx", [
        helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]),
        helper.make_node("BatchNormalization", ["c", "s", "b", "m", "v"], ["y"])], inits, x_shape=(1, 3, 8, 8))
    assert export(model, tmp_path / "out").returncode == 0
    d = json.loads((tmp_path / "out" / "graph.json").read_text())
    assert [n["op"] for n in d["nodes"]] == ["Conv"]
    assert d["nodes"][0]["out"] == ["y"]


def test_model_packages_carry_the_export_and_a_manifest(tmp_path):
    model = save_model(tmp_path / "m.onnx", [helper.make_node("Relu", ["x"], ["y"])], x_shape=("n", 3, 48, "w"))
    r = export(model, tmp_path / "tiny", "--ane-packages", "320,480", "--ane-batches", "8,1,4", "--ane-scores", "float32")
    assert r.returncode == 0, r.stderr
    for w in (320, 480):
        package = tmp_path / "tiny" / f"rec_ane_{w}.mlpackage"
        assert json.loads((package / "graph.json").read_text())["input_shape"] == [1, 3, 48, w]
        m = json.loads((package / "manifest.json").read_text())
        assert m["format"] == "norva-host-mlpackage" and m["version"] == 1
        x = m["inputs"][0]
        assert x["name"] == "x" and x["type"] == "float32" and x["shape"] == [8, 3, 48, w]
        assert [s[0] for s in x["enumerated_shapes"]] == [8, 1, 4]
        assert m["outputs"] == [{"name": "idx", "type": "int32", "compute": "argmax"},
                                {"name": "score", "type": "float32", "compute": "max"}]
        # The class count is the output's last dimension, here the width.
        assert m["metadata"] == {"creator_defined": {"norva.classes": str(w)}}
    assert export(model, tmp_path / "half", "--ane-packages", "320").returncode == 0
    m = json.loads((tmp_path / "half" / "rec_ane_320.mlpackage" / "manifest.json").read_text())
    assert m["outputs"][1]["type"] == "float16" and len(m["inputs"][0]["enumerated_shapes"]) == 3

    r = export(model, tmp_path / "det.mlpackage", "--det-package", "64x96", "--det-map", "float16")
    assert r.returncode == 0, r.stderr
    m = json.loads((tmp_path / "det.mlpackage" / "manifest.json").read_text())
    assert m["inputs"][0]["shape"] == [1, 3, 64, 96]
    assert m["outputs"] == [{"name": "map", "type": "float16", "compute": "output"}]
    assert "metadata" not in m

    # Steps by classes, whatever the width: [n, 3, 48, w] -> [n, w, 5].
    steps = save_model(tmp_path / "steps.onnx", [
        helper.make_node("Conv", ["x", "k"], ["c"], kernel_shape=[48, 1]),
        helper.make_node("Squeeze", ["c", "axis"], ["s"]),
        helper.make_node("Transpose", ["s"], ["y"], perm=[0, 2, 1])],
        [("k", np.ones((5, 3, 48, 1), np.float32)), ("axis", np.array([2], np.int64))], x_shape=("n", 3, 48, "w"))
    assert export(steps, tmp_path / "steps", "--ane-packages", "64").returncode == 0
    m = json.loads((tmp_path / "steps" / "rec_ane_64.mlpackage" / "manifest.json").read_text())
    assert m["metadata"] == {"creator_defined": {"norva.classes": "5"}}

    for args, message in ((["--ane-packages", "320", "--ane-batches", "0,8"], "must be positive"),
                          (["--ane-packages", "320", "--ane-batches", "eight"], "not a list of integers")):
        r = export(model, tmp_path / "bad", *args)
        assert r.returncode == 1 and message in r.stderr, r.stderr
