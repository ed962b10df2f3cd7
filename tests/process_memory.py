"""The process's own memory, as Linux reports it, for tests that watch it."""

import resource


def _statm_pages(field):
    with open("/proc/self/statm") as f:
        return int(f.read().split()[field]) * resource.getpagesize()


def resident_bytes():
    return _statm_pages(1)


def address_space_bytes():
    return _statm_pages(0)
