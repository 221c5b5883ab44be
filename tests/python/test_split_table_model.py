"""scripts/split_table_model.py on the real table model and on models it must refuse."""
import subprocess
import sys

import numpy as np
import onnx
import pytest

from conftest import DEPS, ROOT

TOOL = ROOT / "scripts" / "split_table_model.py"


def split(model, out):
    return subprocess.run([sys.executable, str(TOOL), str(model), str(out)], capture_output=True, text=True,
                          timeout=300)


@pytest.fixture(scope="module")
def table_model():
    path = DEPS / "models" / "slanet-plus.onnx"
    if not path.is_file():
        pytest.fail(f"missing {path}: run scripts/setup.sh")
    return path


def test_split_writes_the_three_files(table_model, tmp_path):
    r = split(table_model, tmp_path)
    assert r.returncode == 0, r.stderr
    encoder = onnx.load(str(tmp_path / "slanet_plus_encoder.onnx"))
    dims = [[d.dim_value for d in v.type.tensor_type.shape.dim] for v in (encoder.graph.input[0], encoder.graph.output[0])]
    assert dims == [[1, 3, 488, 488], [1, 256, 96]]
    assert not any(n.op_type == "Loop" for n in encoder.graph.node)
    weights = np.fromfile(tmp_path / "slanet_plus_decoder.bin", "<f4")
    assert weights.size == 547_386 and np.all(np.isfinite(weights))
    tokens = (tmp_path / "SLANeXt_dict_infer.txt").read_text().split("\n")
    assert tokens[-1] == "" and len(tokens) == 49  # 48 lines, each ended by a newline
    assert tokens[:3] == ["<thead>", "</thead>", "<tbody>"] and tokens[47] == "<td></td>"


def test_models_of_another_shape_are_refused_and_nothing_is_written(table_model, tmp_path):
    cases = {
        "text detector": DEPS / "models" / "ppocrv6_det.onnx",  # no decoder loop
        "garbage": DEPS / "test_models" / "garbage.onnx",
    }
    # The table model with one decoder array cut to a wrong shape.
    model = onnx.load(str(table_model))
    for node in model.graph.node:
        if node.op_type == "Constant" and node.output[0] == "linear_4.b_0":
            node.attribute[0].t.CopyFrom(onnx.numpy_helper.from_array(np.zeros(49, np.float32)))
    cut = tmp_path / "cut.onnx"
    onnx.save(model, str(cut))
    cases["wrong head shape"] = cut
    for what, path in cases.items():
        out = tmp_path / what.replace(" ", "_")
        r = split(path, out)
        assert r.returncode == 1, what
        assert r.stderr.startswith("[split_table_model] ERROR: "), (what, r.stderr)
        assert not out.exists(), what
    assert "linear_4.b_0" in r.stderr and "[49]" in r.stderr
