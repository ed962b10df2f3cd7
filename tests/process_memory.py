"""The process's own memory, as Linux reports it, for tests that watch it."""

import resource


def _statm_pages(field):
    with open("/proc/self/statm") as f:
        return int(f.read().split()[field]) * resource.getpagesize()


def resident_bytes():
    return _statm_pages(1)


def address_space_bytes():
    return _statm_pages(0)


def _status_bytes(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise LookupError(field)


def peak_resident_growth(work):
    """How far the resident size peaked above where it stood, while work()
    ran: the peak is reset first (ru_maxrss would keep an earlier, higher
    peak, such as an import's)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = _status_bytes("VmRSS")
    work()
    return _status_bytes("VmHWM") - before
