#!/usr/bin/env python3
"""Trains the reading-order model (models/reading_order.onnx) on the corpus of
bench/reading_order_corpus.py and measures it on the development part.

    .deps/venv/bin/python bench/train_reading_order.py [--data DIR] [--steps dump,train,measure]
        [--max-pages-per-doc N] [--out models/reading_order.onnx]

Steps (each reuses what an earlier run left in .deps/bench_data/reading_order_train):
  dump     runs the layout stage (run_with_layout(img, layout=True, text=False)) on the pages of
           the train and dev parts and saves each page's regions with the page's truth lines as
           its items (boxes grown by PAD pixels, as the detector's stand off the glyphs), in the
           form of the reading-order fixtures; 3 processes. The truth lines stand in for the
           detector's: reading every page would take hours, and the order is learned from where
           the lines lie, not from their text.
  train    turns every page into pair rows with build/bench/reading_order_tool (the engine's own
           feature code), labels a pair by the truth order of its two lines, trains
           gradient-boosted trees (LightGBM, fixed seeds) for each setting of a small grid, picks
           the one with the most next lines right on dev, and exports it to ONNX.
  measure  next lines right and pages wholly right, per kind, on dev: rules against learned.
  fixtures (only when named) writes, for each kind, the smallest page (of dev, else of train)
           that the model reads wholly right and the rules do not, as a test fixture
           (tests/pipeline/unified/data).

The training packages live in the benchmarks' venv (scripts/setup_bench.sh: lightgbm,
onnxmltools); this script calls it for the training step, so run it with the project venv,
where the module is. The test part is never read.
"""
import argparse
import json
import os
import random
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from reading_order_pages import DEPS, corners_to_bounds, score  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
WORK = DEPS / "bench_data" / "reading_order_train"
TOOL = ROOT / "build" / "release" / "bench" / "reading_order_tool"
BENCH_PY = DEPS / "bench-venv" / "bin" / "python"
FEATURES = 46
PAD = 2  # pixels each side
SEED = 20261216
# Pairs whose two items lie further apart in the truth than this are kept one in FAR_KEEP:
# they are easy, and a page of n lines has n^2 / 2 of them.
NEAR = 4
FAR_KEEP = 10
GRID = [  # (leaves, rounds, learning rate, whether the rule-based order's places are features)
    (63, 200, 0.1, True),
    (63, 200, 0.1, False),
]
RULE_COLUMNS = [35, 36, 37, 38]  # the places in the rule-based and the position order

_pipeline = None


CORPUS = None  # the corpus folder, when not where the corpus script puts it


def corpus_pages(part):
    from reading_order_corpus import load_pages
    return list(load_pages(part, CORPUS))


def page_key(page):
    return f"{page['doc']}__{Path(page['png']).stem}"


def dump_one(args):
    page, out = args
    global _pipeline
    import cv2
    import _norvaocr
    if _pipeline is None:
        _pipeline = _norvaocr.Pipeline()
        if not _pipeline.init(**_norvaocr.default_models()):
            raise RuntimeError("models did not load")
    img = cv2.imread(str(page["png"]))
    if img is None:
        return None
    res = _pipeline.run_with_layout(img, layout=True, text=False)
    h, w = img.shape[:2]
    items = []
    for k, ln in enumerate(page["lines"]):
        x0, y0, x1, y1 = ln["box"]
        # The detector's boxes stand a little off the glyphs.
        box = [max(0, round(x0) - PAD), max(0, round(y0) - PAD), min(w, round(x1) + PAD), min(h, round(y1) + PAD)]
        items.append({"text": ln.get("text", ""), "box": box, "line": k})
    # The model must not learn the order the lines are listed in: the engine lists its items
    # in an order of its own, and a pair's row always puts the earlier listed line first.
    random.Random(page_key(page)).shuffle(items)
    doc = {
        "source": f"{page['doc']} {Path(page['png']).stem}",
        "kind": page["kind"],
        "regions": [{"label": r.label, "box": corners_to_bounds(r.box), "score": round(float(r.score), 4)}
                    for r in res.layout],
        "items": items,
        "lines": len(items),
    }
    Path(out).write_text(json.dumps(doc, ensure_ascii=False) + "\n")
    return out


def dump(parts, max_per_doc):
    jobs = []
    for part in parts:
        (WORK / part).mkdir(parents=True, exist_ok=True)
        per_doc = {}
        for page in corpus_pages(part):
            if per_doc.get(page["doc"], 0) >= max_per_doc:
                continue
            per_doc[page["doc"]] = per_doc.get(page["doc"], 0) + 1
            out = WORK / part / f"{page_key(page)}.json"
            if not out.exists():
                jobs.append((page, str(out)))
    print(f"dump: {len(jobs)} pages to run", flush=True)
    os.environ.setdefault("ORT_NUM_THREADS", "1")  # three processes on a shared machine
    with ProcessPoolExecutor(3) as pool:
        for k, _ in enumerate(pool.map(dump_one, jobs, chunksize=4)):
            if k % 50 == 0:
                print(f"  {k}/{len(jobs)}", flush=True)


