#!/usr/bin/env python3
"""Exports an ONNX model as graph.json + weights.bin for the Apple backend's graph engine.

  export_graph.py MODEL.onnx OUT_DIR [--input-shape 1,3,48,320]
  export_graph.py DET.onnx OUT_DIR --det-canvases 960x960,640x1280   (OUT_DIR/det_c<H>x<W>/)
  export_graph.py REC.onnx OUT_DIR --rec-buckets 320,480,800          (OUT_DIR/rec_b<W>/)
  export_graph.py REC.onnx OUT_DIR --ane-packages 320,480 [--ane-batches 1,4,8]
                  [--ane-scores float16]          (OUT_DIR/rec_ane_<W>.mlpackage/)
  export_graph.py DET.onnx OUT.mlpackage --det-package 960x960 [--det-map float16]

Only the 29 operators the graph builder knows are written. Constant nodes become
initializers, nodes whose inputs are all constant are folded, shape computations on the
input (Shape, Cast, Slice, Concat, ... feeding Reshape targets or Slice bounds) are resolved
for the export's input size, and a few outside operators are rewritten into supported ones
(Clip as a bounded ReLU, float Casts as Identity). Anything else is refused, naming the node.

A model package (a "<name>.mlpackage" directory, run by the host stand-in of the model
framework) holds the export plus "manifest.json": the input "x" [B, C, H, W] with its
enumerated batch sizes and the outputs. A recognizer package has an int32 "idx" output and a
"score" output (float16 or float32), the index and value of the best class per time step, and
its class count (the model output's last dimension, which its dictionary must match) as the
creator-defined metadata entry "norva.classes"; a detector package has one "map" output, the
probability map.
Needs the onnx and onnxruntime Python packages (the project's venv has both)."""
import argparse
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper, shape_inference
from onnx.reference import ReferenceEvaluator

# The runtime records usage under ~/.cache when it starts, unless told not to (a value the
# caller set stands).
if not os.environ.get("ORT_DISABLE_TELEMETRY"):
    os.environ["ORT_DISABLE_TELEMETRY"] = "1"

SUPPORTED = {
    "Add", "Sub", "Mul", "Div", "Pow", "Erf", "Relu", "Sqrt", "Sigmoid", "Softmax", "Identity",
    "HardSwish", "HardSigmoid", "MatMul", "ReduceMean", "Transpose", "Squeeze", "Unsqueeze",
    "BatchNormalization", "Conv", "ConvTranspose", "AveragePool", "MaxPool", "GlobalAveragePool",
    "Concat", "Shape", "Slice", "Reshape", "Resize"}

# Inputs of these operators that carry shapes or indices rather than data.
SHAPE_INPUTS = {"Reshape": {1}, "Slice": {1, 2, 3, 4}, "Resize": {1, 2, 3}, "Squeeze": {1},
                "Unsqueeze": {1}, "ReduceMean": {1}, "Expand": {1}, "Tile": {1}, "Clip": {1, 2}}


class ExportError(Exception):
    pass


def node_label(node):
    return f"node '{node.name or node.output[0]}' ({node.op_type})"


def attributes(node):
    out = {}
    for a in node.attribute:
        v = helper.get_attribute_value(a)
        if isinstance(v, bytes):
            v = v.decode()
        elif isinstance(v, (list, tuple)):
            if any(isinstance(e, bytes) for e in v):
                continue
            v = list(v)
        elif not isinstance(v, (int, float, str)):
            continue  # tensors and graphs: only the operators that need them read them
        out[a.name] = v
    return out


def make(op, inputs, outputs, **attrs):
    return helper.make_node(op, inputs, outputs, **attrs)


