"""How many cores the command may use: those of its affinity mask, capped by the CPU quota of
its control group (a container limited to two CPUs still sees every host CPU in its mask)."""
import math
import os

from .memory import _read


def affinity_cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # no affinity masks on this platform
        return os.cpu_count() or 1


def _quota(limit, period):
    """Whole cores of a quota and its period, rounded up; None for no quota or unreadable text."""
    try:
        limit, period = int(limit), int(period)
    except (TypeError, ValueError):  # "max", missing files
        return None
    if limit <= 0 or period <= 0:  # v1 writes -1 for no quota
        return None
    return max(1, math.ceil(limit / period))


def cgroup_cores(cgroup_list="/proc/self/cgroup", root="/sys/fs/cgroup"):
    """The smallest CPU quota of this process's cgroup and its parents, in whole cores; None
    when none has one. Both the unified hierarchy (cpu.max) and the older cpu controller."""
    quotas = []
    for line in (_read(cgroup_list) or "").splitlines():
        hierarchy, controllers, path = (line.split(":", 2) + ["", ""])[:3]
        if hierarchy == "0" and controllers == "":
            def read(folder):
                return ((_read(os.path.join(folder, "cpu.max")) or "").split() + [None, None])[:2]
            base = root
        elif "cpu" in controllers.split(","):
            def read(folder):
                return (_read(os.path.join(folder, "cpu.cfs_quota_us")),
                        _read(os.path.join(folder, "cpu.cfs_period_us")))
            base = os.path.join(root, controllers)
            if not os.path.isdir(base):
                base = os.path.join(root, "cpu")
        else:
            continue
        parts = [p for p in path.split("/") if p]
        # Inside a cgroup namespace the listed path may not exist below the mount: the levels
        # that do are looked at.
        for depth in range(len(parts), -1, -1):
            cores = _quota(*read(os.path.join(base, *parts[:depth])))
            if cores is not None:
                quotas.append(cores)
    return min(quotas) if quotas else None


def usable_cores():
    cores = affinity_cores()
    quota = cgroup_cores()
    return max(1, min(cores, quota) if quota else cores)