def dumps(part):
    return sorted((WORK / part).glob("*.json"))


def truth_keys(doc):
    """Per item, its place in the truth (its line, then its left edge), or None."""
    return [None if it["line"] is None else (it["line"], it["box"][0]) for it in doc["items"]]


def make_rows(part):
    """Pair rows of every page of the part: (features file per page, rules per page)."""
    import numpy as np
    files = dumps(part)
    lst = WORK / f"{part}.features.list"
    lst.write_text("".join(f"{f} {f.with_suffix('.f32')}\n" for f in files))
    out = subprocess.run([str(TOOL), "features", str(lst)], check=True, capture_output=True, text=True).stdout
    rules = [json.loads(line)["rules"] for line in out.splitlines()]
    xs, ys, groups = [], [], []
    rng = np.random.default_rng(SEED)
    for g, f in enumerate(files):
        doc = json.loads(f.read_text())
        n = len(doc["items"])
        if n < 3:
            continue
        rows = np.fromfile(f.with_suffix(".f32"), dtype=np.float32).reshape(-1, FEATURES)
        keys = truth_keys(doc)
        order = sorted((j for j in range(n) if keys[j] is not None), key=lambda j: keys[j])
        rank = {j: r for r, j in enumerate(order)}
        i_idx, j_idx = np.triu_indices(n, 1)
        ri = np.array([rank.get(i, -1) for i in range(n)])
        a, b = ri[i_idx], ri[j_idx]
        usable = (a >= 0) & (b >= 0)
        near = np.abs(a - b) <= NEAR
        keep = usable & (near | (rng.integers(0, FAR_KEEP, size=a.shape) == 0))
        xs.append(rows[keep])
        ys.append((a[keep] < b[keep]).astype(np.int32))
        groups.append(np.full(int(keep.sum()), g))
    return np.concatenate(xs), np.concatenate(ys)


def train_models(out_path):
    """Runs in the benchmarks' venv: trains the grid, writes one ONNX file per setting."""
    import numpy as np
    X, y = make_rows("train")
    print(f"train: {len(y)} pairs, {y.mean():.3f} in order", flush=True)
    code = f"""
import sys, numpy as np, lightgbm as lgb, onnxmltools
from onnxmltools.convert.common.data_types import FloatTensorType
X = np.load(sys.argv[1]); y = np.load(sys.argv[2])
for k, (leaves, rounds, lr, with_rules) in enumerate({GRID!r}):
    if k != int(sys.argv[4]):
        continue
    Xk = X.copy()
    if not with_rules:
        Xk[:, {RULE_COLUMNS!r}] = 0  # constant: no tree splits on them
    params = dict(objective="binary", num_leaves=leaves, learning_rate=lr, min_data_in_leaf=40, max_bin=63,
                  feature_fraction=0.9, bagging_fraction=0.8, bagging_freq=1, seed={SEED},
                  deterministic=True, num_threads=1, verbose=-1)
    booster = lgb.train(params, lgb.Dataset(Xk, y), rounds)
    onx = onnxmltools.convert_lightgbm(booster, initial_types=[("features", FloatTensorType([None, {FEATURES}]))],
                                       zipmap=False, target_opset=15)
    for o in onx.graph.output:  # the label output is one per row, as the probabilities are
        if o.name == "label":
            o.type.tensor_type.shape.dim[0].dim_param = "N"
    open(sys.argv[3] + f".{{k}}", "wb").write(onx.SerializeToString())
    print("trained", k, leaves, rounds, lr, with_rules, flush=True)
"""
    np.save(WORK / "X.npy", X)
    np.save(WORK / "y.npy", y)
    # One process a setting, one thread each: on a busy machine a thread pool mostly waits.
    jobs = [subprocess.Popen([str(BENCH_PY), "-c", code, str(WORK / "X.npy"), str(WORK / "y.npy"), str(out_path), str(k)])
            for k in range(len(GRID))]
    if any(job.wait() != 0 for job in jobs):
        sys.exit("training failed")


def orders(model, part):
    lst = WORK / f"{part}.order.list"
    files = dumps(part)
    lst.write_text("".join(f"{f}\n" for f in files))
    out = subprocess.run([str(TOOL), "order", str(model), str(lst)], check=True, capture_output=True, text=True).stdout
    return files, [json.loads(line) for line in out.splitlines()]


