"""A process that forks after using the engine: Pipelines inherited by the child read as the
parent's do (or, when they cannot, raise RuntimeError at once), new ones work there, and the
child exits through sys.exit with its status. Each case runs in a process of its own, under a
time-out, at the default thread settings (the model sessions have pool threads)."""
import json
import shutil
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

CHILD = r"""
import json, os, sys, threading, time
import cv2
import _norvaocr

kind, models, page = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
img = cv2.imread(page)
texts = lambda pipeline: [item.text for item in pipeline.run(img)]
p = _norvaocr.Pipeline()
assert p.init(**models)
idle = _norvaocr.Pipeline()
assert idle.init(**models)
ref = texts(idle)
assert ref

def attempt(name, pipeline):
    try:
        print(name, "equal" if texts(pipeline) == ref else "DIFFERS", flush=True)
    except RuntimeError as e:
        print(name, "refused:", e, flush=True)

if kind != "in_flight":
    texts(p)  # the parent has used it: its helper thread and pool threads run

if kind == "pool":
    import multiprocessing
    def job(_):
        return texts(p)
    with multiprocessing.get_context("fork").Pool(2) as pool:
        got = pool.map(job, range(4))
    print("pool", "equal" if got == [ref] * 4 else got, flush=True)
    sys.exit(0)

worker = None
if kind == "in_flight":
    started = threading.Event()
    def work():
        started.set()
        p.run_batch([img] * 8)
    worker = threading.Thread(target=work, daemon=True)
    worker.start()
    started.wait()
    time.sleep(0.3)  # well inside the batch
pid = os.fork()
if pid == 0:
    attempt("inherited", p)
    attempt("inherited idle", idle)
    fresh = _norvaocr.Pipeline()
    try:
        fresh.init(**models)
        attempt("new", fresh)
    except RuntimeError as e:
        print("new refused:", e, flush=True)
    del p, idle  # dropping what the parent built must not wait on its threads
    sys.exit(3)
print("child status", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
if worker is not None:
    worker.join()
"""

IN_CALL = "inside a call on another thread when the process forked"
SHARED_POOL = "ORT_SHARED_POOL=1: this process was forked while another thread was running a model"


def run_child(kind, models, page, env):
    return subprocess.run([sys.executable, "-c", CHILD, kind, json.dumps(models), page],
                          capture_output=True, text=True, timeout=180, env=env)


def assert_clean(proc):
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    for bad in ("terminate called", "Fatal Python error", "leaked"):
        assert bad not in proc.stderr, proc.stderr[-2000:]


@pytest.fixture(scope="module")
def fork_env():
    env = dict(os.environ)
    env.pop("ORT_NUM_THREADS", None)  # the sessions' own pool threads are what a fork loses
    return env


def test_forked_children_use_inherited_and_new_pipelines(tiny_models, test_models_dir, fork_env):
    page = str(test_models_dir / "page_lines.png")
    shared = dict(fork_env, ORT_SHARED_POOL="1")
    # (kind, env, what the child's calls print: the inherited Pipeline, the idle inherited one,
    # a new one)
    cases = [
        ("idle", fork_env, ["inherited equal", "inherited idle equal", "new equal"]),
        ("in_flight", fork_env, [f"inherited refused: this Pipeline was {IN_CALL}",
                                 "inherited idle equal", "new equal"]),
        ("idle", shared, ["inherited equal", "inherited idle equal", "new equal"]),
        # The fork falls inside a model run on the shared pool (the pool is lost to the child)
        # or between two (it serves there): the batch's stages between runs take their time.
        ("in_flight", shared, [f"inherited refused: this Pipeline was {IN_CALL}",
                               (f"inherited idle refused: [OrtEngine] {SHARED_POOL}",
                                "inherited idle equal"),
                               (f"new refused: [OrtEngine] {SHARED_POOL}", "new equal")]),
    ]
    with ThreadPoolExecutor(max_workers=4) as pool:
        procs = list(pool.map(lambda c: run_child(c[0], tiny_models, page, c[1]), cases))
    for (kind, env, expected), proc in zip(cases, procs):
        assert_clean(proc)
        assert "child status 3" in proc.stdout, (kind, proc.stdout[-1500:], proc.stderr[-1500:])
        lines = [line for line in proc.stdout.splitlines()
                 if line.startswith(("inherited", "new"))]
        assert len(lines) == 3, (kind, lines)
        for line, start in zip(lines, expected):
            assert line.startswith(start), (kind, env.get("ORT_SHARED_POOL"), line)
        # Both Pipelines made without a call in flight see the same pool.
        assert ("refused" in lines[1]) == ("refused" in lines[2]), (kind, lines)


