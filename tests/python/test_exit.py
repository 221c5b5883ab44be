"""Interpreter exit while daemon threads are inside the engine: every exit is clean (code 0),
keeps what was written to standard output and error, reports no leaked binding objects, and
still writes the tables printed at process exit. Calls that start after the exit began are
refused at once. Each case runs in a child process of its own."""
import json
import os
import signal
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

# A daemon thread calls the engine back to back; the main thread exits while a call is in
# flight (the first call has finished, the next one has begun).
CHILD = r"""
import atexit, json, os, sys, threading, time
import cv2
kind, models, page = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
late = []
if kind == "late":
    # Registered before the module is imported, so it runs after the module's own exit hook,
    # on the exiting thread, which may still call.
    atexit.register(lambda: print("late run read", len(late[0].run(img)), "lines"))
if kind == "drain":
    # A job queue drained at shutdown: the hook, which runs after the module's, hands the worker
    # one last job and waits for it. That job's call comes after the exit began.
    import queue
    jobs = queue.Queue()
    def drain():
        jobs.put("last")
        jobs.put(None)
        drainer.join()
        print("drained")
    atexit.register(drain)
import _norvaocr

img = cv2.imread(page)
p = _norvaocr.Pipeline()
assert p.init(**models)
late.append(p)
calls = {
    "run": lambda: p.run(img),
    "run_batch": lambda: p.run_batch([img, img]),
    "run_with_layout": lambda: p.run_with_layout(img, reading_order=True),
    "late": lambda: p.run(img),
    "fork": lambda: p.run(img),
}
first = threading.Event()

def work():
    while True:
        calls[kind]()
        first.set()

def work_on_jobs():
    while jobs.get() is not None:
        try:
            print("worker read", len(p.run(img)), "lines", flush=True)
        except RuntimeError as e:
            print("worker refused:", e, flush=True)
        first.set()

if kind == "drain":
    drainer = threading.Thread(target=work_on_jobs, daemon=True)
    drainer.start()
    jobs.put("first")
else:
    threading.Thread(target=work, daemon=True).start()
first.wait()
time.sleep(0.05)
if kind == "fork":
    # The child has only the forking thread: nothing of the parent's is in flight there.
    pid = os.fork()
    if pid == 0:
        print("child exits")
        sys.exit(0)
    print("child status", os.waitpid(pid, 0)[1])
print("main thread done")  # left in the buffer: written only by a clean exit
"""


def exit_with_work_in_flight(kind, models, page, env):
    return subprocess.run([sys.executable, "-c", CHILD, kind, json.dumps(models), page],
                          capture_output=True, text=True, timeout=120, env=env)


def assert_clean_exit(proc):
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    assert "terminate called" not in proc.stderr
    assert "leaked" not in proc.stderr, proc.stderr[-2000:]  # nanobind's report of objects never freed
    assert "main thread done" in proc.stdout, proc.stdout[-500:]


def run_children(cases, env):
    with ThreadPoolExecutor(max_workers=4) as pool:
        return list(pool.map(lambda c: exit_with_work_in_flight(*c, env=env), cases))


@pytest.fixture(scope="module")
def child_env():
    return dict(os.environ, ORT_NUM_THREADS="1")


def test_exit_with_calls_in_flight_is_clean(tiny_models, test_models_dir, child_env):
    text = tiny_models
    layout = dict(text, layout=str(test_models_dir / "layout_sample_page.onnx"))
    page = str(test_models_dir / "page_lines.png")
    cases = [(kind, layout if kind == "run_with_layout" else text, page)
             for kind in ("run", "run_batch", "run_with_layout") for _ in range(4)]
    cases += [("late", text, page), ("drain", text, page)]
    for (kind, _, _), proc in zip(cases, run_children(cases, child_env)):
        assert_clean_exit(proc)
        if kind == "late":  # the exiting thread's call from an exit hook after the module's runs
            assert "late run read" in proc.stdout
        if kind == "drain":  # another thread's call after the exit began is refused at once
            assert "worker read 8 lines" in proc.stdout, proc.stdout[-500:]
            assert "worker refused: the interpreter is exiting" in proc.stdout, proc.stdout[-500:]
            assert "drained" in proc.stdout


def test_apple_exit_with_calls_in_flight_keeps_the_exit_tables(apple_models, test_models_dir, child_env):
    models = dict(apple_models, backend="apple", mode="native")
    env = dict(child_env, NORVA_APPLE_CONTENTION="1", NORVA_APPLE_PROFILE="1")
    page = str(test_models_dir / "page_lines.png")
    kinds = ("run", "run_batch", "fork")
    for kind, proc in zip(kinds, run_children([(kind, models, page) for kind in kinds], env)):
        assert_clean_exit(proc)
        assert "=== apple contention" in proc.stderr and "=== apple profile" in proc.stderr
        if kind == "fork":
            assert "child exits" in proc.stdout and "child status 0" in proc.stdout


# A daemon thread runs a long batch while the main thread exits: the exit waits for it, says so
# once, and Ctrl-C ends the wait and the process at once, as an uncaught KeyboardInterrupt ends
# the interpreter, without finalising under the running call.
LONG_BATCH = r"""
import json, sys, threading, time
import cv2
import _norvaocr
models, page = json.loads(sys.argv[1]), sys.argv[2]
img = cv2.imread(page)
p = _norvaocr.Pipeline()
assert p.init(**models)
started = threading.Event()
def work():
    started.set()
    p.run_batch([img] * 150)
threading.Thread(target=work, daemon=True).start()
started.wait()
time.sleep(0.2)
print("main thread done")
"""


def test_ctrl_c_ends_an_exit_waiting_for_a_long_batch(tiny_models, test_models_dir, child_env):
    proc = subprocess.Popen([sys.executable, "-c", LONG_BATCH, json.dumps(tiny_models),
                             str(test_models_dir / "page_lines.png")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env)
    waiting = threading.Event()
    stderr = []

    def read_stderr():
        for line in proc.stderr:
            stderr.append(line)
            if "[Pipeline] exit waits for 1 engine call(s)" in line:
                waiting.set()

    reader = threading.Thread(target=read_stderr)
    reader.start()
    try:
        assert waiting.wait(timeout=60), "".join(stderr)[-2000:]
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        reader.join()
    text = "".join(stderr)
    assert proc.returncode == -signal.SIGINT, (proc.returncode, text[-2000:])
    assert text.count("exit waits for") == 1
    assert "[Pipeline] exit interrupted while 1 engine call(s) still run" in text
    for bad in ("terminate called", "Fatal Python error", "Exception ignored", "leaked"):
        assert bad not in text, text[-2000:]
    assert "main thread done" in proc.stdout.read()  # flushed before the process ended
