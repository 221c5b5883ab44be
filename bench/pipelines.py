#!/usr/bin/env python3
"""What several Pipelines cost and how to feed them: memory per Pipeline, init on several
threads at once, run_batch against a loop over run, and pages split over Pipelines in chunks
or through a shared queue.

    .deps/venv/bin/python bench/pipelines.py [--parts memory init batch split] [--pages DIR]

Models: PP-OCRv6 small with ppocrv5_cls.onnx, from .deps/models. Pages: the benchmark's
rendered A4 pages (bench/make_pages.py) and, for an uneven set, a strip cut from the top of
each (a sixth of its height), heavy pages first as a scan of covers and inserts may come.
Each part runs in child processes of its own, pinned to the cores this process may use:
  memory  peak resident memory (ru_maxrss) after importing the module, then with 1, 2 and 4
          Pipelines loaded and each run on one page;
  init    4 Pipelines made by init in 4 threads at once: whether each loads and reads as one
          made alone, and the time against 4 inits one after another;
  batch   one Pipeline: run_batch(pages) against [run(page) for page in pages], the same
          items in the same order and the time of each;
  split   P Pipelines in P threads with ORT_NUM_THREADS = cores / P: the uneven page set cut
          into P chunks, each read with one run_batch, against one shared queue from which
          each thread takes the next page for run.
One run's figures: the machines are shared, so read the times as ratios.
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
FILES = {"det": "ppocrv6_det.onnx", "rec": "ppocrv6_rec.onnx", "dict": "ppocrv6_dict.txt", "cls": "ppocrv5_cls.onnx"}


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def new_pipeline():
    import _norvaocr

    p = _norvaocr.Pipeline()
    if not p.init(**{arg: str(MODELS / name) for arg, name in FILES.items()}):
        sys.exit("init failed")
    return p


def load_pages(pages_dir, uneven=False):
    import cv2

    heavy = [cv2.imread(str(p)) for p in sorted(Path(pages_dir).glob("page_*.png"))]
    if not heavy:
        sys.exit(f"no pages in {pages_dir}: run bench/make_pages.py")
    if not uneven:
        return heavy
    return heavy + [page[: page.shape[0] // 6].copy() for page in heavy]


def texts(items):
    return [i.text for i in items]


def part_memory(args):
    count = int(args[0])
    import _norvaocr  # noqa: F401  (the import's own memory is the baseline)

    imported = peak_mb()
    page = load_pages(args[1])[0]
    pipelines = [new_pipeline() for _ in range(count)]
    loaded = peak_mb()
    for p in pipelines:
        p.run(page)
    return {"imported": imported, "loaded": loaded, "peak": peak_mb()}


def part_init(args):
    import threading

    start = time.perf_counter()
    alone = [new_pipeline() for _ in range(4)]
    sequential = time.perf_counter() - start
    results = [None] * 4

    def init(k):
        import _norvaocr

        p = _norvaocr.Pipeline()
        results[k] = (p.init(**{arg: str(MODELS / name) for arg, name in FILES.items()}), p)

    threads = [threading.Thread(target=init, args=(k,)) for k in range(4)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    concurrent = time.perf_counter() - start
    page = load_pages(args[0])[0]
    want = texts(alone[0].run(page))
    same = all(ok and texts(p.run(page)) == want for ok, p in results)
    return {"sequential_s": sequential, "concurrent_s": concurrent, "all_loaded_and_same": same}


def part_batch(args):
    pages = load_pages(args[0])
    p = new_pipeline()
    p.run(pages[0])  # warm-up
    start = time.perf_counter()
    looped = [p.run(page) for page in pages]
    loop_s = time.perf_counter() - start
    start = time.perf_counter()
    batched = p.run_batch(pages)
    batch_s = time.perf_counter() - start
    same = [texts(a) for a in looped] == [texts(b) for b in batched]
    return {"pages": len(pages), "loop_s": loop_s, "batch_s": batch_s, "same_in_order": same, "peak": peak_mb()}


def part_split(args):
    import queue
    import threading

    count, how = int(args[0]), args[1]
    pages = load_pages(args[2], uneven=True)
    pipelines = [new_pipeline() for _ in range(count)]
    for p in pipelines:
        p.run(pages[-1])  # warm-up
    out = [None] * len(pages)
    busy = [0.0] * count

    def chunk_worker(k):
        begin, end = k * len(pages) // count, (k + 1) * len(pages) // count
        start = time.perf_counter()
        out[begin:end] = pipelines[k].run_batch(pages[begin:end])
        busy[k] = time.perf_counter() - start

    todo = queue.SimpleQueue()
    for i in range(len(pages)):
        todo.put(i)

    def queue_worker(k):
        start = time.perf_counter()
        while True:
            try:
                i = todo.get_nowait()
            except queue.Empty:
                break
            out[i] = pipelines[k].run(pages[i])
        busy[k] = time.perf_counter() - start

    worker = chunk_worker if how == "chunks" else queue_worker
    threads = [threading.Thread(target=worker, args=(k,)) for k in range(count)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.perf_counter() - start
    return {"pages": len(pages), "wall_s": wall, "busy_s": busy, "all_read": all(o is not None for o in out),
            "peak": peak_mb()}


PARTS = {"memory": part_memory, "init": part_init, "batch": part_batch, "split": part_split}


def run_child(part, *args, env=None):
    out = subprocess.run([sys.executable, __file__, "--child", part, *map(str, args)], capture_output=True,
                         text=True, env=env)
    if out.returncode != 0:
        sys.exit(f"{part} {args}: failed\n{out.stderr[-2000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--parts", nargs="+", default=list(PARTS), choices=list(PARTS))
    ap.add_argument("--pages", type=Path, default=DEPS / "bench_data" / "pages")
    ap.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(PARTS[args.child[0]](args.child[1:])))
        return
    cores = len(os.sched_getaffinity(0))
    print(f"{cores} cores; models {', '.join(FILES.values())}; pages from {args.pages}", flush=True)
    if "memory" in args.parts:
        base = None
        for n in (1, 2, 4):
            r = run_child("memory", n, args.pages)
            base = base or r
            per = "" if n == 1 else (f"; per further Pipeline {(r['loaded'] - base['loaded']) / (n - 1):.0f} MB "
                                     f"loaded, {(r['peak'] - base['peak']) / (n - 1):.0f} MB once it read a page")
            print(f"memory: {n} Pipeline(s): peak RSS {r['imported']:.0f} MB after import, {r['loaded']:.0f} MB "
                  f"loaded, {r['peak']:.0f} MB once each read one page{per}", flush=True)
    if "init" in args.parts:
        r = run_child("init", args.pages)
        print(f"init: 4 Pipelines, one after another {r['sequential_s']:.2f} s, in 4 threads at once "
              f"{r['concurrent_s']:.2f} s; all loaded and read as one made alone: {r['all_loaded_and_same']}",
              flush=True)
    if "batch" in args.parts:
        r = run_child("batch", args.pages)
        print(f"batch: {r['pages']} pages, loop over run {r['pages'] / r['loop_s']:.2f} pages/s, run_batch "
              f"{r['pages'] / r['batch_s']:.2f} pages/s; same items in input order: {r['same_in_order']}; "
              f"peak RSS {r['peak']:.0f} MB", flush=True)
    if "split" in args.parts:
        for n in (2, 4):
            env = dict(os.environ, ORT_NUM_THREADS=str(max(1, cores // n)))
            for how in ("chunks", "queue"):
                r = run_child("split", n, how, args.pages, env=env)
                busy = ", ".join(f"{b:.1f}" for b in r["busy_s"])
                print(f"split: {n} Pipelines x {env['ORT_NUM_THREADS']} threads, {how:6}: {r['pages']} pages at "
                      f"{r['pages'] / r['wall_s']:.2f} pages/s (each thread busy {busy} s); peak RSS "
                      f"{r['peak']:.0f} MB", flush=True)


if __name__ == "__main__":
    main()
