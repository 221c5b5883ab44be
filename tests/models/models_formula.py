"""Stand-ins for the fused formula graph: input "x" float32 [N, 1, 384, 384], output
"fetch_name_0" int64 [N, L]. Their token ids are either constant rows or derived from the
input, so tests control exactly what the tokenizer receives."""
import os

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from onnx_util import save, save_fixed_layout

SIDE = 384
X = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 1, SIDE, SIDE])


def ids_output(elem=TensorProto.INT64, dims=("n", "l")):
    return helper.make_tensor_value_info("fetch_name_0", elem, list(dims))


def const(name, values, dtype=np.int64):
    return numpy_helper.from_array(np.array(values, dtype=dtype), name)


def batch_shape_nodes(length):
    """Nodes computing [N, length] (int64) from x, as "out_shape"."""
    return [
        helper.make_node("Shape", ["x"], ["x_shape"]),
        helper.make_node("Slice", ["x_shape", "zero1", "one1"], ["batch"]),
        helper.make_node("Concat", ["batch", "len1"], ["out_shape"], axis=0),
    ], [const("zero1", [0]), const("one1", [1]), const("len1", [length])]


def constant_rows(ids):
    """Every crop answers the same row of ids."""
    def build(path):
        nodes, inits = batch_shape_nodes(len(ids))
        nodes.append(helper.make_node("Expand", ["row", "out_shape"], ["fetch_name_0"]))
        inits.append(const("row", [ids]))
        save(helper.make_graph(nodes, "formula_constant", [X], [ids_output()], initializer=inits), path)
    return build


def middle_row_nodes():
    """Per crop the row [0, count, 2], count = number of positive values in plane row 192:
    the resized width of a light crop, so each region's shape picks its token."""
    nodes = [
        helper.make_node("Slice", ["x", "r_start", "r_end", "r_axis"], ["middle"]),
        helper.make_node("Greater", ["middle", "zero_f"], ["positive"]),
        helper.make_node("Cast", ["positive"], ["positive_i"], to=TensorProto.INT64),
        helper.make_node("ReduceSum", ["positive_i", "sum_axes"], ["count"], keepdims=0),
        helper.make_node("Unsqueeze", ["count", "one1"], ["count_col"]),
        helper.make_node("Mul", ["count_col", "zero_i"], ["zeros"]),
        helper.make_node("Add", ["zeros", "two_i"], ["twos"]),
        helper.make_node("Concat", ["zeros", "count_col", "twos"], ["rows"], axis=1),
    ]
    inits = [
        const("r_start", [SIDE // 2]), const("r_end", [SIDE // 2 + 1]), const("r_axis", [2]),
        const("zero_f", 0.0, np.float32), const("sum_axes", [1, 2, 3]), const("one1", [1]),
        const("zero_i", 0), const("two_i", 2),
    ]
    return nodes, inits


def middle_row(path):
    nodes, inits = middle_row_nodes()
    nodes.append(helper.make_node("Identity", ["rows"], ["fetch_name_0"]))
    save(helper.make_graph(nodes, "formula_middle_row", [X], [ids_output()], initializer=inits), path)


def middle_row_dir(path):
    """A model directory, as deployments ship it."""
    os.makedirs(path, exist_ok=True)
    middle_row(os.path.join(path, "inference_trt.onnx"))


def short_rows(path):
    """Like middle_row, but the last crop of every run gets no row."""
    nodes, inits = middle_row_nodes()
    nodes.append(helper.make_node("Slice", ["rows", "s_start", "s_end", "s_axis"], ["fetch_name_0"]))
    inits += [const("s_start", [0]), const("s_end", [-1]), const("s_axis", [0])]
    save(helper.make_graph(nodes, "formula_short_rows", [X], [ids_output()], initializer=inits), path)


def float_ids(path):
    """The right names, but float32 ids."""
    nodes, inits = middle_row_nodes()
    nodes.append(helper.make_node("Cast", ["rows"], ["fetch_name_0"], to=TensorProto.FLOAT))
    save(helper.make_graph(nodes, "formula_float_ids", [X], [ids_output(TensorProto.FLOAT)],
                           initializer=inits), path)


def rank1_ids(path):
    """One id per crop instead of a row."""
    nodes, inits = middle_row_nodes()
    nodes.append(helper.make_node("Identity", ["count"], ["fetch_name_0"]))
    save(helper.make_graph(nodes, "formula_rank1", [X], [ids_output(dims=("n",))], initializer=inits), path)


def empty_dim(path):
    """Rows of 5 ids per crop on paper, but a third dimension of size 0: shape [N, 5, 0]."""
    nodes, inits = batch_shape_nodes(5)
    nodes.append(helper.make_node("Concat", ["out_shape", "zero_len"], ["shape3"], axis=0))
    nodes.append(helper.make_node("Expand", ["empty", "shape3"], ["fetch_name_0"]))
    inits += [const("zero_len", [0]), numpy_helper.from_array(np.zeros((1, 5, 0), np.int64), "empty")]
    save(helper.make_graph(nodes, "formula_empty_dim", [X], [ids_output(dims=("n", 5, 0))],
                           initializer=inits), path)


def empty_dim_dir(path):
    os.makedirs(path, exist_ok=True)
    empty_dim(os.path.join(path, "inference_trt.onnx"))


def layout_two_formulas(path):
    """Layout stand-in: display_formula regions (label 5) at (100, 100)-(200, 200) and
    (300, 100)-(350, 200), in page pixels, whatever the page."""
    save_fixed_layout(path, "formula_layout",
                      [[5, 0.95, 100, 100, 200, 200, 0], [5, 0.9, 300, 100, 350, 200, 1]])


MODELS = {
    # 0 and 1 are start/padding ids, 2 ends the row: the tokenizer sees 5, 7 only.
    "formula_const_ab.onnx": constant_rows([0, 5, 1, 7, 2, 5]),
    # 60 repetitions of one id: a collapsed decode.
    "formula_repeat.onnx": constant_rows([5] * 60 + [2]),
    "formula_middle_row.onnx": middle_row,
    "formula_model_dir": middle_row_dir,
    "formula_short_rows.onnx": short_rows,
    "formula_float_ids.onnx": float_ids,
    "formula_rank1.onnx": rank1_ids,
    "formula_empty_dim.onnx": empty_dim,
    "formula_empty_dim_dir": empty_dim_dir,
    "formula_layout_two.onnx": layout_two_formulas,
}