class Exporter:
    def __init__(self, model, input_shape):
        self.model = onnx.ModelProto()
        self.model.CopyFrom(model)  # the passes rewrite nodes in place; the caller's model stays
        model = self.model
        self.opset = next((o.version for o in model.opset_import if o.domain in ("", "ai.onnx")), 13)
        graph = model.graph
        self.consts = {i.name: numpy_helper.to_array(i) for i in graph.initializer}
        inputs = [i for i in graph.input if i.name not in self.consts]
        if len(inputs) != 1:
            raise ExportError(f"the model has {len(inputs)} inputs; exported graphs take exactly one")
        self.input = inputs[0].name
        self.output = graph.output[0].name
        self.input_shape = list(input_shape)
        self.nodes = list(graph.node)
        self.fresh = 0

    # ------------------------------------------------------------------ helpers
    def new_name(self, hint):
        self.fresh += 1
        return f"{hint}__x{self.fresh}"

    def add_const(self, hint, value):
        name = self.new_name(hint)
        self.consts[name] = np.asarray(value)
        return name

    def const_of(self, name):
        return self.consts.get(name) if name else None

    # ------------------------------------------------------------------ passes
    def fold_constants(self):
        kept = []
        for node in self.nodes:
            if node.op_type == "Constant":
                a = {x.name: x for x in node.attribute}
                if "value" not in a:
                    raise ExportError(f"{node_label(node)}: only tensor-valued Constant nodes are supported")
                self.consts[node.output[0]] = numpy_helper.to_array(a["value"].t)
                continue
            ins = [i for i in node.input if i]
            if node.op_type != "Shape" and ins and all(i in self.consts for i in ins):
                try:
                    evaluator = ReferenceEvaluator(node, opsets={"": self.opset})
                    values = evaluator.run(None, {i: self.consts[i] for i in ins})
                except Exception as e:  # noqa: BLE001 - report what could not be folded
                    raise ExportError(f"{node_label(node)}: cannot fold its constant inputs: {e}") from e
                for name, value in zip(node.output, values):
                    self.consts[name] = np.asarray(value)
                continue
            if node.op_type == "Shape" and node.input[0] in self.consts:
                self.consts[node.output[0]] = np.array(self.consts[node.input[0]].shape, np.int64)
                continue
            kept.append(node)
        self.nodes = kept

    def shape_tensors(self):
        """Tensors computed from the input's shape rather than its data."""
        shaped = set()
        for node in self.nodes:
            if node.op_type == "Shape":
                shaped.update(node.output)
                continue
            data = [i for k, i in enumerate(node.input) if i and k not in SHAPE_INPUTS.get(node.op_type, set())]
            if data and all(i in shaped or i in self.consts for i in data) and any(i in shaped for i in data):
                shaped.update(node.output)
        return shaped

    def resolve_shape_paths(self):
        shaped = self.shape_tensors()
        if not shaped:
            return
        boundary = []  # (node, input index) where a data node reads a shape tensor
        for node in self.nodes:
            if node.output[0] in shaped:
                continue
            for k, i in enumerate(node.input):
                if i in shaped:
                    boundary.append((node, k))
        wanted = {node.input[k] for node, k in boundary} | {n.output[0] for n, k in boundary if n.op_type == "Reshape"}
        runs = [self.run_outputs(b, wanted) for b in (1, 2)]
        for node, k in boundary:
            name = node.input[k]
            if node.op_type == "Reshape" and k == 1:
                s1, s2 = runs[0][node.output[0]].shape, runs[1][node.output[0]].shape
                target = [a if a == b else -1 for a, b in zip(s1, s2)]
                if target.count(-1) > 1:
                    raise ExportError(f"{node_label(node)}: reshape target depends on the batch in more than one place")
                node.input[k] = self.add_const(name, np.array(target, np.int64))
                continue
            v1, v2 = runs[0][name], runs[1][name]
            if v1.shape != v2.shape or not np.array_equal(v1, v2):
                raise ExportError(f"{node_label(node)}: input '{name}' depends on the batch size")
            node.input[k] = self.add_const(name, v1)

    def run_outputs(self, batch, wanted):
        """Values of the named tensors for a random input of the export's shape at `batch`."""
        import onnxruntime as ort
        model = onnx.ModelProto()
        model.CopyFrom(self.model)
        inferred = shape_inference.infer_shapes(model)
        types = {v.name: v.type.tensor_type.elem_type for v in list(inferred.graph.value_info) + list(inferred.graph.output)}
        del model.graph.output[:]
        for name in sorted(wanted):
            model.graph.output.append(helper.make_tensor_value_info(name, types.get(name, TensorProto.FLOAT), None))
        options = ort.SessionOptions()
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
        session = ort.InferenceSession(model.SerializeToString(), options, providers=["CPUExecutionProvider"])
        shape = [batch] + self.input_shape[1:]
        feed = {self.input: np.random.default_rng(0).standard_normal(shape).astype(np.float32)}
        names = [o.name for o in session.get_outputs()]
        return dict(zip(names, session.run(names, feed)))

    def rewrite(self):
        out = []
        for node in self.nodes:
            out.extend(self.rewrite_node(node))
        self.nodes = out

    def rewrite_node(self, node):
        op = node.op_type
        attrs = attributes(node)
        label = node_label(node)
        if op == "Cast":
            if attrs.get("to") not in (TensorProto.FLOAT, TensorProto.FLOAT16, TensorProto.DOUBLE):
                raise ExportError(f"{label}: a Cast of data to a non-float type cannot be expressed")
            return [make("Identity", [node.input[0]], [node.output[0]])]
        if op == "Clip":
            return self.rewrite_clip(node, attrs)
        if op in ("Squeeze", "Unsqueeze", "ReduceMean") and len(node.input) > 1 and node.input[1]:
            axes = self.const_of(node.input[1])
            if axes is None:
                raise ExportError(f"{label}: axes must be constant")
            attrs["axes"] = [int(a) for a in np.asarray(axes).reshape(-1)]
            if op == "ReduceMean" and not attrs["axes"] and attrs.get("noop_with_empty_axes", 0):
                return [make("Identity", [node.input[0]], [node.output[0]])]
            attrs.pop("noop_with_empty_axes", None)
            return [make(op, [node.input[0]], [node.output[0]], **attrs)]
        if op == "Slice":
            ins = list(node.input)
            for k in range(1, len(ins)):
                if ins[k] and ins[k] not in self.consts:
                    raise ExportError(f"{label}: bound input '{ins[k]}' is not constant")
            steps = self.const_of(ins[4]) if len(ins) > 4 and ins[4] else attrs.get("steps")
            if steps is not None and any(int(s) != 1 for s in np.asarray(steps).reshape(-1)):
                raise ExportError(f"{label}: slices with steps other than 1 cannot be expressed")
            return [node]
        if op == "Resize":
            return self.rewrite_resize(node, attrs)
        if op == "Softmax" and self.opset < 13:
            # Before opset 13 Softmax flattens from its axis (default 1) on: the same as a
            # one-axis softmax only on the last axis.
            axis, rank = attrs.get("axis", 1), self.rank_of(node.input[0])
            if axis != -1 and (rank is None or axis % rank != rank - 1):
                raise ExportError(f"{label}: a Softmax over axes {axis}.. (opset {self.opset}) is not one axis")
            return [make("Softmax", [node.input[0]], [node.output[0]], axis=-1)]
        if op in ("MaxPool", "AveragePool"):
            if attrs.get("ceil_mode", 0):
                raise ExportError(f"{label}: ceil_mode is not supported")
            if any(d != 1 for d in attrs.get("dilations", [1, 1])):
                raise ExportError(f"{label}: pooling dilations are not supported")
            if len(attrs.get("kernel_shape", [])) != 2:
                raise ExportError(f"{label}: only 2-D pooling is supported")
            pad = attrs.get("auto_pad", "NOTSET")
            if op == "MaxPool" and pad not in ("NOTSET", "VALID", "SAME_UPPER"):
                raise ExportError(f"{label}: auto_pad {pad} is not supported")
            if op == "AveragePool":
                if pad not in ("NOTSET", "VALID"):
                    raise ExportError(f"{label}: auto_pad {pad} is not supported")
                if attrs.get("count_include_pad", 0) and any(attrs.get("pads", [0])):
                    raise ExportError(f"{label}: count_include_pad with padding is not supported")
            if pad == "VALID":
                attrs.pop("pads", None)
            # ONNX strides default to 1; the builder's AveragePool default is the kernel.
            attrs.setdefault("strides", [1, 1])
            return [make(op, list(node.input), [node.output[0]], **attrs)]
        if op == "Conv":
            if attrs.get("auto_pad") == "VALID":
                attrs.pop("pads", None)
            return [node]
        if op == "ConvTranspose":
            if any(attrs.get("output_padding", [0])) or "output_shape" in attrs:
                raise ExportError(f"{label}: output_padding and output_shape are not supported")
            if any(d != 1 for d in attrs.get("dilations", [1, 1])) or attrs.get("auto_pad", "NOTSET") != "NOTSET":
                raise ExportError(f"{label}: dilations and auto_pad are not supported")
            return [node]
        if op == "BatchNormalization" and attrs.get("training_mode", 0):
            raise ExportError(f"{label}: training-mode batch normalization is not supported")
        if op == "Dropout":
            return [make("Identity", [node.input[0]], [node.output[0]])]
        if op not in SUPPORTED:
            raise ExportError(f"{label}: operator {op} cannot be expressed with the supported operators")
        return [node]

    def rank_of(self, name):
        return self.ranks.get(name)

    def measure_softmax_ranks(self):
        """Ranks of the tensors old-opset Softmax nodes read, from one run of the model as
        given (before any pass rewrites it)."""
        self.ranks = {}
        names = {n.input[0] for n in self.nodes if n.op_type == "Softmax"}
        if self.opset >= 13 or not names:
            return
        names -= {self.input}
        self.ranks = {k: v.ndim for k, v in self.run_outputs(1, names).items()} if names else {}
        self.ranks[self.input] = len(self.input_shape)

    def rewrite_clip(self, node, attrs):
        if self.opset < 11:
            low, high = attrs.get("min", -np.inf), attrs.get("max", np.inf)
        else:
            bounds = []
            for k in (1, 2):
                name = node.input[k] if len(node.input) > k else ""
                if name and name not in self.consts:
                    raise ExportError(f"{node_label(node)}: Clip bounds must be constant")
                bounds.append(float(self.consts[name]) if name else (-np.inf if k == 1 else np.inf))
            low, high = bounds
        x, y = node.input[0], node.output[0]
        hint = node.output[0]
        if low == 0 and high == np.inf:
            return [make("Relu", [x], [y])]
        if np.isfinite(low) and np.isfinite(high):
            span = high - low
            if span <= 0:
                raise ExportError(f"{node_label(node)}: Clip bounds {low}, {high} are empty")
            # clamp(x, lo, hi) = hard_sigmoid(x / span - lo / span) * span + lo
            unit = self.new_name(hint)
            scaled = self.new_name(hint) if low != 0 else y
            nodes = [make("HardSigmoid", [x], [unit], alpha=1.0 / span, beta=-low / span),
                     make("Mul", [unit, self.add_const(hint, np.float32(span))], [scaled])]
            if low != 0:
                nodes.append(make("Add", [scaled, self.add_const(hint, np.float32(low))], [y]))
            return nodes
        if np.isfinite(high):  # min(x, hi) = hi - relu(hi - x)
            hi = self.add_const(hint, np.float32(high))
            d, r = self.new_name(hint), self.new_name(hint)
            return [make("Sub", [hi, x], [d]), make("Relu", [d], [r]), make("Sub", [hi, r], [y])]
        if np.isfinite(low):  # max(x, lo) = relu(x - lo) + lo
            lo = self.add_const(hint, np.float32(low))
            d, r = self.new_name(hint), self.new_name(hint)
            return [make("Sub", [x, lo], [d]), make("Relu", [d], [r]), make("Add", [r, lo], [y])]
        return [make("Identity", [x], [y])]

    def rewrite_resize(self, node, attrs):
        label = node_label(node)
        if attrs.get("mode", "nearest") != "nearest":
            raise ExportError(f"{label}: only nearest-neighbour Resize is supported")
        ins = list(node.input)
        if self.opset < 11:
            ins = [ins[0], "", ins[1]]
        scales = self.const_of(ins[2]) if len(ins) > 2 and ins[2] else None
        if scales is None or np.asarray(scales).size != 4:
            raise ExportError(f"{label}: Resize needs four constant scales (sizes are not supported)")
        s = np.asarray(scales, np.float64)
        if s[0] != 1 or s[1] != 1 or any(v < 1 or v != round(v) for v in s[2:]):
            raise ExportError(f"{label}: only whole enlargement factors of height and width are supported")
        return [make("Resize", ins[:3], [node.output[0]], mode="nearest")]

    def fold_into_convolutions(self):
        """A per-channel constant Add and a BatchNormalization after a convolution become its
        weights and bias: fewer passes over the largest maps, and batch statistics beyond
        float16's range (running variances of 1e8) never reach a half-precision graph."""
        changed = True
        while changed:
            changed = False
            consumers = {}
            for node in self.nodes:
                for i in node.input:
                    consumers.setdefault(i, []).append(node)
            for node in self.nodes:
                if node.op_type not in ("Conv", "ConvTranspose") or node.output[0] == self.output:
                    continue
                users = consumers.get(node.output[0], [])
                if len(users) != 1 or node.input[1] not in self.consts:
                    continue
                nxt = users[0]
                if self.fold_next(node, nxt):
                    self.nodes.remove(nxt)
                    changed = True
                    break

    def fold_next(self, conv, nxt):
        w = np.asarray(self.consts[conv.input[1]], np.float64)
        transposed = conv.op_type == "ConvTranspose"
        group = attributes(conv).get("group", 1)
        channels = w.shape[1] * group if transposed else w.shape[0]
        bias = (np.asarray(self.consts[conv.input[2]], np.float64) if len(conv.input) > 2 and conv.input[2]
                else np.zeros(channels))
        if nxt.op_type == "Add" and nxt.input[0] == conv.output[0] and nxt.input[1] in self.consts:
            add = np.asarray(self.consts[nxt.input[1]], np.float64)
            if add.size != channels or add.shape not in ((channels,), (1, channels, 1, 1), (channels, 1, 1)):
                return False
            scale, shift = np.ones(channels), add.reshape(-1)
        elif nxt.op_type == "BatchNormalization" and nxt.input[0] == conv.output[0]:
            params = [self.const_of(n) for n in nxt.input[1:5]]
            if any(p is None for p in params) or attributes(nxt).get("training_mode", 0):
                return False
            gamma, beta, mean, var = (np.asarray(p, np.float64).reshape(-1) for p in params)
            scale = gamma / np.sqrt(var + attributes(nxt).get("epsilon", 1e-5))
            shift = beta - mean * scale
        else:
            return False
        if transposed:  # [C_in, C_out / group, kH, kW]: output channel g * C_out/g + j
            per_group = w.shape[1]
            w = w.reshape(group, w.shape[0] // group, per_group, *w.shape[2:])
            w = w * scale.reshape(group, 1, per_group, 1, 1)
            w = w.reshape(-1, per_group, *w.shape[3:])
        else:
            w = w * scale.reshape(-1, 1, 1, 1)
        x = conv.input[0]
        new_w = self.add_const(conv.input[1], w.astype(np.float32))
        new_b = self.add_const(conv.output[0] + "_bias", (bias * scale + shift).astype(np.float32))
        del conv.input[:]
        conv.input.extend([x, new_w, new_b])
        conv.output[0] = nxt.output[0]
        return True

    def prune(self):
        needed = {self.output}
        kept = []
        for node in reversed(self.nodes):
            if node.output[0] in needed or any(o in needed for o in node.output):
                kept.append(node)
                needed.update(i for i in node.input if i)
        self.nodes = list(reversed(kept))
        for node in self.nodes:
            extra = [o for o in node.output[1:] if o in needed]
            if extra:
                raise ExportError(f"{node_label(node)}: its output '{extra[0]}' is used, only the first output is produced")
        self.used = needed

    def describe(self):
        if self.output in self.consts:
            raise ExportError("the model's output is a constant")
        produced = {self.input}
        initializers, blob, offsets = [], bytearray(), {}
        nodes = []
        for node in self.nodes:
            ins = []
            for k, name in enumerate(node.input):
                if not name:
                    ins.append("")
                    continue
                if name in self.consts and name not in offsets:
                    data = np.ascontiguousarray(self.float_data(name, node))
                    offsets[name] = len(blob)
                    blob += data.tobytes()
                    initializers.append({"name": name, "offset": offsets[name], "nbytes": data.nbytes,
                                         "shape": [int(d) for d in data.shape]})
                elif name not in self.consts and name not in produced:
                    raise ExportError(f"{node_label(node)}: input '{name}' is not produced by an earlier node")
                ins.append(name)
            entry = {"op": node.op_type, "in": ins, "out": [node.output[0]]}
            attrs = attributes(node)
            if attrs:
                entry["attr"] = attrs
            nodes.append(entry)
            produced.add(node.output[0])
        description = {"input": self.input, "output": self.output, "input_shape": self.input_shape,
                       "initializers": initializers, "nodes": nodes}
        return description, bytes(blob)

    def float_data(self, name, node):
        value = np.asarray(self.consts[name])
        if value.dtype.kind not in "fiub":
            raise ExportError(f"{node_label(node)}: constant '{name}' of type {value.dtype} cannot be exported")
        if value.dtype.kind in "iu":
            value = np.clip(value.astype(np.float64), -3.0e38, 3.0e38)
        return value.astype("<f4")

    def export(self):
        self.measure_softmax_ranks()
        self.fold_constants()
        self.resolve_shape_paths()
        self.prune()  # shape computations now resolved are dead: drop them before rewriting
        self.rewrite()
        self.prune()
        self.fold_into_convolutions()
        self.prune()
        return self.describe()


def model_input_shape(model):
    consts = {i.name for i in model.graph.initializer}
    inp = next(i for i in model.graph.input if i.name not in consts)
    return [d.dim_value if d.HasField("dim_value") else None for d in inp.type.tensor_type.shape.dim]


def write_export(model, out_dir, input_shape):
    if any(d is None or d < 1 for d in input_shape):
        raise ExportError(f"input shape {input_shape} has unknown dimensions: pass --input-shape")
    description, blob = Exporter(model, [1] + list(input_shape[1:])).export()
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "weights.bin"), "wb") as f:
        f.write(blob)
    with open(os.path.join(out_dir, "graph.json"), "w") as f:
        json.dump(description, f, allow_nan=False)
    return description


