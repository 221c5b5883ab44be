"""Tables on the table corpus (bench/table_corpus.py): norvaocr's run_with_layout(tables=True)
beside the peers' pipeline at its best, in one run, on one part of the corpus.

    .deps/venv/bin/python bench/table_corpus_bench.py [--part dev|test] [--threads N] [--json FILE]
        [--setting LABEL:KEY=VALUE,...]... [--no-peers] [--data DIR]

--part dev (the default) is for development; --part test is measured once, at the end.

Engines, each in a child process pinned to the same --threads cores (default 4), every ONNX
Runtime session of it limited to as many threads:
- norva: the module of .deps/venv with the v6 models, .deps/models/layout.onnx and the table
  model; run_with_layout(tables=True) with default settings, then once more per table-path
  setting (find_tables=False, and each --setting: keyword arguments of run_with_layout);
- peers (.deps/bench-venv, scripts/setup_bench.sh): rapid-layout's table regions, RapidOCR
  lines (the same v6 files), and on each region, as their users combine them:
    peers-slanet  RapidTable with slanet-plus;
    peers-cls     table-cls chooses: ruled -> wired-table-rec (cycle_center_net v2), unruled
                  -> lineless-table-rec (LORE);
    peers-best    table-cls chooses: ruled -> wired-table-rec, unruled -> RapidTable slanet-plus.
  The table models' re-reading of empty cells uses the same v6 recognizer.

Figures per engine: tables found (a table whose box covers at least half of the truth's box),
cells right (non-empty truth cells read right at their row and column, after case folding and
dropping blanks, underscores and dash and quote differences; rows lined up at the best offset in
-3..3), tables right row for row (exactly the truth's rows, every first cell right), table-free
pages with a false table and the count of false tables, pages a second over all pages of the part
(the first page's warm-up run left out) and the child's peak resident memory. Per table kind and
per kind of table-free page as well.
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import time
from collections import defaultdict
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from table_cells import html_rows  # noqa: E402
from table_corpus import build, default_out  # noqa: E402
from table_pages import norm, overlap  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
DEPS = Path(os.environ.get("NORVA_DEPS_DIR", ROOT / ".deps"))
MODELS = DEPS / "models"
V6 = ("ppocrv6_det.onnx", "ppocrv6_rec.onnx", "ppocrv6_dict.txt")
PEERS = ("peers-slanet", "peers-cls", "peers-best")


# ---------------------------------------------------------------- children

def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def box_of(quad):
    xs = [p[0] for p in quad]
    ys = [p[1] for p in quad]
    return [float(min(xs)), float(min(ys)), float(max(xs)), float(max(ys))]


def timed(pages, read):
    """read(image) -> tables for each page; the first page is read once more before timing."""
    import cv2

    images = {p: cv2.imread(p) for p in pages}
    read(images[pages[0]])
    out, total = {}, 0.0
    for page in pages:
        t0 = time.perf_counter()
        tables = read(images[page])
        total += time.perf_counter() - t0
        out[page] = tables
    return {"pages": out, "seconds": total, "peak_mb": peak_mb()}


def run_norva(pages, settings):
    import _norvaocr

    os.environ.setdefault("TABLE_SLANEXT_ENCODER_ONNX", str(MODELS / "table" / "slanet_plus_encoder.onnx"))
    p = _norvaocr.Pipeline()
    det, rec, dictionary = (str(MODELS / f) for f in V6)
    if not p.init(det, rec, dictionary, layout=str(MODELS / "layout.onnx")) or not p.load_structure():
        raise SystemExit("norva: init or load_structure failed")

    def read(img):
        result = p.run_with_layout(img, tables=True, **settings)
        tables = []
        for t in result.tables:
            region = result.layout[t.layout_id] if 0 <= t.layout_id < len(result.layout) else None
            tables.append({"rows": html_rows(t.content), "box": box_of(region.box if region is not None else t.box)})
        return tables

    return timed(pages, read)


def limit_ort_threads(threads):
    """Every InferenceSession the peers' packages make runs on `threads` intra-op threads."""
    import onnxruntime as ort

    original = ort.InferenceSession.__init__

    def init(self, path, sess_options=None, *args, **kwargs):
        sess_options = sess_options or ort.SessionOptions()
        sess_options.intra_op_num_threads = threads
        sess_options.inter_op_num_threads = 1
        original(self, path, sess_options, *args, **kwargs)

    ort.InferenceSession.__init__ = init


