"""The argument checks that ``vantel.mne``'s functions share, with MNE's
messages: one validator per kind of argument, as MNE has them."""

from __future__ import annotations

import numbers
import operator

import numpy as np

from ._platform import usable_cpus


def check_option(parameter, value, allowed):
    """value if it is one of allowed, else MNE's ValueError naming them."""
    if value in allowed:
        return value
    allowed = list(allowed)
    if len(allowed) == 1:
        options = f"The only allowed value is {allowed[0]!r}"
    elif len(allowed) == 2:
        options = "Allowed values are " + " and ".join(repr(v) for v in allowed)
    else:
        options = "Allowed values are " + ", ".join(repr(v) for v in allowed[:-1]) + f", and {allowed[-1]!r}"
    raise ValueError(f"Invalid value for the {parameter!r} parameter. {options}, but got {value!r} instead.")


def ensure_int(value, name, must_be="an int"):
    """value as an int (bools refused), else MNE's TypeError."""
    try:
        if isinstance(value, bool):
            raise TypeError
        return int(operator.index(value))
    except TypeError:
        raise TypeError(f"{name} must be {must_be}, got {type(value)}") from None


def frequency_slice(freqs, fmin, fmax):
    """The slice of the bins within [fmin, fmax] (MNE's mask: they are
    contiguous), or None when there are none."""
    keep = np.flatnonzero((freqs >= fmin) & (freqs <= fmax))
    if keep.size == 0:
        return None
    return slice(int(keep[0]), int(keep[-1]) + 1)


def threads_of_jobs(n_jobs) -> int:
    """MNE's (joblib's) n_jobs as threads: None is 1, -1 every core, -2 all
    but one, and so on."""
    if n_jobs is None:
        return 1
    if isinstance(n_jobs, bool) or not isinstance(n_jobs, numbers.Integral):
        raise TypeError(f"n_jobs must be an int or None, got {type(n_jobs).__name__}")
    n_jobs = int(n_jobs)
    if n_jobs == 0:
        raise ValueError("n_jobs must not be 0")
    cores = usable_cpus()
    threads = n_jobs if n_jobs > 0 else max(1, cores + 1 + n_jobs)
    return min(threads, 1024)


def decim_slice(decim) -> slice:
    """MNE's decim (an int, or a slice of the times) as a slice with a step;
    a step below 1 is refused (MNE fails on it later, or reverses time)."""
    if isinstance(decim, bool) or not isinstance(decim, (numbers.Integral, slice)):
        raise ValueError(f"decim must be an integer or a slice, got {type(decim)} instead.")
    if not isinstance(decim, slice):
        decim = slice(None, None, int(decim))
    if decim.step is None:
        decim = slice(decim.start, decim.stop, 1)
    if decim.step < 1:
        raise ValueError(f"decim must be at least 1, got {decim.step}")
    return decim


def kept_times(decim: slice, n: int):
    """(first sample, step, count) of the times a decim slice keeps of n."""
    start, _, step = decim.indices(n)
    count = len(range(*decim.indices(n)))
    return start, step, count