def measure(model, part, show=True):
    files, results = orders(model, part)
    table = {}
    us = []
    for f, r in zip(files, results):
        doc = json.loads(f.read_text())
        line_of_item = [it["line"] for it in doc["items"]]
        truth = list(range(doc["lines"]))
        us.append(r["us"])
        for system in ("rules", "learned"):
            _, nxt, pairs, _, _ = score(r[system], line_of_item, truth)
            for kind in (doc["kind"], "all"):
                t = table.setdefault((system, kind), [0, 0, 0, 0])
                t[0] += nxt
                t[1] += pairs
                t[2] += nxt == pairs
                t[3] += 1
    if show:
        kinds = sorted({k for _, k in table if k != "all"}) + ["all"]
        print(f"{part}: {len(files)} pages; next line right (pages wholly right)")
        print(f"{'kind':12s} {'rules':>20s} {'learned':>20s}")
        for kind in kinds:
            cells = []
            for system in ("rules", "learned"):
                nxt, pairs, whole, pages = table[(system, kind)]
                cells.append(f"{100 * nxt / max(pairs, 1):6.2f}% ({whole:3d}/{pages:3d})")
            print(f"{kind:12s} {cells[0]:>20s} {cells[1]:>20s}")
        us.sort()
        print(f"order step (learned, the rules' order included): median {us[len(us) // 2] / 1000:.2f} ms, "
              f"max {us[-1] / 1000:.2f} ms per page")
    nxt, pairs, _, _ = table[("learned", "all")]
    return nxt / max(pairs, 1)


def fixtures(model, parts, out_dir, max_lines=150):
    """For each kind, the first page (the dev part first, fewest lines first) that the model
    reads wholly right and the rules do not, written as a test fixture: regions and lines (with
    their truth place)."""
    chosen = {}
    candidates = []
    pairs_of_part = [(f, r, rank) for rank, part in enumerate(parts) for f, r in zip(*orders(model, part))]
    for f, r, rank in pairs_of_part:
        doc = json.loads(f.read_text())
        line_of_item = [it["line"] for it in doc["items"]]
        truth = list(range(doc["lines"]))
        _, nxt_l, pairs, _, _ = score(r["learned"], line_of_item, truth)
        _, nxt_r, _, _, _ = score(r["rules"], line_of_item, truth)
        first = next(it for it in doc["items"] if it["line"] == 0)
        bottom = max(it["box"][3] for it in doc["items"])
        # A page whose PDF sets its foot first pins no order a reader would follow.
        if 2 * first["box"][1] > bottom:
            continue
        if 3 <= doc["lines"] <= max_lines and nxt_l == pairs and nxt_r < pairs:
            candidates.append((rank, doc["lines"], f.name, doc))
    for _, _, name, doc in sorted(candidates, key=lambda c: c[:3]):
        chosen.setdefault(doc["kind"], (name, doc))
    for kind, (name, doc) in sorted(chosen.items()):
        path = Path(out_dir) / f"learned_order_{kind.replace(' ', '_')}.json"
        items = [{"text": it["text"], "box": it["box"], "line": it["line"]} for it in doc["items"]]
        path.write_text(json.dumps({"source": doc["source"], "kind": kind, "regions": doc["regions"],
                                    "items": items}, ensure_ascii=False, indent=0) + "\n")
        print(f"{kind}: {name} -> {path}")


def main():
    global CORPUS, WORK
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", help="the corpus folder (default: where bench/reading_order_corpus.py writes it)")
    ap.add_argument("--work", help="where the dumps and the candidate models go (default " + str(WORK) + ")")
    ap.add_argument("--steps", default="dump,train,measure")
    ap.add_argument("--max-pages-per-doc", type=int, default=40)
    ap.add_argument("--out", default=str(ROOT / "models" / "reading_order.onnx"))
    args = ap.parse_args()
    steps = args.steps.split(",")
    CORPUS = args.data
    WORK = Path(args.work) if args.work else WORK
    if not TOOL.is_file():
        sys.exit(f"no {TOOL}: build first (scripts/build.sh --bench)")
    WORK.mkdir(parents=True, exist_ok=True)
    if "dump" in steps:
        dump(["train", "dev"], args.max_pages_per_doc)
    if "train" in steps:
        candidates = WORK / "candidate.onnx"
        train_models(candidates)
        best, best_score = None, -1.0
        for k in range(len(GRID)):
            model = Path(f"{candidates}.{k}")
            s = measure(model, "dev", show=False)
            print(f"grid {GRID[k]}: dev next line right {100 * s:.2f}%", flush=True)
            if s > best_score:
                best, best_score = model, s
        Path(args.out).write_bytes(best.read_bytes())
        print(f"kept {best.name} -> {args.out} ({Path(args.out).stat().st_size} bytes)")
    if "measure" in steps:
        measure(Path(args.out), "dev")
    if "fixtures" in steps:
        fixtures(Path(args.out), ["dev", "train"], ROOT / "tests" / "pipeline" / "unified" / "data")


if __name__ == "__main__":
    main()