def test_fork_pool_over_a_module_level_pipeline(tiny_models, test_models_dir, fork_env):
    proc = run_child("pool", tiny_models, str(test_models_dir / "page_lines.png"), fork_env)
    assert_clean(proc)
    assert "pool equal" in proc.stdout, proc.stdout[-1500:]


def test_inherited_apple_pipeline_refuses_in_the_child(apple_models, test_models_dir, fork_env):
    models = dict(apple_models, backend="apple", mode="native")
    proc = run_child("idle", models, str(test_models_dir / "page_lines.png"), fork_env)
    assert_clean(proc)
    assert "child status 3" in proc.stdout, proc.stdout[-1500:]
    assert "inherited refused: this Pipeline was loaded on the apple backend before the process forked" \
        in proc.stdout, proc.stdout[-1500:]


# A C library whose exit handler writes a closing record named after the process that ends,
# the way coverage and profiling runtimes finish their files.
CLOSING_RECORD_C = r"""
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
static char dir[3500];
static void write_record(void) {
  char path[4096];
  snprintf(path, sizeof path, "%s/closed.%d", dir, (int)getpid());
  FILE* f = fopen(path, "w");
  if (f != NULL) {
    fputs("closed\n", f);
    fclose(f);
  }
}
int arm(const char* d) {
  snprintf(dir, sizeof dir, "%s", d);
  return atexit(write_record);
}
"""

EXIT_CHILD = r"""
import ctypes, json, os, sys, threading, time
import cv2
import _norvaocr

kind, models, page, library, records = sys.argv[1:6]
img = cv2.imread(page)
p = _norvaocr.Pipeline()
assert p.init(**json.loads(models))
ref = [item.text for item in p.run(img)]
assert ref
assert ctypes.CDLL(library).arm(records.encode()) == 0
if kind == "in_flight":
    started = threading.Event()
    def work():
        started.set()
        p.run_batch([img] * 6)
    threading.Thread(target=work, daemon=True).start()
    started.wait()
    time.sleep(0.3)
pid = os.fork()
if pid == 0:
    try:
        print("child", "equal" if [item.text for item in p.run(img)] == ref else "DIFFERS", flush=True)
    except RuntimeError as e:
        print("child refused:", e, flush=True)
    sys.exit(0)
print("child", pid, "status", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
"""


@pytest.fixture(scope="module")
def closing_record_library(tmp_path_factory):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the exit-handler library")
    d = tmp_path_factory.mktemp("closing_record")
    (d / "record.c").write_text(CLOSING_RECORD_C)
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(d / "librecord.so"), str(d / "record.c")],
                   check=True, capture_output=True, timeout=120)
    return str(d / "librecord.so")


def test_forked_child_runs_the_exit_handlers_armed_in_the_parent(tiny_models, test_models_dir, fork_env,
                                                                   closing_record_library, tmp_path):
    page = str(test_models_dir / "page_lines.png")
    shared = dict(fork_env, ORT_SHARED_POOL="1")
    # Batching with a long wait for company: the call in flight waits on the process-wide
    # batcher when the process forks.
    batching = dict(fork_env, NORVA_DET_BATCH="4", NORVA_DET_BATCH_DELAY_US="1000000")
    cases = [("idle", fork_env), ("idle", shared), ("in_flight", fork_env), ("in_flight", shared),
             ("in_flight", batching)]

    def run(index_case):
        index, (kind, env) = index_case
        records = tmp_path / str(index)
        records.mkdir()
        proc = subprocess.run([sys.executable, "-c", EXIT_CHILD, kind, json.dumps(tiny_models), page,
                               closing_record_library, str(records)],
                              capture_output=True, text=True, timeout=180, env=env)
        return proc, records

    with ThreadPoolExecutor(max_workers=len(cases)) as pool:
        results = list(pool.map(run, enumerate(cases)))
    for (kind, env), (proc, records) in zip(cases, results):
        where = (kind, env.get("ORT_SHARED_POOL"), env.get("NORVA_DET_BATCH"))
        assert_clean(proc)
        status = [line.split() for line in proc.stdout.splitlines() if line.startswith("child ") and "status" in line]
        assert len(status) == 1, (where, proc.stdout[-1500:], proc.stderr[-1500:])
        _, child_pid, _, code = status[0]
        assert code == "0", (where, proc.stdout[-1500:], proc.stderr[-1500:])
        assert ("child equal" in proc.stdout) or (kind == "in_flight" and "child refused" in proc.stdout), \
            (where, proc.stdout[-1500:])
        # The parent's record, and the child's: its exit ran the handler armed before the fork.
        assert (records / f"closed.{child_pid}").read_text() == "closed\n", (where, sorted(records.iterdir()))
        assert len(list(records.iterdir())) == 2, (where, sorted(records.iterdir()))
