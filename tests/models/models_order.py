"""Stand-ins for the reading-order model: rows of pair features in, class probabilities out."""
import numpy as np
from onnx import TensorProto, helper, numpy_helper

from onnx_util import save

FEATURES = 46
RULE_RANK_GAP = 37  # the feature: the second line's place in the rule-based order less the first's


def _by_rule_gap(path, sign):
    """p(first before second) = sigmoid(sign * 4 * gap): the rules' order (sign 1) or its reverse."""
    rows = helper.make_tensor_value_info("features", TensorProto.FLOAT, ["N", FEATURES])
    out = helper.make_tensor_value_info("probabilities", TensorProto.FLOAT, ["N", 2])
    nodes = [
        helper.make_node("Gather", ["features", "column"], ["gap"], axis=1),
        helper.make_node("Mul", ["gap", "gain"], ["logit"]),
        helper.make_node("Sigmoid", ["logit"], ["p"]),
        helper.make_node("Sub", ["one", "p"], ["q"]),
        helper.make_node("Concat", ["q", "p"], ["probabilities"], axis=1),
    ]
    inits = [numpy_helper.from_array(np.array([RULE_RANK_GAP], np.int64), "column"),
             numpy_helper.from_array(np.array(4.0 * sign, np.float32), "gain"),
             numpy_helper.from_array(np.array(1.0, np.float32), "one")]
    save(helper.make_graph(nodes, "order_by_rule_gap", [rows], [out], initializer=inits), path)


def order_narrow_rows(path):
    """Takes rows of 10 features: trained on other features than the engine computes."""
    rows = helper.make_tensor_value_info("features", TensorProto.FLOAT, ["N", 10])
    out = helper.make_tensor_value_info("probabilities", TensorProto.FLOAT, ["N", 2])
    nodes = [helper.make_node("Slice", ["features", "starts", "ends", "axes"], ["probabilities"])]
    inits = [numpy_helper.from_array(np.array([0], np.int64), "starts"),
             numpy_helper.from_array(np.array([2], np.int64), "ends"),
             numpy_helper.from_array(np.array([1], np.int64), "axes")]
    save(helper.make_graph(nodes, "order_narrow_rows", [rows], [out], initializer=inits), path)


def order_labels_only(path):
    """Gives a class per row and no probabilities."""
    rows = helper.make_tensor_value_info("features", TensorProto.FLOAT, ["N", FEATURES])
    out = helper.make_tensor_value_info("label", TensorProto.INT64, ["N"])
    nodes = [helper.make_node("ArgMax", ["features"], ["label"], axis=1, keepdims=0)]
    save(helper.make_graph(nodes, "order_labels_only", [rows], [out]), path)


MODELS = {
    "order_rules.onnx": lambda path: _by_rule_gap(path, 1.0),
    "order_reversed.onnx": lambda path: _by_rule_gap(path, -1.0),
    "order_narrow_rows.onnx": order_narrow_rows,
    "order_labels_only.onnx": order_labels_only,
}