class V6Rec:
    """The table packages' re-reading of an empty cell, through the same v6 recognizer."""

    def __init__(self, ocr):
        self.ocr = ocr

    def __call__(self, img, use_det=False, use_cls=True, use_rec=True):
        r = self.ocr(img, use_det=False, use_cls=False, use_rec=True)
        txts = list(r.txts or [])
        scores = list(r.scores or [])
        return ([[t, s] for t, s in zip(txts, scores)] or [["", 1.0]]), 0.0


def run_peers(pages, variant, threads):
    limit_ort_threads(threads)
    from rapid_layout import RapidLayout
    from rapid_table import RapidTable
    from rapidocr import RapidOCR

    det, rec, dictionary = (str(MODELS / f) for f in V6)
    layout = RapidLayout()
    ocr = RapidOCR(params={"Global.use_cls": False, "Global.log_level": "error", "Det.model_path": det,
                           "Rec.model_path": rec, "Rec.rec_keys_path": dictionary})
    slanet = RapidTable(model_path=str(MODELS / "slanet-plus.onnx"), model_type="slanet-plus") \
        if variant in ("peers-slanet", "peers-best") else None
    if variant != "peers-slanet":
        from lineless_table_rec import LinelessTableRecognition
        from table_cls import TableCls
        from wired_table_rec import WiredTableRecognition

        classify = TableCls()
        wired = WiredTableRecognition()
        wired.ocr = V6Rec(ocr)
        lineless = None
        if variant == "peers-cls":
            lineless = LinelessTableRecognition()
            lineless.ocr = V6Rec(ocr)

    def recognise(crop, lines):
        if variant == "peers-slanet":
            return slanet(crop, lines)[0]
        kind, _ = classify(crop)
        if kind == "wired":
            return wired(crop, ocr_result=lines)[0]
        if lineless is not None:
            return lineless(crop, ocr_result=lines)[0]
        return slanet(crop, lines)[0]

    def read(img):
        found = layout(img)
        got = ocr(img, use_det=True, use_cls=False, use_rec=True)  # the call's switches persist in RapidOCR
        page_lines = [] if got.boxes is None else list(zip(got.boxes, got.txts, got.scores))
        tables = []
        for box, name in zip(found.boxes or [], found.class_names or []):
            if name != "table":
                continue
            x0, y0, x1, y1 = (int(round(v)) for v in box)
            x0, y0 = max(x0, 0), max(y0, 0)
            lines = []
            for quad, text, conf in page_lines:
                cx, cy = quad[:, 0].mean(), quad[:, 1].mean()
                if x0 <= cx <= x1 and y0 <= cy <= y1:
                    lines.append([(quad - [x0, y0]).tolist(), text, float(conf)])
            html = recognise(img[y0:y1, x0:x1], lines) if lines else ""
            tables.append({"rows": html_rows(html or ""), "box": [x0, y0, x1, y1]})
        return tables

    return timed(pages, read)


