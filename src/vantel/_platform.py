"""What the machine offers this process: cores and memory, wherever Python runs.

``os.sched_getaffinity`` exists on Linux only and ``SC_AVPHYS_PAGES`` counts
free pages (not the page cache the kernel gives back on demand), so both are
asked for only where they mean what is wanted.
"""

from __future__ import annotations

import os


def usable_cpus() -> int:
    """The cores this process may run on: its affinity where the platform
    tells it, else every core of the machine (at least 1)."""
    count = getattr(os, "process_cpu_count", None)  # Python 3.13
    if count is not None:
        return max(1, count() or 1)
    if hasattr(os, "sched_getaffinity"):
        return max(1, len(os.sched_getaffinity(0)))
    return max(1, os.cpu_count() or 1)


def available_memory() -> int | None:
    """Bytes this process can still allocate, or None when nothing tells.

    The least of what the machine can give without swapping (MemAvailable:
    free pages and the cache the kernel drops on demand) and the headroom the
    process's own limits leave: RLIMIT_AS above its address space, RLIMIT_DATA
    above its data segment. Under ``ulimit -v`` the limit, not the machine's
    free memory, is what a large allocation meets."""
    bounds = [_machine_available()]
    usage = _process_usage()
    try:
        import resource
    except ImportError:  # Windows
        resource = None
    if resource is not None:
        for name, used in (("RLIMIT_AS", usage.get("VmSize")), ("RLIMIT_DATA", usage.get("VmData"))):
            limit = getattr(resource, name, None)
            if limit is None or used is None:
                continue
            soft, _ = resource.getrlimit(limit)
            if soft != resource.RLIM_INFINITY:
                bounds.append(max(0, soft - used))
    known = [b for b in bounds if b is not None]
    return min(known) if known else None


def _machine_available() -> int | None:
    try:
        with open("/proc/meminfo", "rb") as f:
            for line in f:
                if line.startswith(b"MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        import psutil
    except ImportError:
        psutil = None
    if psutil is not None:
        return int(psutil.virtual_memory().available)
    try:  # free pages only: less than the system could give, never more
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return None


def _process_usage() -> dict:
    """The process's address space (VmSize) and data segment (VmData) in
    bytes, where the platform tells them."""
    try:
        with open("/proc/self/status", "rb") as f:
            return {key.decode(): int(value.split()[0]) * 1024 for key, _, value in
                    (line.partition(b":") for line in f) if key in (b"VmSize", b"VmData")}
    except (OSError, ValueError, IndexError):
        pass
    try:
        import psutil
    except ImportError:
        return {}
    # On other systems the virtual size is the nearest to what RLIMIT_AS counts.
    return {"VmSize": int(psutil.Process().memory_info().vms)}
