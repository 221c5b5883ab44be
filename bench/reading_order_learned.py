#!/usr/bin/env python3
"""Reading order on the corpus of bench/reading_order_corpus.py, per kind of page, three systems in one run.

    .deps/venv/bin/python bench/reading_order_learned.py [--part dev|train|test] [--limit N] [--per-doc N]
        [--engine-option KEY=VALUE[,KEY=VALUE]]... [--init-option KEY=VALUE]... [--no-tesseract]
        [--timing-pages N] [--engines N] [--show N] [--json FILE]

Systems, on the same pages:
  engine:     run_with_layout(img, layout=True, reading_order=True), items in reading_order; each
              --engine-option adds the engine once more with those keyword arguments (an order
              setting, e.g. --engine-option order=rules), printed as its own system;
  rows:       run(img), items in the order run() gives them;
  tesseract:  Debian's tesseract-ocr 5 (--psm 3), lines in the order of its TSV output.
Matching and scoring are those of bench/reading_order_kinds.py: each system's lines go to the
truth line holding most of their box; only the truth lines every system found are scored; "next"
is the share of consecutive scored truth lines where the system's next line is the truth's next,
and a page is wholly right when all its pairs are. Figures per kind of page (one column, two
columns, three columns, slides, indexes, others) and overall.

Also printed: the order step's share of a page's time -- from the engine's stage timings when it
reports an order stage (PROFILE_STAGES=1), and from timing --timing-pages pages (spread over the
part) with and without reading_order, interleaved -- and the process's peak memory.

Pages go through --engines processes (default 2, at most 3), each with its own pipeline, while
Tesseract runs on --workers more (default 3). The default part is dev. The test part is measured once, at the end of the work, never to tune on.
"""
import argparse
import json
import os
import resource
import sys
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from reading_order_corpus import KINDS, load_pages  # noqa: E402
from reading_order_kinds import Line, tesseract_lines, wrong_pairs  # noqa: E402
from reading_order_pages import MODELS, corners_to_bounds, match_items, score  # noqa: E402


def parse_options(text):
    """"a=1,b=rules" -> {"a": 1, "b": "rules"} (numbers and true/false are converted)."""
    out = {}
    for pair in filter(None, text.split(",")):
        key, sep, value = pair.partition("=")
        if not sep or not key:
            raise argparse.ArgumentTypeError(f"expected KEY=VALUE, not {pair!r}")
        low = value.lower()
        if low in ("true", "false"):
            out[key] = low == "true"
        else:
            try:
                out[key] = int(value)
            except ValueError:
                try:
                    out[key] = float(value)
                except ValueError:
                    out[key] = value
    return out


def tally(totals, key, nxt, pairs):
    t = totals.setdefault(key, [0, 0, 0, 0])
    t[0] += nxt
    t[1] += pairs
    t[2] += pairs > 0 and nxt == pairs
    t[3] += pairs > 0  # a page with fewer than two lines found by all is not scored


def order_stage_ns(dump):
    """Total ns of the stages whose name speaks of order, and of all top-level stages, or None."""
    try:
        stages = json.loads(dump)
    except (TypeError, ValueError):
        return None
    if isinstance(stages, dict) and "stages" in stages:
        stages = stages["stages"]
    if isinstance(stages, dict):
        stages = [dict(v, name=k) if isinstance(v, dict) else {"name": k, "total_ns": v} for k, v in stages.items()]
    found = [s for s in stages if isinstance(s, dict) and "order" in str(s.get("name", ""))]
    if not found:
        return None
    return sum(float(s.get("total_ns", 0)) for s in found)


_ENGINE = None


def start_engine(init):
    global _ENGINE
    # Engines run side by side with Tesseract: threads that spin while waiting only steal each other's cores.
    os.environ.setdefault("ORT_SPIN", "0")
    import _norvaocr
    _ENGINE = _norvaocr.Pipeline()
    if not _ENGINE.init(**init):
        raise RuntimeError("models did not load")
    if os.environ.get("PROFILE_STAGES") == "1":
        _norvaocr.profile_dump()


