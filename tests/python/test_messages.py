"""What the module says when a call cannot be served names what a Python caller has (init
arguments, settings the module reads, its own calls), never a server's settings, endpoints, or
scripts that do not ship; and each message keeps the opening words callers may match on.

Each case runs in a child process of its own (settings such as ORT_EP are read as models load,
and some lines are said once per process) and is judged on what it printed: a refusal's message,
or the log lines on standard error."""
import json
import os
import subprocess
import sys

import pytest

SERVER_WORDS = ["GET /", "server", "/ocr", "endpoint", "scripts/"]

# (case, the child's code, settings, words the output must hold, words it must not hold)
CASES = [
    ("layout refused without a layout model",
     "try: text.run_with_layout(page)\nexcept ValueError as e: print(e)",
     {},
     ["layout is required for this request but the layout model is not loaded: ", "init(layout=...)",
      "See capabilities() for what this Pipeline loaded."],
     SERVER_WORDS + ["DISABLE_LAYOUT", "models/layout"]),
    ("text=False without layout",
     "try: text.run_with_layout(page, layout=False, text=False)\nexcept ValueError as e: print(e)",
     {},
     ["text=False without layout=True returns nothing: add layout=True", "text=True"],
     SERVER_WORDS + ["images=inline", "text=0", "layout=1"]),
    ("tables without a table backend",
     "try: with_layout.run_with_layout(page, tables=True)\nexcept ValueError as e: print(e)",
     {},
     ["tables is required for this request but no table backend is configured: ",
      "TABLE_SLANEXT_ENCODER_ONNX", "NORVA_ROUTING_CONFIG", "load_structure()", "capabilities()"],
     SERVER_WORDS),
    ("formulas without a formula backend",
     "try: with_layout.run_with_layout(page, formulas=True)\nexcept ValueError as e: print(e)",
     {},
     ["formulas is required for this request but no formula backend is configured: ", "FORMULA_ONNX",
      "load_structure()", "capabilities()"],
     SERVER_WORDS),
    ("ORT_EP=cuda on a runtime without CUDA",
     "print(_norvaocr.Pipeline().init(**models))",
     {"ORT_EP": "cuda"},
     ["fp16 requested but the fp16 model is missing, running fp32", "fp16=False",
      "ORT_EP='cuda' requires CUDAExecutionProvider", "set ORT_EP=cpu", "False"],
     SERVER_WORDS + ["make_fp16_models"]),
    ("a table route to a remote backend",
     "print(with_layout.load_structure())",
     {"NORVA_ROUTING_CONFIG": "remote_table.json"},
     ['"unknown table backend: this build has no client for remote backends', '"kind":"openai"', "False"],
     SERVER_WORDS + ['"engine":""']),
    ("the apple backend's onnx mode without CoreML",
     "print(_norvaocr.Pipeline().init(**models, backend='apple', mode='onnx'))",
     {},
     ["CoreML unavailable, so a model load that asks for provider 'coreml' is refused",
      "the apple backend's CoreML path requires CoreMLExecutionProvider", "set NORVA_EP_PROVIDER=cpu", "False"],
     SERVER_WORDS + ["continuing on the default CPU provider", "ORT_EP"]),
    ("the apple backend's onnx mode asked by NORVA_EP_PROVIDER",
     "print(_norvaocr.Pipeline().init(**models, backend='apple', mode='onnx'))",
     {"NORVA_EP_PROVIDER": "coreml"},
     ["NORVA_EP_PROVIDER='coreml' requires CoreMLExecutionProvider", "set NORVA_EP_PROVIDER=cpu", "False"],
     SERVER_WORDS + ["ORT_EP", "apple backend's CoreML path"]),
    ("a routing file that declares a fallback",
     "try: text.load_structure()\nexcept RuntimeError as e: print(e)",
     {"NORVA_ROUTING_CONFIG": "fallback.json"},
     ["ROUTING_FALLBACK_UNIMPLEMENTED: backend 'a' declares fallback 'b'", "route the modality to it in \"routes\""],
     SERVER_WORDS + ["route_table", "route_formula", "override"]),
    ("a routing file that is not JSON",
     "try: text.load_structure()\nexcept RuntimeError as e: print(e)",
     {"NORVA_ROUTING_CONFIG": "not_json.json"},
     ["ROUTING_BAD_KIND: not valid JSON in NORVA_ROUTING_CONFIG '{tmp}/not_json.json': "],
     SERVER_WORDS + ["invalid JSON"]),
    ("a routed formula folder that is not there",
     "print(text.load_structure())",
     {"NORVA_ROUTING_CONFIG": "absent_formula.json"},
     ['"formula model configured but not found', '"tokenizer":"{tmp}/absent/formula/tokenizer.json"', "False"],
     SERVER_WORDS + ['"{tmp}/absent/tokenizer.json"']),
    ("a detector given as rec= and a recognizer as det=",
     "print(_norvaocr.Pipeline().init(det=models['rec'], rec=models['det'], dict=models['dict']))",
     {},
     ['"init failed: the models given as det= and rec= look swapped (det= holds a recognizer, rec= a detector)',
      '"det":"{rec}"', '"rec":"{det}"', "False"],
     SERVER_WORDS),
    ("a detector given as both det= and rec=",
     "print(_norvaocr.Pipeline().init(det=models['det'], rec=models['det'], dict=models['dict']))",
     {},
     ['"init failed: a model the caller named did not load"', '"stage":"rec"', "False"],
     SERVER_WORDS + ["swapped"]),
    ("the run_with_layout docstring",
     "print(_norvaocr.Pipeline.run_with_layout.__doc__)",
     {},
     ["ValueError", "load_structure()"],
     SERVER_WORDS + ["HTTP", "gRPC", "options_core", "validation/"]),
]

