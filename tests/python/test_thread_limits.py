"""Thread counts a process cannot have: init neither hangs nor crashes. The README's first
snippet runs under real limits: a per-user task limit (RLIMIT_NPROC, which a container's pids
limit resembles) and an address-space cap. The kernel does not enforce the task limit for root,
so those runs switch to a user id of their own first (setpriv), keeping only the capability to
read files whatever their modes. A hang is a failure by the subprocess time-out.

The runs are pinned to at most 4 CPUs, so that what the process starts besides the engine's
sessions is the same on every machine: OpenCV's pool starts a worker per CPU at its first
parallel section, and ends the process when it cannot."""
import json
import os
import subprocess
import sys

import pytest

from conftest import DEPS
from page_checks import squash
from test_output_streams import readme_snippet

# A user id no other process has, so that the tasks the limit counts are this test's alone.
OWN_USER = 50000 + os.getpid() % 10000
CPUS = sorted(os.sched_getaffinity(0))[:4]
SECONDS = 90  # the snippet takes a few seconds; a hung init never returns
FOUR_GIB = 4 << 30


@pytest.fixture(scope="module")
def snippet_dir(tmp_path_factory, sample_page):
    """The README's first snippet's directory: models through a .deps link, page.png."""
    import cv2

    d = tmp_path_factory.mktemp("snippet")
    (d / ".deps").symlink_to(DEPS.resolve(), target_is_directory=True)
    assert cv2.imwrite(str(d / "page.png"), sample_page[0])
    return d


def as_own_user():
    if os.geteuid() != 0:
        pytest.skip("switching to a user of its own needs root (as CI runs)")
    return ["setpriv", f"--reuid={OWN_USER}", f"--regid={OWN_USER}", "--clear-groups",
            "--inh-caps=+dac_override", "--ambient-caps=+dac_override"]


def limited(*, tasks=None, address_space=None):
    """The command prefix that runs a program under the limits given, on CPUS."""
    cmd = ["taskset", "-c", ",".join(map(str, CPUS))]
    cmd += as_own_user() if tasks is not None else []
    limits = ([f"--nproc={tasks}"] if tasks is not None else []) + \
             ([f"--as={address_space}"] if address_space is not None else [])
    return cmd + ["prlimit", *limits]


def child_env(tmp_path, threads):
    env = {k: v for k, v in os.environ.items() if k not in ("LOG_LEVEL", "LOG_FORMAT", "ORT_SHARED_POOL")}
    # numpy's BLAS would start a thread per core at import: the baseline stays one thread.
    env.update(ORT_NUM_THREADS=threads, OPENBLAS_NUM_THREADS="1", HOME=str(tmp_path))
    return env


def run_snippet(prefix, snippet_dir, env):
    try:
        return subprocess.run(prefix + [sys.executable, "-c", readme_snippet()], cwd=snippet_dir, env=env,
                              capture_output=True, text=True, timeout=SECONDS)
    except subprocess.TimeoutExpired:
        pytest.fail(f"init did not return within {SECONDS} s (ORT_NUM_THREADS={env['ORT_NUM_THREADS']})")


def logged(stderr, level):
    lines = []
    for raw in stderr.splitlines():
        try:
            line = json.loads(raw)
        except json.JSONDecodeError:
            continue
        if line.get("level") == level:
            lines.append(line)
    return lines


def assert_read_with_a_warning(proc, lines, threads):
    assert proc.returncode == 0, proc.stderr[-3000:]
    printed = squash(proc.stdout)
    assert [line for line in lines if squash(line) not in printed] == [], proc.stdout
    warnings = [w for w in logged(proc.stderr, "warn") if w.get("setting") == "ORT_NUM_THREADS"]
    assert warnings, proc.stderr[-3000:]
    assert str(warnings[0]["asked"]) == threads, warnings
    assert not logged(proc.stderr, "error"), proc.stderr[-3000:]


