#!/usr/bin/env python3
"""Where a page's time goes on this CPU: stage times, detector input size, recognition calls
and line widths, and how busy the threads were, for float and int8 models and a few
recognition batch settings, all in one run.

    .deps/venv/bin/python bench/page_profile.py [--pages DIR] [--threads 4] [--variants ...]

A variant is MODELS[+NAME=VALUE...], MODELS one of page_bench's model sets (v6, v6-int8, ...);
each runs in a child process of its own (settings are read once per process) with
PROFILE_STAGES=1 and ORT_NUM_THREADS set, over every page of the set after one warm-up page.
Printed per variant: milliseconds per page of each stage (det_pre, det_infer, det_post,
rec_pre, rec_infer, rec_decode), recognizer calls per page and lines per call, and the CPU
time the process used over wall time x threads (the rest is threads waiting). Then, from the
lines found: the detector's input size and the crop widths, with the padding that batches in
buckets of REC_BUCKET_STEP columns would add. One run's figures: read the ratios.
"""
import argparse
import json
import math
import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from page_bench import DEPS, MODEL_SETS, MODELS, cpu_line  # noqa: E402

STAGES = ("det_pre", "det_infer", "det_post", "rec_pre", "rec_infer", "rec_decode")
REC_HEIGHT = 48

CHILD = r"""
import json, os, sys, time, resource, cv2, _norvaocr
det, rec, dictionary, pages = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
p = _norvaocr.Pipeline()
assert p.init(det=det, rec=rec, dict=dictionary)
images = [cv2.imread(path) for path in pages]
p.run(images[0])
_norvaocr.profile_dump()
lines = []
cpu0, t0 = time.process_time(), time.perf_counter()
for img in images:
    lines.append([[list(map(float, pt)) for pt in item.box] for item in p.run(img)])
wall, cpu = time.perf_counter() - t0, time.process_time() - cpu0
print(json.dumps({"wall": wall, "cpu": cpu, "stages": json.loads(_norvaocr.profile_dump()),
                  "sizes": [img.shape[:2] for img in images], "lines": lines}))
"""


def crop_width(box):
    (x0, y0), (x1, y1), (x2, y2), (x3, y3) = box
    w = max(math.hypot(x1 - x0, y1 - y0), math.hypot(x2 - x3, y2 - y3))
    h = max(math.hypot(x3 - x0, y3 - y0), math.hypot(x2 - x1, y2 - y1))
    return max(1, math.ceil(REC_HEIGHT * w / max(h, 1e-6)))


def det_size(rows, cols, cap=1280):
    scale = min(1.0, cap / max(rows, cols))
    return max(32, round(rows * scale / 32) * 32), max(32, round(cols * scale / 32) * 32)


def padding(widths, step):
    """Share of the recognizer's input columns that are padding when every line is widened to
    its bucket (its width rounded up to `step`), as batches of one bucket are."""
    buckets = sorted((math.ceil(w / step) * step, w) for w in widths)
    padded = sum(b for b, _ in buckets)
    return 1 - sum(widths) / padded if padded else 0.0


def run(variant, pages, threads):
    models, *settings = variant.split("+")
    det, rec, dictionary = (str(MODELS / f) for f in MODEL_SETS[models][:3])
    env = dict(os.environ, PROFILE_STAGES="1", ORT_NUM_THREADS=str(threads), LOG_LEVEL="warn")
    env.update(s.split("=", 1) for s in settings)
    out = subprocess.run([sys.executable, "-c", CHILD, det, rec, dictionary, *pages], env=env,
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{variant} failed:\n{out.stderr[-2000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pages", type=Path, default=DEPS / "bench_data" / "pages")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--limit", type=int, default=12, help="pages read per variant (default 12)")
    ap.add_argument("--variants", nargs="+", default=["v6", "v6-int8", "v6+REC_BATCH_N=8",
                                                      "v6+REC_BATCH_N=8+REC_BUCKET_STEP=64"])
    args = ap.parse_args()
    pages = sorted(str(p) for p in args.pages.glob("page_*.png"))[:args.limit]
    if not pages:
        sys.exit(f"no pages in {args.pages}: run scripts/setup_bench.sh")
    print(cpu_line())
    print(f"{len(pages)} pages from {args.pages}, {args.threads} threads; ms per page")
    header = f"{'variant':<38}" + "".join(f"{s:>11}" for s in STAGES) + f"{'rec calls':>10}{'lines/call':>11}" \
             f"{'page ms':>9}{'busy':>6}"
    print(header)
    print("-" * len(header))
    result = None
    for variant in args.variants:
        result = run(variant, pages, args.threads)
        n = len(pages)
        st = result["stages"]
        calls = st.get("rec_infer", {}).get("count", 0) / n
        lines = sum(len(page) for page in result["lines"]) / n
        busy = result["cpu"] / (result["wall"] * args.threads)
        print(f"{variant:<38}" + "".join(f"{st.get(s, {}).get('ms', 0) / n:>11.0f}" for s in STAGES)
              + f"{calls:>10.1f}{lines / max(calls, 1e-9):>11.1f}{1000 * result['wall'] / n:>9.0f}{busy:>6.0%}")
    sizes = {det_size(*size) for size in result["sizes"]}
    widths = [crop_width(box) for page in result["lines"] for box in page]
    widths.sort()
    print(f"detector input: {', '.join(f'{h}x{w}' for h, w in sorted(sizes))}; "
          f"{len(widths)} lines, crop width median {widths[len(widths) // 2]}, "
          f"90th percentile {widths[int(0.9 * (len(widths) - 1))]}, widest {widths[-1]}")
    print("padding of batched recognition: " + ", ".join(
        f"step {step}: {padding(widths, step):.1%}" for step in (16, 64, 128)))


if __name__ == "__main__":
    main()