def engine_orders(job):
    """One page through the engine (each variant) and run(): boxes and orders, and timings."""
    import cv2
    import _norvaocr
    png, variants, timed = job
    img = cv2.imread(png)
    if img is None:
        raise RuntimeError(f"cannot read {png}")
    out = {"orders": {}, "t_on": 0.0, "t_off": 0.0, "engine_s": 0.0, "order_ns": None}
    for label, opts in variants:
        t0 = time.perf_counter()
        res = _ENGINE.run_with_layout(img, layout=True, reading_order=True, **opts)
        spent = time.perf_counter() - t0
        out["engine_s"] += spent
        if label == "engine" and timed:
            out["t_on"] += spent
        out["orders"][label] = ([corners_to_bounds(it.box) for it in res.items], list(res.reading_order))
    if timed:
        t0 = time.perf_counter()
        _ENGINE.run_with_layout(img, layout=True, reading_order=False)
        out["t_off"] = time.perf_counter() - t0
        out["engine_s"] += out["t_off"]
    if os.environ.get("PROFILE_STAGES") == "1":
        out["order_ns"] = order_stage_ns(_norvaocr.profile_dump())
    items = _ENGINE.run(img)
    out["orders"]["rows"] = ([corners_to_bounds(it.box) for it in items], list(range(len(items))))
    out["peak_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--part", choices=("train", "dev", "test"), default="dev")
    ap.add_argument("--data", help="corpus folder (default as bench/reading_order_corpus.py)")
    ap.add_argument("--limit", type=int, default=0, help="only the first N pages (a quick look)")
    ap.add_argument("--per-doc", type=int, default=0,
                    help="at most N pages of each kind of each document, spread over it (a shorter run)")
    ap.add_argument("--engine-option", action="append", type=parse_options, default=[],
                    help="run the engine again with these run_with_layout keyword arguments")
    ap.add_argument("--init-option", action="append", type=parse_options, default=[],
                    help="extra Pipeline.init keyword arguments (e.g. an order model's path)")
    ap.add_argument("--no-tesseract", action="store_true")
    ap.add_argument("--timing-pages", type=int, default=40,
                    help="time the order step on this many pages, spread over the part (0: not at all)")
    ap.add_argument("--workers", type=int, default=3, help="Tesseract processes (at most 3)")
    ap.add_argument("--engines", type=int, default=2, help="engine processes, each with its own pipeline (at most 3)")
    ap.add_argument("--show", type=int, default=0, help="print the first N pairs each system gets wrong")
    ap.add_argument("--json")
    args = ap.parse_args()

    pages = load_pages(args.part, args.data)
    if args.per_doc:
        groups = {}
        for pg in pages:
            groups.setdefault((pg["doc"], pg["kind"]), []).append(pg)
        picked = set()
        for group in groups.values():
            n = min(args.per_doc, len(group))
            picked.update(id(group[round(i * (len(group) - 1) / max(n - 1, 1))]) for i in range(n))
        pages = [pg for pg in pages if id(pg) in picked]
    if args.limit:
        pages = pages[:args.limit]
    if not pages:
        sys.exit(f"no {args.part} pages: build the corpus first (bench/reading_order_corpus.py)")
    if args.part == "test":
        print("measuring the test part: once, at the end; do not tune on what it shows", file=sys.stderr)

    init = {"det": str(MODELS / "ppocrv6_det.onnx"), "rec": str(MODELS / "ppocrv6_rec.onnx"),
            "dict": str(MODELS / "ppocrv6_dict.txt"), "layout": str(MODELS / "layout.onnx")}
    for extra in args.init_option:
        init.update(extra)
    variants = [("engine", {})] + [("engine[" + ",".join(f"{k}={v}" for k, v in o.items()) + "]", o)
                                   for o in args.engine_option]
    systems = [name for name, _ in variants] + ["rows"] + ([] if args.no_tesseract else ["tesseract"])
    workers = max(1, min(args.workers, 3))
    tess_pool = ThreadPoolExecutor(max_workers=workers)
    tess = {} if args.no_tesseract else {str(pg["png"]): tess_pool.submit(tesseract_lines, pg["png"])
                                         for pg in pages}
    step = max(1, len(pages) // args.timing_pages) if args.timing_pages > 0 else 0
    timed = set(range(0, len(pages), step)[:args.timing_pages]) if step else set()
    jobs = [(str(pg["png"]), variants, n in timed) for n, pg in enumerate(pages)]
    engine_pool = ProcessPoolExecutor(max_workers=max(1, min(args.engines, 3)), initializer=start_engine,
                                      initargs=(init,))

    t_on = t_off = engine_s = 0.0
    order_ns, peak = None, 0.0
    totals, rows = {}, []
    width = max(len(f"{pg['doc']}:{pg['source']['page']}") for pg in pages)
    print(f"{'page':{width}s} {'kind':13s} {'lines':>5s} " + " ".join(f"{s[:14]:>14s}" for s in systems))
    for pg, done in zip(pages, engine_pool.map(engine_orders, jobs)):
        name = f"{pg['doc']}:{pg['source']['page']}"
        lines = [(*ln["box"], ln["text"]) for ln in pg["lines"]]
        orders = {label: ([Line(b) for b in boxes], order) for label, (boxes, order) in done["orders"].items()}
        t_on += done["t_on"]
        t_off += done["t_off"]
        engine_s += done["engine_s"]
        peak = max(peak, done["peak_mib"])
        if done["order_ns"] is not None:
            order_ns = (order_ns or 0.0) + done["order_ns"]
        if tess:
            t = tess[str(pg["png"])].result()
            orders["tesseract"] = (t, list(range(len(t))))
        matched = {s: match_items(orders[s][0], lines) for s in systems}
        common = set(range(len(lines)))
        for s in systems:
            common &= {k for k in matched[s] if k is not None}
        truth = [k for k in range(len(lines)) if k in common]
        cells, record = [], {"page": name, "kind": pg["kind"], "lines": len(lines)}
        for s in systems:
            _, nxt, pairs, _, _ = score(orders[s][1], matched[s], truth)
            for key in ((pg["kind"], s), ("overall", s)):
                tally(totals, key, nxt, pairs)
            cells.append(f"{nxt:4d}/{pairs:<4d}{'*' if pairs and nxt == pairs else ' ':>4s}")
            record[s] = {"next": nxt, "pairs": pairs}
        print(f"{name:{width}s} {pg['kind']:13s} {len(lines):5d} " + " ".join(f"{c:>14s}" for c in cells))
        if args.show:
            for s in systems:
                for a, b in wrong_pairs(orders[s][1], matched[s], truth)[:args.show]:
                    print(f"      {s[:14]:14s} after {lines[a][4][:38]!r} not {lines[b][4][:38]!r}")
        rows.append(record)
    tess_pool.shutdown()
    engine_pool.shutdown()

    print(f"\n{args.part} part, {len(pages)} pages: next line right, and pages wholly right")
    print(f"  {'kind':13s} " + "  ".join(f"{s[:24]:>24s}" for s in systems))
    for kind in (*KINDS, "overall"):
        if (kind, systems[0]) not in totals:
            continue
        cells = []
        for s in systems:
            nxt, pairs, right, scored = totals[(kind, s)]
            cells.append(f"{100 * nxt / max(pairs, 1):5.1f}% {right:4d}/{scored:<4d}")
        print(f"  {kind:13s} " + "  ".join(f"{c:>24s}" for c in cells))
    if order_ns is not None and engine_s > 0:
        print(f"order step (engine's stage timings): {100 * order_ns / 1e9 / engine_s:.2f}% of the engine's"
              f" time over all its runs")
    if t_on > 0:
        print(f"order step (with minus without reading_order, {len(timed)} pages): "
              f"{100 * (t_on - t_off) / t_on:.2f}% of the page time ({t_on / len(timed):.2f} s a page,"
              f" {max(1, min(args.engines, 3))} engine processes side by side)")
    print(f"peak memory of an engine process: {peak:.0f} MiB")
    if args.json:
        Path(args.json).write_text(json.dumps(rows, indent=1))


if __name__ == "__main__":
    main()
