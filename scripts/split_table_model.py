#!/usr/bin/env python3
"""Splits a table-structure model whose attention-GRU decoder runs in one ONNX Loop into the
three files of the table recognizer: the encoder model ([1,3,488,488] -> [1,256,96]), the
decoder weight file (16 float32 arrays back to back) and the structure dictionary.

    python scripts/split_table_model.py MODEL.onnx OUT_DIR [--name slanet_plus]

Writes OUT_DIR/<name>_encoder.onnx, OUT_DIR/<name>_decoder.bin and
OUT_DIR/SLANeXt_dict_infer.txt (the names the recognizer derives from the encoder path), so
TABLE_SLANEXT_ENCODER_ONNX=OUT_DIR/<name>_encoder.onnx is all it needs. Fails with a message
naming what does not fit; nothing is written then.
"""
import argparse
import os
import sys
from pathlib import Path

import numpy as np
import onnx
from onnx import numpy_helper

# The runtime records usage under ~/.cache when it starts, unless told not to (a value the
# caller set stands).
if not os.environ.get("ORT_DISABLE_TELEMETRY"):
    os.environ["ORT_DISABLE_TELEMETRY"] = "1"

INPUT_SIDE = 488
POSITIONS, CHANNELS, HIDDEN, CLASSES, LOCATIONS = 256, 96, 256, 50, 8
DECODER_BYTES = 2_189_544

# The decoder weight file's arrays in file order, by the head's parameter names in the model.
DECODER_ARRAYS = [
    ("linear_0.w_0", (CHANNELS, HIDDEN)),          # attention projection of the features
    ("linear_1.w_0", (HIDDEN, HIDDEN)),            # attention projection of the hidden state
    ("linear_1.b_0", (HIDDEN,)),
    ("linear_2.w_0", (HIDDEN, 1)),                 # attention score
    ("linear_3.w_0", (HIDDEN, HIDDEN)),            # structure head
    ("linear_3.b_0", (HIDDEN,)),
    ("linear_4.w_0", (HIDDEN, CLASSES)),
    ("linear_4.b_0", (CLASSES,)),
    ("linear_5.w_0", (HIDDEN, HIDDEN)),            # location head
    ("linear_5.b_0", (HIDDEN,)),
    ("linear_6.w_0", (HIDDEN, LOCATIONS)),
    ("linear_6.b_0", (LOCATIONS,)),
    ("gru_cell_0.w_0", (3 * HIDDEN, CHANNELS + CLASSES)),  # gates x (context, one-hot class)
    ("gru_cell_0.w_1", (3 * HIDDEN, HIDDEN)),
    ("gru_cell_0.b_0", (3 * HIDDEN,)),
    ("gru_cell_0.b_1", (3 * HIDDEN,)),
]
DICT_NAME = "SLANeXt_dict_infer.txt"


class SplitError(Exception):
    pass


def constant_arrays(graph):
    """Every tensor of the main graph given by a Constant node or an initializer, by name."""
    arrays = {t.name: numpy_helper.to_array(t) for t in graph.initializer}
    for node in graph.node:
        if node.op_type != "Constant":
            continue
        for attr in node.attribute:
            if attr.name == "value":
                arrays[node.output[0]] = numpy_helper.to_array(attr.t)
    return arrays


def the_loop(graph):
    loops = [n for n in graph.node if n.op_type == "Loop"]
    if len(loops) != 1:
        raise SplitError(f"expected one Loop node (the decoder), found {len(loops)}")
    return loops[0]


def decoder_weights(graph, loop) -> bytes:
    arrays = constant_arrays(graph)
    loop_inputs = set(loop.input)
    parts = []
    for name, shape in DECODER_ARRAYS:
        if name not in arrays:
            raise SplitError(f"decoder array {name} is not a constant of the main graph")
        if name not in loop_inputs:
            raise SplitError(f"decoder array {name} does not feed the decoder loop")
        a = arrays[name]
        if a.dtype != np.float32 or a.shape != shape:
            raise SplitError(f"decoder array {name} is {a.dtype} {list(a.shape)}, expected float32 {list(shape)}")
        if not np.all(np.isfinite(a)):
            raise SplitError(f"decoder array {name} holds NaN or infinite values")
        parts.append(a.astype("<f4", copy=False).tobytes(order="C"))
    blob = b"".join(parts)
    if len(blob) != DECODER_BYTES:
        raise SplitError(f"decoder weights are {len(blob)} bytes, expected {DECODER_BYTES}")
    return blob


