"""The default real text models laid out as a user of the Apple backend gives them: each
<name>.onnx (a link to the fetched model) beside a <name>/ directory holding its exports,
written by scripts/export_graph.py as its command line would: the PP-OCRv6 small detector at
two canvases (det_c<H>x<W>/), its recognizer at three bucket widths (rec_b<W>/) and the
80 x 160 line classifier as one graph."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import export_graph  # noqa: E402

EXPORTS = [
    ("ppocrv6_det.onnx", ["--det-canvases", "960x960,640x1280"]),
    ("ppocrv6_rec.onnx", ["--rec-buckets", "320,480,800"]),
    ("ppocrv5_cls.onnx", ["--input-shape", "1,3,80,160"]),
]


def apple_models(path):
    """done.txt is written last, so its presence means every export is there."""
    out_dir = os.path.dirname(path)
    models = os.path.join(os.path.dirname(out_dir), "..", "models")
    os.makedirs(out_dir, exist_ok=True)
    for name, args in EXPORTS:
        model = os.path.join(out_dir, name)
        if not os.path.lexists(model):
            os.symlink(os.path.relpath(os.path.join(models, name), out_dir), model)
        stem = os.path.join(out_dir, name[:-len(".onnx")])
        if export_graph.main([model, stem] + args) != 0:
            raise SystemExit(f"export of {name} failed")
    with open(path, "w") as f:
        f.write(" ".join(name for name, _ in EXPORTS) + "\n")


MODELS = {
    "apple_models/done.txt": apple_models,
}