def child(label, pages, python, threads, settings=None, cores=None):
    cores = cores or sorted(os.sched_getaffinity(0))[:threads]
    env = dict(os.environ, ORT_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    cmd = ["taskset", "-c", ",".join(map(str, cores)), str(python), __file__, "--child", label,
           "--threads", str(threads), "--settings-json", json.dumps(settings or {})]
    done = subprocess.run(cmd, input="\n".join(pages), capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise SystemExit(f"{label} failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.splitlines()[-1])


# ---------------------------------------------------------------- scoring

def score(truth, rows):
    """Non-empty truth cells right at the best row offset; right row for row at offset 0."""
    best = 0
    for offset in range(-3, 4):
        right = 0
        for i, want in enumerate(truth):
            j = i + offset
            if 0 <= j < len(rows):
                right += sum(1 for c, w in enumerate(want) if norm(w) and c < len(rows[j]) and
                             norm(rows[j][c]) == norm(w))
        best = max(best, right)
    exact = len(rows) == len(truth) and all(r and norm(r[0]) == norm(t[0]) for r, t in zip(rows, truth))
    return best, exact


def evaluate(tables, free, result):
    pages = result["pages"]
    per_table = []
    for t in tables:
        got = pages.get(t["path"], [])
        covering = [g for g in got if overlap(t["box"], g["box"]) >= 0.5]
        cells, exact = 0, False
        for g in covering:
            c, e = score(t["rows"], g["rows"])
            cells, exact = max(cells, c), exact or e
        per_table.append({"found": bool(covering), "cells": cells, "exact": exact})
    per_free = [len(pages.get(f["path"], [])) for f in free]
    return per_table, per_free


def parse_setting(text):
    """"LABEL:key=value,..." -> (LABEL, {key: value}); a value is JSON where it parses (numbers,
    true/false, lists), else a plain string (a path, a model's name)."""
    label, _, body = text.partition(":")
    settings = {}
    for pair in filter(None, body.split(",")):
        key, _, value = pair.partition("=")
        value = value.strip()
        try:
            settings[key.strip()] = json.loads(value.lower() if value.lower() in ("true", "false") else value)
        except ValueError:
            settings[key.strip()] = value
    return label, settings


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--part", choices=("dev", "test"), default="dev")
    ap.add_argument("--data", type=Path, default=default_out(), help="the corpus's pages and truth.json")
    ap.add_argument("--threads", type=int, default=4, help="cores (and ONNX Runtime threads) of each engine")
    ap.add_argument("--cores", help="pin the engines to these cores (comma-separated; default the first --threads)")
    ap.add_argument("--setting", action="append", default=[], metavar="LABEL:KEY=VALUE,...",
                    help="another run of the engine with these run_with_layout keywords")
    ap.add_argument("--no-peers", action="store_true")
    ap.add_argument("--peers", nargs="*", default=list(PEERS), choices=PEERS)
    ap.add_argument("--peer-python", default=str(DEPS / "bench-venv/bin/python"))
    ap.add_argument("--sample", type=int, metavar="N",
                    help="only N of the part's pages, evenly spread (a quick look; report whole parts)")
    ap.add_argument("--only", nargs="+", metavar="LABEL", help="run only these engines (labels as printed)")
    ap.add_argument("--json", help="write every engine's tables and per-table figures here")
    ap.add_argument("--rescore", nargs="+", metavar="JSON",
                    help="score the engines' tables saved by earlier --json runs (merged) instead of running them")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--settings-json", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        pages = [p for p in sys.stdin.read().splitlines() if p]
        if args.child.startswith("peers"):
            out = run_peers(pages, args.child, args.threads)
        else:
            out = run_norva(pages, json.loads(args.settings_json))
        print(json.dumps(out))
        return

    if not (args.data / "truth.json").exists():
        build(args.data)
    corpus = json.loads((args.data / "truth.json").read_text())
    docs = {k for k, d in corpus["docs"].items() if d["part"] == args.part}
    tables = [dict(t, path=str(args.data / t["png"])) for t in corpus["tables"] if t["doc"] in docs]
    free = [dict(f, path=str(args.data / f["png"])) for f in corpus["free_pages"] if f["doc"] in docs]
    pages = sorted({t["path"] for t in tables} | {f["path"] for f in free})
    if args.sample and args.sample < len(pages):
        pages = [pages[round(k * (len(pages) - 1) / max(1, args.sample - 1))] for k in range(args.sample)]
        tables = [t for t in tables if t["path"] in pages]
        free = [f for f in free if f["path"] in pages]
    missing = [p for p in pages if not Path(p).exists()]
    if missing:
        build(args.data)
    ncells = sum(1 for t in tables for r in t["rows"] for c in r if norm(c))
    print(f"part {args.part}: {len(docs)} documents, {len(tables)} tables ({ncells} non-empty cells), "
          f"{len(free)} table-free pages, {len(pages)} pages; {args.threads} threads each", flush=True)

    cores = [int(c) for c in args.cores.split(",")] if args.cores else None
    runs = {"norva": {}, "norva find_tables=False": {"find_tables": False}}
    runs.update(parse_setting(s) for s in args.setting)
    if args.only:
        runs = {k: v for k, v in runs.items() if k in args.only}
        args.peers = [p for p in args.peers if p in args.only]
    engines = {}
    if args.rescore:
        for f in args.rescore:
            engines.update(json.loads(Path(f).read_text())["engines"])
        runs, args.no_peers = {}, True
    for label, settings in runs.items():
        print(f"{label}: run_with_layout(tables=True{''.join(f', {k}={v!r}' for k, v in settings.items())})",
              flush=True)
        engines[label] = child(label, pages, DEPS / "venv/bin/python", args.threads, settings, cores)
    if not args.no_peers:
        if Path(args.peer_python).exists():
            for label in args.peers:
                engines[label] = child(label, pages, args.peer_python, args.threads, cores=cores)
        else:
            print(f"(no {args.peer_python}: run scripts/setup_bench.sh for the peers)")

    figures = {}
    for label, result in engines.items():
        per_table, per_free = evaluate(tables, free, result)
        figures[label] = (per_table, per_free)
        print(f"{label:24}: tables found {sum(t['found'] for t in per_table)} of {len(tables)}; cells right "
              f"{sum(t['cells'] for t in per_table)} of {ncells}; tables right row for row "
              f"{sum(t['exact'] for t in per_table)} of {len(tables)}; false tables on "
              f"{sum(1 for n in per_free if n)} of {len(free)} table-free pages ({sum(per_free)} tables); "
              f"{len(pages) / max(result['seconds'], 1e-9):.2f} pages/s; peak {result['peak_mb']:.0f} MB", flush=True)
    kinds = sorted({k for t in tables for k in t["kinds"]})
    print("\nper table kind: found / cells right / row for row")
    for kind in kinds:
        idx = [i for i, t in enumerate(tables) if kind in t["kinds"]]
        n = sum(1 for i in idx for r in tables[i]["rows"] for c in r if norm(c))
        line = f"  {kind:18} ({len(idx):3} tables, {n:4} cells):"
        for label, (per_table, _) in figures.items():
            line += (f"  {label} {sum(per_table[i]['found'] for i in idx)}/"
                     f"{sum(per_table[i]['cells'] for i in idx)}/{sum(per_table[i]['exact'] for i in idx)}")
        print(line)
    print("per kind of table-free page: pages with a false table")
    for kind in sorted({f["kind"] for f in free}):
        idx = [i for i, f in enumerate(free) if f["kind"] == kind]
        line = f"  {kind:24} ({len(idx):3} pages):"
        for label, (_, per_free) in figures.items():
            line += f"  {label} {sum(1 for i in idx if per_free[i])}"
        print(line)
    if args.json:
        Path(args.json).write_text(json.dumps({
            "part": args.part, "engines": engines,
            "tables": [{"doc": t["doc"], "page": t["page"], "kinds": t["kinds"],
                        **{label: figures[label][0][i] for label in figures}} for i, t in enumerate(tables)],
            "free_pages": [{"doc": f["doc"], "page": f["page"], "kind": f["kind"],
                            **{label: figures[label][1][i] for label in figures}} for i, f in enumerate(free)],
        }, indent=1, ensure_ascii=False))


if __name__ == "__main__":
    main()