def feature_tensor(graph, loop) -> str:
    """The loop input computed from the image: the encoder's output. Loop inputs filled by
    ConstantOfShape depend on the image only through its batch size (zero states)."""
    image = graph.input[0].name
    reached = {image}
    for node in graph.node:  # nodes are in topological order
        if any(i in reached for i in node.input):
            reached.update(node.output)
    producer = {o: n for n in graph.node for o in n.output}
    found = [i for i in loop.input[2:]
             if i in reached and producer[i].op_type != "ConstantOfShape"]
    if len(found) != 1:
        raise SplitError(f"expected one image-derived input of the decoder loop, found {found}")
    return found[0]


def fix_dims(value_info, dims):
    shape = value_info.type.tensor_type.shape
    del shape.dim[:]
    for d in dims:
        shape.dim.add().dim_value = d


def encoder_model(model, features: str):
    image = model.graph.input[0].name
    encoder = onnx.utils.Extractor(model).extract_model([image], [features])
    fix_dims(encoder.graph.input[0], [1, 3, INPUT_SIDE, INPUT_SIDE])
    fix_dims(encoder.graph.output[0], [1, POSITIONS, CHANNELS])
    del encoder.metadata_props[:]
    onnx.checker.check_model(encoder)
    return encoder


def check_encoder_runs(encoder) -> None:
    """One run on a zero image: the output must be [1, 256, 96] float32."""
    import onnxruntime as ort

    try:
        session = ort.InferenceSession(encoder.SerializeToString(), providers=["CPUExecutionProvider"])
        x = np.zeros((1, 3, INPUT_SIDE, INPUT_SIDE), np.float32)
        (out,) = session.run(None, {session.get_inputs()[0].name: x})
    except Exception as e:  # noqa: BLE001 - the runtime's own error types vary by version
        raise SplitError(f"the encoder does not run: {e}") from e
    if out.dtype != np.float32 or out.shape != (1, POSITIONS, CHANNELS):
        raise SplitError(f"encoder gives {out.dtype} {list(out.shape)}, expected float32 [1, {POSITIONS}, {CHANNELS}]")


def structure_tokens(model) -> list[str]:
    """The model's structure tokens (metadata "character"), checked to give its class count
    the way the recognizer builds its dictionary: sos + tokens (with "<td></td>" and without
    "<td>") + eos."""
    meta = {p.key: p.value for p in model.metadata_props}
    if "character" not in meta:
        raise SplitError('the model carries no "character" metadata (structure tokens)')
    tokens = [t for t in meta["character"].split("\n") if t]
    if any("\r" in t for t in tokens):
        raise SplitError("structure tokens contain carriage returns")
    built = [t for t in tokens if t != "<td>"]
    if "<td></td>" not in built:
        built.append("<td></td>")
    if len(built) + 2 != CLASSES:
        raise SplitError(f"{len(tokens)} structure tokens give {len(built) + 2} classes, the decoder has {CLASSES}")
    return tokens


def load_model(path: Path):
    try:
        return onnx.load(str(path))
    except OSError:
        raise
    except Exception as e:  # noqa: BLE001 - protobuf's decode errors are not onnx's own
        raise SplitError(f"not an ONNX model ({e})") from e


def split(model_path: Path, out_dir: Path, name: str) -> list[Path]:
    model = load_model(model_path)
    loop = the_loop(model.graph)
    blob = decoder_weights(model.graph, loop)
    tokens = structure_tokens(model)
    encoder = encoder_model(model, feature_tensor(model.graph, loop))
    check_encoder_runs(encoder)

    out_dir.mkdir(parents=True, exist_ok=True)
    paths = [out_dir / f"{name}_encoder.onnx", out_dir / f"{name}_decoder.bin", out_dir / DICT_NAME]
    # Written beside and renamed, so an interrupted run never leaves a half file in place.
    for path, data in zip(paths, [encoder.SerializeToString(), blob, "".join(t + "\n" for t in tokens).encode()]):
        tmp = path.with_name(path.name + ".part")
        tmp.write_bytes(data)
        tmp.replace(path)
    return paths


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("model", type=Path)
    ap.add_argument("out_dir", type=Path)
    ap.add_argument("--name", default="slanet_plus")
    args = ap.parse_args()
    try:
        paths = split(args.model, args.out_dir, args.name)
    except (SplitError, OSError, onnx.checker.ValidationError) as e:
        print(f"[split_table_model] ERROR: {args.model}: {e}", file=sys.stderr)
        return 1
    for p in paths:
        print(f"[split_table_model] wrote {p}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
