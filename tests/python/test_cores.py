"""The command's use of the machine when the user names no --workers: the cores of its affinity
mask capped by its cgroup's CPU quota, in workers of a few threads each, within the pages and
the memory there are."""
import pytest

from norvaocr import cli, cores


def write_cgroup(tmp_path, lines, files):
    """A fake /proc/self/cgroup and cgroup tree: files maps paths below the root to text."""
    (tmp_path / "self_cgroup").write_text("".join(line + "\n" for line in lines))
    root = tmp_path / "fs"
    for path, text in files.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text + "\n")
    root.mkdir(exist_ok=True)
    return str(tmp_path / "self_cgroup"), str(root)


@pytest.mark.parametrize("lines, files, want", [
    # unified hierarchy: the job's own quota, rounded up
    (["0::/job"], {"job/cpu.max": "250000 100000"}, 3),
    (["0::/job"], {"job/cpu.max": "max 100000"}, None),
    # a parent's tighter quota binds its child
    (["0::/a/b"], {"a/cpu.max": "100000 100000", "a/b/cpu.max": "400000 100000"}, 1),
    # a path from another cgroup namespace: the levels that exist are read, the root included
    (["0::/gone/deeper"], {"cpu.max": "200000 100000"}, 2),
    # the older cpu controller, mounted as cpu,cpuacct; -1 is no quota
    (["4:cpu,cpuacct:/job", "0::/"], {"cpu,cpuacct/job/cpu.cfs_quota_us": "150000",
                                      "cpu,cpuacct/job/cpu.cfs_period_us": "100000"}, 2),
    (["4:cpu,cpuacct:/job"], {"cpu,cpuacct/job/cpu.cfs_quota_us": "-1",
                              "cpu,cpuacct/job/cpu.cfs_period_us": "100000"}, None),
    # unreadable or odd files say nothing rather than a wrong number
    (["0::/job"], {"job/cpu.max": "abc 100000"}, None),
    (["0::/job"], {"job/cpu.max": "100000 0"}, None),
    (["0::/job"], {}, None),
    ([], {}, None),
])
def test_cgroup_quota_in_whole_cores(tmp_path, lines, files, want):
    assert cores.cgroup_cores(*write_cgroup(tmp_path, lines, files)) == want


@pytest.mark.parametrize("affinity, quota, want", [(8, None, 8), (8, 2, 2), (2, 8, 2), (1, None, 1)])
def test_usable_cores_are_the_affinity_mask_capped_by_the_quota(monkeypatch, affinity, quota, want):
    monkeypatch.setattr(cores.os, "sched_getaffinity", lambda pid: set(range(affinity)))
    monkeypatch.setattr(cores, "cgroup_cores", lambda: quota)
    assert cores.usable_cores() == want


GIB = 1 << 30


@pytest.mark.parametrize("usable, pages, memory, layout, want", [
    (8, 100, 64 * GIB, False, 8 // cli.THREADS_PER_WORKER),
    (16, 100, 64 * GIB, False, 16 // cli.THREADS_PER_WORKER),
    (8, 1, 64 * GIB, False, 1),                 # one page: one worker, all the threads
    (1, 100, 64 * GIB, False, 1),               # one core
    (8, 100, GIB + (GIB >> 1), False, 1),       # memory for one worker
    (64, 100, 8 * GIB, True, 8 * GIB // cli.WORKER_BYTES["layout"]),
    (8, 100, None, False, 8 // cli.THREADS_PER_WORKER),  # nothing says how much memory
])
def test_default_workers_fill_the_usable_cores(monkeypatch, usable, pages, memory, layout, want):
    monkeypatch.setattr(cli, "usable_cores", lambda: usable)
    monkeypatch.setattr("norvaocr.memory.available_memory", lambda: memory)
    assert cli.default_workers(pages, layout) == want


@pytest.mark.parametrize("affinity, quota, pages", [(8, None, 40), (8, 2, 40), (3, None, 40), (8, None, 1)])
def test_the_command_sizes_its_run_to_the_mask_and_quota(monkeypatch, affinity, quota, pages):
    """Without --workers: workers times threads per worker covers the usable cores once."""
    monkeypatch.setattr(cores.os, "sched_getaffinity", lambda pid: set(range(affinity)))
    monkeypatch.setattr(cores, "cgroup_cores", lambda: quota)
    monkeypatch.setattr(cli, "usable_cores", cores.usable_cores)
    monkeypatch.setattr("norvaocr.memory.available_memory", lambda: 64 * GIB)
    monkeypatch.delenv("ORT_NUM_THREADS", raising=False)
    args = cli.parse_args(["x.png"])
    assert args.workers is None
    args.workers = cli.default_workers(pages, False)
    threads = cli.choose_options(args, {"det": "d", "rec": "r", "dict": "t"}, print).threads
    usable = min(affinity, quota or affinity)
    assert args.workers <= pages
    assert args.workers * threads <= usable and args.workers * (threads + 1) > usable
