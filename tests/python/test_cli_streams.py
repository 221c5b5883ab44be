"""The norvaocr command's output and its workers when things go wrong: a closed or full
standard output, a closed pipe, Ctrl-C, SIGTERM, a worker killed; and how many workers the
machine holds."""
import os
import signal
import subprocess
import sys
import time

import pytest
from PIL import Image

from test_cli import COMMAND, HEADER, draw, norvaocr

PAGES = 24
# Enough pages that a run signalled a second after its first page is still reading, however
# fast the machine.
LONG_PAGES = 400


def frames(folder, count):
    """A TIFF of `count` frames, each naming its number."""
    path = folder / "pages.tif"
    first, *rest = [draw([f"Page number {k + 1}"]) for k in range(count)]
    first.save(path, save_all=True, append_images=rest)
    return path


@pytest.fixture(scope="module")
def tiff(tmp_path_factory):
    return frames(tmp_path_factory.mktemp("tiff"), PAGES)


@pytest.fixture(scope="module")
def long_tiff(tmp_path_factory):
    return frames(tmp_path_factory.mktemp("long-tiff"), LONG_PAGES)


@pytest.mark.parametrize("redirect", ["closed", "full"])
@pytest.mark.parametrize("args", [[], ["--json"], ["--workers", "2"], ["--version"], ["--help"]])
def test_output_that_cannot_be_written_is_one_line_and_exit_1(tiff, redirect, args):
    stdout = "exec >&-" if redirect == "closed" else "exec >/dev/full"
    command = " ".join(f"'{a}'" for a in [COMMAND, *args, tiff])
    out = subprocess.run(["sh", "-c", f"{stdout}; exec {command}"], stderr=subprocess.PIPE, text=True, timeout=600)
    assert out.returncode == 1
    reason = "it is closed" if redirect == "closed" else "No space left on device"
    assert out.stderr == f"norvaocr: cannot write to standard output: {reason}\n"


def children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(k) for k in f.read().split()]


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] == "Z"  # ended, not yet reaped
    except FileNotFoundError:
        return True