def test_more_threads_than_the_task_limit_leaves_are_lowered_and_the_page_reads(tmp_path, snippet_dir, sample_page):
    proc = run_snippet(limited(tasks=40), snippet_dir, child_env(tmp_path, "64"))
    assert_read_with_a_warning(proc, sample_page[1], "64")


@pytest.mark.parametrize("threads, limits", [
    ("100000", {"tasks": 40}),
    ("2147483647", {"tasks": 40}),
    ("100000", {"address_space": FOUR_GIB}),
    ("2147483647", {"address_space": FOUR_GIB}),
    ("99999999999999999999", {"address_space": FOUR_GIB}),
])
def test_a_huge_thread_count_is_lowered_never_a_crash(tmp_path, snippet_dir, sample_page, threads, limits):
    proc = run_snippet(limited(**limits), snippet_dir, child_env(tmp_path, threads))
    assert proc.returncode >= 0, f"killed by signal {-proc.returncode}: {proc.stderr[-3000:]}"
    assert_read_with_a_warning(proc, sample_page[1], threads)


# Threads held by another process of the same user: tasks the limit counts that the snippet's
# process cannot see among its own. Enough that the room it sees (the limit less its own
# threads) lets a session add several threads beyond the reserve that pools leave (8 and one
# per CPU), whatever else it runs.
HELD = 40 + len(CPUS)


@pytest.fixture()
def other_process_of_the_user():
    """A process of the same user holding HELD threads; its tasks, counted."""
    holder = subprocess.Popen(limited()[:3] + as_own_user() + [sys.executable, "-c", (
        "import threading, time\n"
        f"for _ in range({HELD}): threading.Thread(target=time.sleep, args=(600,), daemon=True).start()\n"
        "print('ready', flush=True)\n"
        "time.sleep(600)\n")], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "ready"
        yield HELD + 1
    finally:
        holder.kill()
        holder.wait()


def test_threads_that_cannot_start_make_init_false_naming_the_setting(tmp_path, snippet_dir,
                                                                      other_process_of_the_user):
    # The limit leaves the snippet's process one thread beyond its own first one.
    held = other_process_of_the_user
    proc = run_snippet(limited(tasks=held + 1 + 1), snippet_dir, child_env(tmp_path, "8"))
    assert proc.returncode == 1, proc.stderr[-3000:]
    assert "models did not load" in proc.stderr
    errors = logged(proc.stderr, "error")
    failures = [e for e in errors if e["msg"].startswith("a model session's threads cannot be started")]
    assert failures and all(e["setting"] == "ORT_NUM_THREADS" for e in failures), errors
    # The model itself is not blamed.
    assert not [e for e in errors if e["msg"] == "failed to load ONNX model"], errors
    assert [e.get("setting") for e in errors if e["msg"].startswith("init failed")] == ["ORT_NUM_THREADS"], errors


def test_opencvs_pool_is_fitted_to_the_room_left_after_init(tmp_path, snippet_dir, sample_page):
    # OpenCV's pool starts a worker per CPU (less one) at the page's first parallel section and
    # ends the process when one cannot start: with more CPUs than the limit leaves after init,
    # the pool is made smaller instead.
    cpus = sorted(os.sched_getaffinity(0))[:8]
    if len(cpus) < 6:
        pytest.skip("needs 6 CPUs for OpenCV's pool to want more threads than a small limit leaves")
    prefix = ["taskset", "-c", ",".join(map(str, cpus))] + as_own_user() + ["prlimit", f"--nproc={len(cpus) - 1}"]
    proc = run_snippet(prefix, snippet_dir, child_env(tmp_path, "1"))
    assert proc.returncode == 0, proc.stderr[-3000:]
    printed = squash(proc.stdout)
    assert [line for line in sample_page[1] if squash(line) not in printed] == [], proc.stdout
    pool = [w for w in logged(proc.stderr, "warn") if w.get("pool") == "OpenCV"]
    assert pool and pool[0]["asked"] == len(cpus) and pool[0]["used"] < len(cpus), proc.stderr[-3000:]
