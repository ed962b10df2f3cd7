"""The bandwidth in Hz and the fmin/fmax band of vantel's multitaper
functions (``multitaper``, ``multitaper_csd``, ``multitaper_coherence``), as
MNE-Python states them.

- ``bandwidth`` (Hz) is the alternative to ``NW``: MNE's mapping,
  ``NW = bandwidth * n / (2 * fs)`` for tapers of n samples (the signal, or
  ``nperseg``); neither given is NW = 4, MNE's default.
- ``fmin``/``fmax`` keep the bins f with fmin <= f <= fmax (MNE's mask); the
  estimate is computed whole and cut, the confidence interval too.
"""

from __future__ import annotations

import math

import numpy as np

DEFAULT_NW = 4.0


def nw_of(NW, bandwidth, fs, length):
    """The time-half-bandwidth product from NW or bandwidth (not both)."""
    if bandwidth is None:
        return DEFAULT_NW if NW is None else NW
    if NW is not None:
        raise ValueError(f"give NW or bandwidth, not both (NW={NW!r}, bandwidth={bandwidth!r})")
    try:
        bandwidth = float(bandwidth)
    except (TypeError, ValueError):
        raise ValueError(f"bandwidth={bandwidth!r} must be a number of Hz") from None
    if not (math.isfinite(bandwidth) and bandwidth > 0):
        raise ValueError(f"bandwidth={bandwidth} must be a finite number of Hz above 0")
    return bandwidth * length / (2.0 * fs)


def band_of(freqs, fmin, fmax):
    """The indices of the bins within [fmin, fmax], or None for all of them."""
    if fmin is None and fmax is None:
        return None
    low = -np.inf if fmin is None else _frequency(fmin, "fmin")
    high = np.inf if fmax is None else _frequency(fmax, "fmax")
    if low > high:
        raise ValueError(f"fmin={fmin} must not exceed fmax={fmax}")
    keep = np.flatnonzero((freqs >= low) & (freqs <= high))
    if keep.size == 0:
        spacing = f" (bins are {abs(freqs[1] - freqs[0]):g} Hz apart)" if len(freqs) > 1 else ""
        raise ValueError(f"no frequency bin lies between fmin={fmin} and fmax={fmax}{spacing}")
    if keep.size == len(freqs):
        return None
    if np.all(np.diff(keep) == 1):
        return slice(int(keep[0]), int(keep[-1]) + 1)
    return keep


def _frequency(value, name):
    try:
        value = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name}={value!r} must be a number of Hz") from None
    if math.isnan(value):
        raise ValueError(f"{name} must not be NaN")
    return value


def cut(band, freqs, *arrays, axis):
    """(freqs, *arrays) cut to the band along axis (arrays may be tuples of
    arrays, as a confidence interval's bounds)."""
    if band is None:
        return (freqs, *arrays)

    def take(a):
        if isinstance(a, tuple):
            return tuple(take(b) for b in a)
        index = [slice(None)] * a.ndim
        index[axis] = band
        return a[tuple(index)]

    return (freqs[band], *(take(a) for a in arrays))