PRELUDE = """
import numpy as np, _norvaocr
models = {models!r}
page = np.full((64, 64, 3), 255, np.uint8)
if {needs_text}:
    text = _norvaocr.Pipeline()
    assert text.init(**models)
if {needs_layout}:
    with_layout = _norvaocr.Pipeline()
    assert with_layout.init(**models, layout={layout!r})
"""

ROUTING = ("NORVA_ROUTING_CONFIG", "FORMULA_BACKEND", "FORMULA_ONNX", "FORMULA_TOKENIZER", "TABLE_BACKEND",
           "TABLE_SLANEXT_ENCODER_ONNX", "VLLM_TABLE_BASE_URL", "ORT_EP", "NORVA_EP_PROVIDER", "DISABLE_COREML")


@pytest.mark.parametrize("case, code, settings, holds, lacks", CASES, ids=[c[0] for c in CASES])
def test_messages_name_what_the_module_has(case, code, settings, holds, lacks, tiny_models, test_models_dir,
                                           tmp_path):
    files = {
        "remote_table.json": {"backends": {"vision": {"kind": "openai", "base_url": "http://127.0.0.1:9",
                                                      "model": "m", "prompt": "Table Recognition:"}},
                              "routes": {"table": "vision"}},
        "fallback.json": {"backends": {"a": {"kind": "local", "engine": "slanext", "fallback": "b"},
                                       "b": {"kind": "local", "engine": "slanext"}}},
        "absent_formula.json": {"backends": {"f": {"kind": "local", "engine": "ppformulanet_s",
                                                   "model_path": str(tmp_path / "absent" / "formula")}},
                                "routes": {"formula": "f"}},
    }
    for name, body in files.items():
        (tmp_path / name).write_text(json.dumps(body))
    (tmp_path / "not_json.json").write_text('{"routes": {"table": "default"},}')
    places = {"{tmp}": str(tmp_path), "{det}": tiny_models["det"], "{rec}": tiny_models["rec"]}

    def placed(word):
        for mark, value in places.items():
            word = word.replace(mark, value)
        return word
    holds = [placed(word) for word in holds]
    lacks = [placed(word) for word in lacks]
    env = {k: v for k, v in os.environ.items() if k not in ROUTING}
    env.update({k: str(tmp_path / v) if v.endswith(".json") else v for k, v in settings.items()})
    prelude = PRELUDE.format(models=tiny_models, layout=str(test_models_dir / "layout_sample_page.onnx"),
                             needs_text="text." in code, needs_layout="with_layout." in code)
    out = subprocess.run([sys.executable, "-c", prelude + code], env=env, capture_output=True, text=True,
                         timeout=120)
    said = out.stdout + out.stderr
    assert out.returncode == 0, said
    for word in holds:
        assert word in said, f"{case}: {word!r} missing from\n{said}"
    for word in lacks:
        assert word not in said, f"{case}: {word!r} in\n{said}"
