"""Helpers shared by the synthetic model builders."""
import onnx
from onnx import helper

# The pinned runtime (1.21) accepts IR version 10 at most; opset 17 is well supported.
IR_VERSION = 8
OPSET = [helper.make_opsetid("", 17)]


def save(graph, path):
    model = helper.make_model(graph, opset_imports=OPSET)
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    onnx.save(model, path)
