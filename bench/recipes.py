#!/usr/bin/env python3
"""Pages per second of the README's recipes (multiprocessing pool, Dask WorkerPlugin, Ray actors,
Ray Data map_batches) against the plain pool, on the same folder of real pages.

    .deps/venv/bin/python bench/recipes.py [--pages DIR] [--workers 4] [--recipes pool dask ...]

Each recipe runs in a process tree of its own with N workers, one Pipeline each, and
ORT_NUM_THREADS = usable cores / N set in each worker as the README does. The page list is read
twice in one session: the first pass includes starting the workers (and the cluster) and loading
the models, the second is the steady rate. Ray Data makes its actors anew for each pass, so its
second pass pays them again. Peak memory: the largest sum of resident memory over the tree,
the framework's own processes included. Pages: as bench/cli_workers.py. Recipes whose library
is not installed are left out. One run's figures: read the ratios.
"""
import argparse
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from cli_workers import DEPS, render_pages, tree_rss  # noqa: E402

_pipeline = None


def _make_pipeline(threads):
    import _norvaocr

    os.environ["ORT_NUM_THREADS"] = str(threads)
    p = _norvaocr.Pipeline()
    if not p.init(**_norvaocr.default_models()):
        raise RuntimeError("models did not load")
    return p


def _pool_start(threads):
    global _pipeline
    _pipeline = _make_pipeline(threads)


def _pool_read(path):
    import cv2, _norvaocr

    return _norvaocr.to_dicts(_pipeline.run(cv2.imread(path)))


def recipe_pool(paths, n, threads):
    import multiprocessing

    with multiprocessing.get_context("spawn").Pool(n, initializer=_pool_start, initargs=(threads,)) as pool:
        yield lambda: list(pool.imap(_pool_read, paths))


def recipe_dask(paths, n, threads):
    from distributed import Client, LocalCluster, WorkerPlugin, get_worker

    class OcrPlugin(WorkerPlugin):
        def setup(self, worker):
            self.pipeline = _make_pipeline(threads)

    def read(path):
        import cv2, _norvaocr

        return _norvaocr.to_dicts(get_worker().plugins["norvaocr"].pipeline.run(cv2.imread(path)))

    with LocalCluster(n_workers=n, threads_per_worker=1, processes=True) as cluster, Client(cluster) as client:
        client.register_plugin(OcrPlugin(), name="norvaocr")
        yield lambda: client.gather(client.map(read, paths, pure=False))


def recipe_ray_actors(paths, n, threads):
    import ray
    from ray.util import ActorPool

    @ray.remote(num_cpus=threads, max_restarts=-1, max_task_retries=-1)
    class Reader:
        def __init__(self):
            self.pipeline = _make_pipeline(threads)

        def read(self, path):
            import cv2, _norvaocr

            return _norvaocr.to_dicts(self.pipeline.run(cv2.imread(path)))

    ray.init(num_cpus=n * threads, include_dashboard=False)
    try:
        actors = [Reader.remote() for _ in range(n)]
        yield lambda: list(ActorPool(actors).map(lambda actor, path: actor.read.remote(path), paths))
    finally:
        ray.shutdown()


def recipe_ray_data(paths, n, threads):
    import ray

    class Reader:
        def __init__(self):
            self.pipeline = _make_pipeline(threads)

        def __call__(self, batch):
            import cv2, pyarrow

            rows = [dict(item.to_dict(), path=path)
                    for path in batch["path"] for item in self.pipeline.run(cv2.imread(path))]
            return pyarrow.Table.from_pylist(rows)

    ray.init(num_cpus=n * threads, include_dashboard=False)
    try:
        def run():
            pages = ray.data.from_items([{"path": p} for p in paths])
            return pages.map_batches(Reader, batch_size=1, num_cpus=threads,
                                     compute=ray.data.ActorPoolStrategy(size=n)).take_all()
        yield run
    finally:
        ray.shutdown()


RECIPES = {"pool": (recipe_pool, None), "dask": (recipe_dask, "distributed"),
           "ray_actors": (recipe_ray_actors, "ray"), "ray_data": (recipe_ray_data, "ray")}


def child(name, n, paths):
    threads = max(1, len(os.sched_getaffinity(0)) // n)
    start = time.perf_counter()
    times = []
    session = RECIPES[name][0](paths, n, threads)
    run = next(session)
    for _ in range(2):
        begin = time.perf_counter()
        run()
        times.append(time.perf_counter() - begin)
    first = time.perf_counter() - start - times[1]
    session.close()
    print(json.dumps({"first_s": first, "steady_s": times[1]}))


def measure(name, n, paths):
    # Files, not pipes read only at the end, which a chatty framework would fill.
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        proc = subprocess.Popen([sys.executable, __file__, "--child", name, str(n), *paths], stdout=out,
                                stderr=err, text=True)
        peak = 0
        while proc.poll() is None:
            peak = max(peak, tree_rss(proc.pid))
            time.sleep(0.05)
        out.seek(0)
        err.seek(0)
        if proc.returncode != 0:
            sys.exit(f"{name} failed:\n{err.read()[-3000:]}")
        return json.loads(out.read().strip().splitlines()[-1]), peak / 2**20


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pages", type=Path, default=DEPS / "bench_data" / "r_manual_pages")
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--recipes", nargs="+", default=list(RECIPES), choices=list(RECIPES))
    ap.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]), args.child[2:])
        return
    if not args.pages.is_dir():
        render_pages(args.pages)
    paths = sorted(str(p) for p in args.pages.glob("*.png"))
    cores = len(os.sched_getaffinity(0))
    print(f"{cores} cores; {len(paths)} pages from {args.pages}; {args.workers} workers x "
          f"{max(1, cores // args.workers)} threads", flush=True)
    base = None
    for name in args.recipes:
        library = RECIPES[name][1]
        if library and importlib.util.find_spec(library) is None:
            print(f"{name:10} left out: {library} is not installed", flush=True)
            continue
        r, peak = measure(name, args.workers, paths)
        steady = len(paths) / r["steady_s"]
        base = base or steady
        print(f"{name:10} first pass {len(paths) / r['first_s']:5.2f} pages/s (start-up included, {r['first_s']:5.1f} s), "
              f"steady {steady:5.2f} pages/s ({steady / base:.2f} x the first recipe); peak memory {peak:6.0f} MB",
              flush=True)


if __name__ == "__main__":
    main()
