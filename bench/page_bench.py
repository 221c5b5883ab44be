#!/usr/bin/env python3
"""End-to-end page benchmark: norvaocr against RapidOCR on the same pages, models and threads.

    .deps/venv/bin/python bench/page_bench.py [--pages DIR] [--threads 1 4] [--repeat 1]
        [--engines norva norva+DET_UNCLIP=2.5 rapidocr]

Every (engine, thread count) runs in a child process of its own, pinned to that many cores,
so peak resident memory is per engine. norvaocr runs in the project venv (installed
_norvaocr module); RapidOCR in .deps/bench-venv (pinned rapidocr and onnxruntime), on the
same model files in .deps/models and the same detector input size. Reports pages/s, mean
and p95 page time, the share of page time spent inside ONNX Runtime, peak RSS and the
character error rate against the pages' known text, side by side with ratios.
Prepare once with scripts/setup_bench.sh (bench venv and pages).
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEPS = Path(os.environ.get("NORVA_DEPS_DIR", ROOT / ".deps"))
MODELS = DEPS / "models"
DET = MODELS / "ch_PP-OCRv4_det_infer.onnx"
REC = MODELS / "ch_PP-OCRv4_rec_infer.onnx"
DICT = MODELS / "ppocr_keys_v1.txt"
ENGINE_PYTHON = {"norva": DEPS / "venv/bin/python", "rapidocr": DEPS / "bench-venv/bin/python"}
# Both detectors see the page at 1280 pixels on its longer side: the norvaocr defaults
# ("min" 64, capped at 1280) give that for A4 pages; RapidOCR is told so explicitly.
DET_MAX_SIDE = 1280


# ---------------------------------------------------------------- child processes

def load_pages(pages_dir: Path):
    import cv2

    paths = sorted(pages_dir.glob("page_*.png"))
    return [(p.stem, cv2.imread(str(p), cv2.IMREAD_COLOR)) for p in paths]


def pin_threads(threads: int) -> None:
    cores = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, cores[:threads])
    import cv2

    cv2.setNumThreads(threads)


class NorvaEngine:
    def __init__(self, threads: int):
        import _norvaocr

        self.mod = _norvaocr
        self.p = _norvaocr.Pipeline()
        if not self.p.init(str(DET), str(REC), str(DICT)):
            raise SystemExit("norvaocr: init failed")

    def run(self, img):
        items = self.p.run(img)
        return [(it.text, [list(pt) for pt in it.box]) for it in items]

    def reset_ort_time(self) -> None:
        if hasattr(self.mod, "profile_dump"):
            self.mod.profile_dump()

    def ort_seconds(self):
        """Model-run time of the detector and recognizer (PROFILE_STAGES accumulators)."""
        if not hasattr(self.mod, "profile_dump"):
            return None
        prof = json.loads(self.mod.profile_dump())
        return sum(prof[k]["ms"] for k in ("det_infer", "rec_infer")) / 1000.0


class RapidEngine:
    def __init__(self, threads: int):
        import onnxruntime as ort

        # Time inside ONNX Runtime, measured at its public run call (RapidOCR stays a black box).
        self.ort_time = 0.0
        original = ort.InferenceSession.run

        def timed_run(session, *args, **kwargs):
            t0 = time.perf_counter()
            try:
                return original(session, *args, **kwargs)
            finally:
                self.ort_time += time.perf_counter() - t0

        ort.InferenceSession.run = timed_run
        from rapidocr import RapidOCR

        self.ocr = RapidOCR(params={
            "Global.use_cls": False,
            "Global.log_level": "error",
            "Det.model_path": str(DET),
            "Det.limit_type": "max",
            "Det.limit_side_len": DET_MAX_SIDE,
            "Rec.model_path": str(REC),
            "Rec.rec_keys_path": str(DICT),
            "EngineConfig.onnxruntime.intra_op_num_threads": threads,
            "EngineConfig.onnxruntime.inter_op_num_threads": 1,
        })

    def run(self, img):
        r = self.ocr(img, use_cls=False)
        if r.boxes is None or r.txts is None:
            return []
        return [(t, [[int(round(x)), int(round(y))] for x, y in box])
                for t, box in zip(r.txts, r.boxes)]

    def reset_ort_time(self) -> None:
        self.ort_time = 0.0

    def ort_seconds(self) -> float:
        return self.ort_time


def worker(engine_name: str, threads: int, pages_dir: Path, repeat: int) -> None:
    os.environ["ORT_NUM_THREADS"] = str(threads)
    os.environ["PROFILE_STAGES"] = "1"
    pin_threads(threads)
    pages = load_pages(pages_dir)
    engine = (NorvaEngine if engine_name == "norva" else RapidEngine)(threads)
    engine.run(pages[0][1])  # warm-up: lazy state and first-run allocations
    engine.reset_ort_time()
    times, outputs = [], {}
    t_all = time.perf_counter()
    for _ in range(repeat):
        for name, img in pages:
            t0 = time.perf_counter()
            out = engine.run(img)
            times.append(time.perf_counter() - t0)
            outputs[name] = out
    wall = time.perf_counter() - t_all
    json.dump({
        "times": times,
        "wall": wall,
        "ort": engine.ort_seconds(),
        "peak_rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0,
        "outputs": outputs,
    }, sys.stdout)


# ---------------------------------------------------------------- accuracy

def edit_distance(a: str, b: str) -> int:
    if len(a) < len(b):
        a, b = b, a
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
        prev = cur
    return prev[-1]


def page_errors(truth_lines, predicted, strip_spaces: bool):
    """Each predicted line goes to the truth line containing its centre (read left to right);
    lines outside every truth line count as inserted characters."""
    norm = (lambda s: "".join(s.split())) if strip_spaces else (lambda s: " ".join(s.split()))
    assigned = [[] for _ in truth_lines]
    extra = 0
    for text, box in predicted:
        cx = sum(p[0] for p in box) / 4.0
        cy = sum(p[1] for p in box) / 4.0
        hit = None
        for i, t in enumerate(truth_lines):
            x0, y0, x1, y1 = t["box"]
            if x0 - 4 <= cx <= x1 + 4 and y0 - 4 <= cy <= y1 + 4:
                hit = i
                break
        if hit is None:
            extra += len(norm(text))
        else:
            assigned[hit].append((min(p[0] for p in box), text))
    errors, chars = extra, 0
    for t, got in zip(truth_lines, assigned):
        want = norm(t["text"])
        have = norm(" ".join(text for _, text in sorted(got)))
        errors += edit_distance(want, have)
        chars += len(want)
    return errors, chars


def cer(outputs, pages_dir: Path, strip_spaces: bool) -> float:
    errors = chars = 0
    for name, predicted in outputs.items():
        truth = json.loads((pages_dir / f"{name}.json").read_text())["lines"]
        e, c = page_errors(truth, predicted, strip_spaces)
        errors += e
        chars += c
    return errors / max(chars, 1)


# ---------------------------------------------------------------- parent

def run_child(spec: str, threads: int, pages_dir: Path, repeat: int):
    """`spec` is an engine name, optionally followed by +NAME=VALUE settings for its child
    (for example norva+DET_UNCLIP=2.5)."""
    engine, *settings = spec.split("+")
    py = ENGINE_PYTHON[engine]
    if not py.exists():
        print(f"[page_bench] {engine}: {py} missing, skipped", file=sys.stderr)
        return None
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env.update(kv.split("=", 1) for kv in settings)
    cmd = [str(py), __file__, "--worker", engine, "--threads", str(threads),
           "--pages", str(pages_dir), "--repeat", str(repeat)]
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        print(f"[page_bench] {spec} x{threads} failed:\n{proc.stderr[-3000:]}", file=sys.stderr)
        return None
    # Engines may print status lines to standard output before the JSON.
    return json.loads(proc.stdout[proc.stdout.index('{"times"'):])


def summarize(res, pages_dir: Path):
    times = sorted(res["times"])
    n = len(times)
    total = sum(times)
    return {
        "pages_s": n / total,
        "mean_ms": 1000.0 * total / n,
        "p95_ms": 1000.0 * times[min(n - 1, int(round(0.95 * (n - 1))))],
        "ort_share": res["ort"] / total if res["ort"] is not None else None,
        "peak_mb": res["peak_rss_mb"],
        "cer": cer(res["outputs"], pages_dir, strip_spaces=False),
        "cer_nospace": cer(res["outputs"], pages_dir, strip_spaces=True),
    }


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pages", default=str(DEPS / "bench_data/pages"))
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--engines", nargs="+", default=["norva", "rapidocr"])
    ap.add_argument("--worker", choices=["norva", "rapidocr"])
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args()
    pages_dir = Path(args.pages)
    if args.worker:
        worker(args.worker, args.threads[0], pages_dir, args.repeat)
        return
    if not any(pages_dir.glob("page_*.png")):
        raise SystemExit(f"[page_bench] no pages in {pages_dir}: run bench/make_pages.py first")

    rows = {}
    for threads in args.threads:
        for engine in args.engines:
            res = run_child(engine, threads, pages_dir, args.repeat)
            if res is not None:
                rows[(engine, threads)] = summarize(res, pages_dir)

    n_pages = len(list(pages_dir.glob("page_*.png")))
    print(f"pages: {n_pages} x {args.repeat} from {pages_dir}")
    base = "rapidocr" if "rapidocr" in args.engines else None
    others = [e for e in args.engines if e != base]
    cols = others + ([base] if base else [])
    hdr = f"{'threads':>7} {'metric':<13}" + "".join(f" {c[:22]:>22}" for c in cols)
    if base:
        hdr += "".join(f" {'ratio ' + str(i + 1):>8}" for i in range(len(others)))
    print(hdr)
    print("-" * len(hdr))
    metrics = [("pages/s", "pages_s", "{:.3f}"), ("mean ms", "mean_ms", "{:.1f}"),
               ("p95 ms", "p95_ms", "{:.1f}"), ("in ORT", "ort_share", "{:.1%}"),
               ("peak RSS MB", "peak_mb", "{:.0f}"), ("CER", "cer", "{:.4f}"),
               ("CER no-space", "cer_nospace", "{:.4f}")]
    for threads in args.threads:
        for label, key, fmt in metrics:
            vals = [rows.get((c, threads), {}).get(key) for c in cols]
            line = f"{threads:>7} {label:<13}" + "".join(
                f" {fmt.format(v) if v is not None else '-':>22}" for v in vals)
            if base:
                b = vals[-1]
                for v in vals[:-1]:
                    line += f" {v / b:>7.2f}x" if v is not None and b else f" {'-':>8}"
            print(line)
    if base:
        print("ratio i = column i / " + base)
    if args.json:
        Path(args.json).write_text(json.dumps({f"{e}@{t}": v for (e, t), v in rows.items()}, indent=1))


if __name__ == "__main__":
    main()
