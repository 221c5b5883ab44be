"""How much memory the command may still take: what the kernel calls available, or less when
the process's control group has a lower limit."""
import os

UNLIMITED = 1 << 60  # cgroup files write "max" or a number near 2**63 for no limit


def _read(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


def _number(text):
    if text is None or text == "max":
        return None
    try:
        value = int(text)
    except ValueError:
        return None
    return value if value < UNLIMITED else None


def meminfo_available(path="/proc/meminfo"):
    for line in (_read(path) or "").splitlines():
        name, _, value = line.partition(":")
        if name == "MemAvailable" and value.split():
            return int(value.split()[0]) * 1024
    return None


def cgroup_room(cgroup_list="/proc/self/cgroup", root="/sys/fs/cgroup"):
    """Limit minus use of this process's memory cgroup and every parent, the smallest; None
    when none has a limit. Both the unified hierarchy and the older memory controller."""
    rooms = []
    for line in (_read(cgroup_list) or "").splitlines():
        hierarchy, controllers, path = (line.split(":", 2) + ["", ""])[:3]
        if hierarchy == "0" and controllers == "":
            base, limit, usage = root, "memory.max", "memory.current"
        elif "memory" in controllers.split(","):
            base, limit, usage = os.path.join(root, "memory"), "memory.limit_in_bytes", "memory.usage_in_bytes"
        else:
            continue
        parts = [p for p in path.split("/") if p]
        # Inside a cgroup namespace the listed path may not exist below the mount: the levels
        # that do are looked at.
        for depth in range(len(parts), -1, -1):
            folder = os.path.join(base, *parts[:depth])
            cap, used = _number(_read(os.path.join(folder, limit))), _number(_read(os.path.join(folder, usage)))
            if cap is not None:
                rooms.append(max(0, cap - (used or 0)))
    return min(rooms) if rooms else None


def available_memory(meminfo="/proc/meminfo", cgroup_list="/proc/self/cgroup", root="/sys/fs/cgroup"):
    """Bytes, or None when neither source says."""
    known = [v for v in (meminfo_available(meminfo), cgroup_room(cgroup_list, root)) if v is not None]
    return min(known) if known else None
