#!/usr/bin/env python3
"""The norvaocr command with --workers N against hand-written pools, on a folder of real pages.

    .deps/venv/bin/python bench/cli_workers.py [--pages DIR] [--counts 1 2 4 8] [--sides cli threads pool]

Pages: 20 pages of the R manuals rendered at 150 dpi (pdftoppm, from Debian's r-doc-pdf) into
.deps/bench_data/r_manual_pages unless --pages names a folder of PNG files. Each run is a fresh
process tree, timed from its start to its last page, model loading included, so every side pays
the same start-up; peak memory is the largest sum of resident memory over the tree, sampled
every 50 ms. The sides, each with N Pipelines and ORT_NUM_THREADS = usable cores / N:
  cli      norvaocr --workers N DIR (pages decoded by the command in its workers);
  threads  N Pipelines in N threads of one process, taking pages from one shared queue
           (the fastest pool of bench/pipelines.py);
  pool     multiprocessing Pool of N forked processes, one Pipeline each made by the initializer.
One run's figures: the machines are shared, so read the ratios.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEPS = Path(os.environ.get("NORVA_DEPS_DIR", ROOT / ".deps"))
MANUALS = [("/usr/share/R/doc/manual/R-intro.pdf", 10, 19), ("/usr/share/R/doc/manual/R-data.pdf", 5, 14)]
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")

THREADS_SIDE = """
import os, queue, sys, threading, cv2, _norvaocr
paths, n = sys.argv[1:-1], int(sys.argv[-1])
todo = queue.SimpleQueue()
for k, path in enumerate(paths):
    todo.put((k, path))
out = [None] * len(paths)
def work():
    p = _norvaocr.Pipeline()
    assert p.init(**_norvaocr.default_models())
    while True:
        try:
            k, path = todo.get_nowait()
        except queue.Empty:
            return
        out[k] = [i.text for i in p.run(cv2.imread(path))]
threads = [threading.Thread(target=work) for _ in range(n)]
for t in threads: t.start()
for t in threads: t.join()
assert all(o is not None for o in out)
"""

POOL_SIDE = """
import multiprocessing, sys, cv2, _norvaocr
pipeline = None
def start():
    global pipeline
    pipeline = _norvaocr.Pipeline()
    assert pipeline.init(**_norvaocr.default_models())
def read(path):
    return [i.text for i in pipeline.run(cv2.imread(path))]
if __name__ == "__main__":
    paths, n = sys.argv[1:-1], int(sys.argv[-1])
    # fork: a program given with -c cannot be imported again by spawned workers.
    with multiprocessing.get_context("fork").Pool(n, initializer=start) as pool:
        assert all(r is not None for r in pool.imap(read, paths))
"""


def render_pages(folder):
    folder.mkdir(parents=True, exist_ok=True)
    for pdf, first, last in MANUALS:
        stem = Path(pdf).stem
        subprocess.run(["pdftoppm", "-r", "150", "-f", str(first), "-l", str(last), "-png", pdf,
                        str(folder / stem)], check=True)


def tree_rss(root):
    """Resident bytes of a process and all its descendants."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
    tree, grew = {root}, True
    while grew:
        more = {pid for pid, parent in parents.items() if parent in tree} - tree
        tree |= more
        grew = bool(more)
    total = 0
    for pid in tree:
        try:
            with open(f"/proc/{pid}/statm") as f:
                total += int(f.read().split()[1]) * PAGE_SIZE
        except OSError:
            pass
    return total


def timed(command, env):
    # Standard error into a file, not a pipe that nobody reads until the end: a chatty child
    # would fill the pipe and wait for good.
    with tempfile.TemporaryFile("w+") as errors:
        start = time.perf_counter()
        child = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=errors, text=True)
        peak = 0
        while child.poll() is None:
            peak = max(peak, tree_rss(child.pid))
            time.sleep(0.05)
        wall = time.perf_counter() - start
        if child.returncode != 0:
            errors.seek(0)
            sys.exit(f"{command[:4]} failed:\n{errors.read()[-2000:]}")
    return wall, peak / 2**20


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pages", type=Path, default=DEPS / "bench_data" / "r_manual_pages")
    ap.add_argument("--counts", type=int, nargs="+", default=[1, 2, 4, 8])
    ap.add_argument("--sides", nargs="+", default=["cli", "threads", "pool"], choices=["cli", "threads", "pool"])
    args = ap.parse_args()
    if not args.pages.is_dir():
        render_pages(args.pages)
    paths = sorted(str(p) for p in args.pages.glob("*.png"))
    cores = len(os.sched_getaffinity(0))
    print(f"{cores} cores; {len(paths)} pages from {args.pages}", flush=True)
    best = {}
    for n in args.counts:
        env = dict(os.environ, ORT_NUM_THREADS=str(max(1, cores // n)))
        sides = {
            "cli": [sys.executable, "-m", "norvaocr", "--workers", str(n), str(args.pages)],
            "threads": [sys.executable, "-c", THREADS_SIDE, *paths, str(n)],
            "pool": [sys.executable, "-c", POOL_SIDE, *paths, str(n)],
        }
        for side in args.sides:
            command = sides[side]
            if side == "cli":
                env_side = {k: v for k, v in env.items() if k != "ORT_NUM_THREADS"}  # the command sets it
            else:
                env_side = env
            wall, peak = timed(command, env_side)
            rate = len(paths) / wall
            best[side] = max(best.get(side, (0, 0, 0)), (rate, n, peak))
            print(f"N={n} x {env['ORT_NUM_THREADS']} threads  {side:8} {rate:5.2f} pages/s ({wall:5.1f} s), "
                  f"peak memory {peak:6.0f} MB", flush=True)
    hand = max(best.get("threads", (0, 0, 0)), best.get("pool", (0, 0, 0)))
    cli = best["cli"]
    print(f"best: cli {cli[0]:.2f} pages/s at N={cli[1]} ({cli[2]:.0f} MB); hand-written "
          f"{hand[0]:.2f} pages/s at N={hand[1]} ({hand[2]:.0f} MB); cli / hand = {cli[0] / hand[0]:.2f}")


if __name__ == "__main__":
    main()