def start(*args, **kwargs):
    return subprocess.Popen([sys.executable, "-m", "norvaocr", *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **kwargs)


def first_page_then(process, act):
    """Waits for the first page's header, does `act`, and returns (stdout, stderr, the
    processes under the command when it acted)."""
    first = process.stdout.readline()
    assert first.startswith("==> "), first
    below = children(process.pid)
    act()
    # Through the same file objects: communicate() would read past what readline() buffered.
    out, err = process.stdout.read(), process.stderr.read()
    process.wait(timeout=600)
    return first + out, err, below


def assert_all_gone(pids):
    deadline = time.monotonic() + 10
    while not all(gone(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert all(gone(pid) for pid in pids), pids


def test_a_closed_pipe_ends_the_run_at_once_with_its_workers(long_tiff):
    """As `norvaocr ... | head -1`: the reader goes after the first line; the next write ends
    the command by SIGPIPE, quietly, and its workers with it."""
    process = start("--workers", "2", long_tiff)
    first = process.stdout.readline()
    assert first == f"==> {long_tiff}, page 1 <==\n"
    below = children(process.pid)
    process.stdout.close()
    assert process.wait(timeout=600) == -signal.SIGPIPE
    assert process.stderr.read() == ""
    assert_all_gone(below)


def test_ctrl_c_prints_every_page_read_in_order_then_stops(long_tiff):
    # Ctrl-C reaches the whole process group: the command and its workers.
    process = start("--workers", "2", long_tiff, start_new_session=True)
    out, err, below = first_page_then(process, lambda: (time.sleep(1), os.killpg(process.pid,
                                                                                         signal.SIGINT)))
    assert process.returncode == 130
    numbers = [int(n) for _, n in HEADER.findall(out)]
    assert numbers == list(range(1, len(numbers) + 1)) and len(numbers) < LONG_PAGES, out
    assert err.splitlines()[-1] == \
        f"norvaocr: interrupted: {LONG_PAGES - len(numbers)} of {LONG_PAGES} pages not read", err
    assert_all_gone(below)


def test_pages_read_after_one_still_in_flight_are_not_printed_on_ctrl_c():
    """Page 2 was in a worker's hands when Ctrl-C came, page 3 already read: page 1 is the
    last printed, so the output never skips a page."""
    from norvaocr import pool

    workers = object.__new__(pool.WorkerPool)  # the bookkeeping alone, no processes
    workers.next, workers.done = 1, {2: "page 3", 3: "page 4"}
    assert workers.finished() == []
    workers.done[1] = "page 2"  # read, then Ctrl-C came while the caller was printing it
    assert workers.finished() == [(1, "page 2"), (2, "page 3"), (3, "page 4")]


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP])
def test_sigterm_ends_the_command_and_its_workers(long_tiff, signum):
    process = start("--workers", "2", long_tiff)
    _, _, below = first_page_then(process, lambda: os.kill(process.pid, signum))
    assert process.returncode == -signum
    assert len(below) >= 2  # the workers (and the resource tracker)
    assert_all_gone(below)


def test_a_killed_worker_is_replaced_and_its_page_read_again(tiff):
    process = start("--workers", "2", tiff)
    killed = []

    def kill_a_worker():
        workers = [pid for pid in children(process.pid) if b"spawn" in open(f"/proc/{pid}/cmdline", "rb").read()]
        killed.append(workers[-1])
        os.kill(workers[-1], signal.SIGKILL)

    out, err, _ = first_page_then(process, kill_a_worker)
    assert process.returncode == 0, err  # every page was read in the end
    assert [int(n) for _, n in HEADER.findall(out)] == list(range(1, PAGES + 1)), (out, err)
    [said] = err.splitlines()
    assert said.startswith(f"norvaocr: {tiff}: page ") and "the worker reading it ended (killed by SIGKILL); " \
                                                          "reading it again" in said, err
    for k in range(PAGES):
        assert f"Page number {k + 1}".replace(" ", "") in out.replace(" ", "")


def test_a_page_whose_worker_dies_twice_is_named_and_the_rest_read(tiff, monkeypatch):
    """Whenever page 3 is handed to a worker, the worker is killed, as the out-of-memory killer
    would while it reads that page."""
    import _norvaocr

    from norvaocr import pages, pool
    from norvaocr.reader import Options

    give = pool.Worker.give

    def give_then_kill(worker, item):
        give(worker, item)
        if item[1].number == 3:
            os.kill(worker.process.pid, signal.SIGKILL)

    monkeypatch.setattr(pool.Worker, "give", give_then_kill)
    options = Options(models=dict(_norvaocr.default_models(), layout="", doc_ori=""), dpi=150, layout=False,
                      tables=False, orientation=False, threads=1)
    said = []
    workers = pool.WorkerPool(2, options, said.append)
    try:
        results = list(workers.results(pages.list_pages(str(tiff))[:5]))
    finally:
        workers.close()
    assert [r.record["page"] if r.record else None for r in results] == [1, 2, None, 4, 5]
    assert results[2].error == f"{tiff}: page 3: not read: the workers reading it ended (killed by SIGKILL the last time)"
    assert said == [f"{tiff}: page 3: the worker reading it ended (killed by SIGKILL); reading it again"]


@pytest.mark.parametrize("requested, cores, memory, want, said", [
    (4, 8, 16 << 30, 4, None),
    (32, 8, 64 << 30, 8, "--workers 32 lowered to 8: 8 usable cores"),
    (8, 8, 3 << 30, 3, "--workers 8 lowered to 3: 3.0 GiB of memory available, about 0.8 GiB per worker"),
    (4, 8, 100 << 20, 1, "--workers 4 lowered to 1: 0.1 GiB of memory available, about 0.8 GiB per worker"),
    (4, 8, None, 4, None),  # nothing says how much there is
])
def test_workers_are_bounded_by_cores_and_memory(monkeypatch, requested, cores, memory, want, said):
    from norvaocr import cli

    monkeypatch.setattr(cli, "usable_cores", lambda: cores)
    if memory is None:
        monkeypatch.setattr("norvaocr.memory.available_memory", lambda: None)
    lines = []
    assert cli.bound_workers(requested, False, lines.append, memory=memory) == want
    assert lines == ([said] if said else [])


@pytest.mark.parametrize("cgroup, files, want", [
    ("0::/job\n", {"job/memory.max": "2147483648", "job/memory.current": "1073741824"}, 1 << 30),
    ("0::/job\n", {"job/memory.max": "max", "job/memory.current": "5"}, 8 << 30),
    ("4:memory:/job\n", {"memory/job/memory.limit_in_bytes": "3221225472",
                         "memory/job/memory.usage_in_bytes": "1073741824"}, 2 << 30),
    ("4:memory:/job\n", {"memory/job/memory.limit_in_bytes": "9223372036854771712",
                         "memory/job/memory.usage_in_bytes": "1"}, 8 << 30),
    ("0::/a/b\n", {"a/memory.max": "1073741824", "a/memory.current": "0",  # a parent's limit counts
                   "a/b/memory.max": "max", "a/b/memory.current": "0"}, 1 << 30),
    # Both hierarchies listed: the least room counts, whichever is listed first.
    *[(cgroup, {"job/memory.max": str(v2), "job/memory.current": "0",
                "memory/job/memory.limit_in_bytes": str(v1), "memory/job/memory.usage_in_bytes": "0"}, min(v1, v2))
      for cgroup in ("0::/job\n4:memory:/job\n", "4:memory:/job\n0::/job\n")
      for v1, v2 in ((1 << 30, 3 << 30), (3 << 30, 1 << 30))],
])
def test_available_memory_is_the_least_of_the_kernel_and_the_cgroup(tmp_path, cgroup, files, want):
    from norvaocr.memory import available_memory

    (tmp_path / "meminfo").write_text("MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\n")
    (tmp_path / "cgroup").write_text(cgroup)
    for name, text in files.items():
        (tmp_path / "fs" / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / "fs" / name).write_text(text)
    assert available_memory(tmp_path / "meminfo", tmp_path / "cgroup", tmp_path / "fs") == want


def test_version_and_help():
    import _norvaocr

    version = norvaocr("--version")
    assert version.returncode == 0 and version.stdout == f"norvaocr {_norvaocr.__version__}\n"
    usage = norvaocr("--help")
    assert usage.returncode == 0 and "130 after Ctrl-C" in " ".join(usage.stdout.split())