PACKAGE_FORMAT = {"format": "norva-host-mlpackage", "version": 1}
SCORE_TYPES = ("float16", "float32")
# Creator-defined metadata of a recognizer package: its class count, which its outputs (the
# best class's index and value) do not show.
CLASSES_KEY = "norva.classes"


def write_package(model, package_dir, input_shape, batches, outputs, creator_defined=None):
    """Writes the export at `input_shape` and a manifest whose input takes each batch size (the
    first is the default shape), with `creator_defined` (string values) as its metadata."""
    if not batches or any(b < 1 for b in batches):
        raise ExportError(f"batch sizes {batches} must be positive")
    write_export(model, package_dir, input_shape)
    shapes = [[b] + list(input_shape[1:]) for b in batches]
    manifest = dict(PACKAGE_FORMAT)
    manifest["inputs"] = [{"name": "x", "type": "float32", "shape": shapes[0], "enumerated_shapes": shapes}]
    manifest["outputs"] = outputs
    if creator_defined:
        manifest["metadata"] = {"creator_defined": {k: str(v) for k, v in creator_defined.items()}}
    with open(os.path.join(package_dir, "manifest.json"), "w") as f:
        json.dump(manifest, f)


def output_classes(model, input_shape):
    """The last dimension of the model's output at `input_shape`: the classes a recognizer
    chooses among per time step."""
    exporter = Exporter(model, input_shape)
    output = exporter.run_outputs(1, {exporter.output})[exporter.output]
    if output.ndim < 1 or output.shape[-1] < 1:
        raise ExportError(f"the model's output {list(output.shape)} has no class dimension")
    return int(output.shape[-1])


