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