def write_ane_package(model, package_dir, width, batches, scores="float16", shape=None):
    """A recognition package for one bucket width: index and value of the best class per step.
    `shape` ([N, C, H, W], unknown dimensions None) overrides the model's input shape."""
    if scores not in SCORE_TYPES:
        raise ExportError(f"score type {scores} is not one of {', '.join(SCORE_TYPES)}")
    shape = shape or model_input_shape(model)
    input_shape = [1, shape[1] or 3, shape[2] or 48, width]
    write_package(model, package_dir, input_shape, batches,
                  [{"name": "idx", "type": "int32", "compute": "argmax"},
                   {"name": "score", "type": scores, "compute": "max"}],
                  {CLASSES_KEY: output_classes(model, input_shape)})


def write_det_package(model, package_dir, height, width, map_type="float32", shape=None):
    """A detector package for one canvas: the probability map as the model computes it."""
    if map_type not in SCORE_TYPES:
        raise ExportError(f"map type {map_type} is not one of {', '.join(SCORE_TYPES)}")
    shape = shape or model_input_shape(model)
    write_package(model, package_dir, [1, shape[1] or 3, height, width], [1],
                  [{"name": "map", "type": map_type, "compute": "output"}])


def int_list(text):
    try:
        return [int(v) for v in text.split(",")]
    except ValueError:
        raise ExportError(f"'{text}' is not a list of integers separated by commas") from None


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("model")
    p.add_argument("out_dir")
    p.add_argument("--input-shape", help="N,C,H,W (N is replaced by the batch when built)")
    p.add_argument("--det-canvases", help="HxW[,HxW...]: one det_c<H>x<W> directory each")
    p.add_argument("--rec-buckets", help="W[,W...]: one rec_b<W> directory each")
    p.add_argument("--ane-packages", help="W[,W...]: one rec_ane_<W>.mlpackage recognition package each")
    p.add_argument("--ane-batches", default="1,4,8", help="batch sizes a recognition package accepts")
    p.add_argument("--ane-scores", default="float16", choices=SCORE_TYPES, help="score output type")
    p.add_argument("--det-package", help="HxW: OUT_DIR becomes a detector package for that canvas")
    p.add_argument("--det-map", default="float32", choices=SCORE_TYPES, help="detector map output type")
    return p.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    model = onnx.load(args.model)
    shape = model_input_shape(model)
    try:
        if args.input_shape:
            shape = [int(v) for v in args.input_shape.split(",")]
        if args.det_canvases:
            for canvas in args.det_canvases.split(","):
                h, w = (int(v) for v in canvas.lower().split("x"))
                write_export(model, os.path.join(args.out_dir, f"det_c{h}x{w}"), [1, shape[1] or 3, h, w])
        elif args.ane_packages:
            for width in int_list(args.ane_packages):
                write_ane_package(model, os.path.join(args.out_dir, f"rec_ane_{width}.mlpackage"), width,
                                  int_list(args.ane_batches), args.ane_scores, shape)
        elif args.det_package:
            h, w = (int(v) for v in args.det_package.lower().split("x"))
            write_det_package(model, args.out_dir, h, w, args.det_map, shape)
        elif args.rec_buckets:
            for width in args.rec_buckets.split(","):
                w = int(width)
                write_export(model, os.path.join(args.out_dir, f"rec_b{w}"), [1, shape[1] or 3, shape[2] or 48, w])
        else:
            write_export(model, args.out_dir, shape)
    except ExportError as e:
        print(f"[export_graph] ERROR: {args.model}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
