"""The window of an estimate: a name made once per (name, nperseg) and kept
in a bytes-bounded cache, or values given by the caller, checked as SciPy
checks them, with the nperseg fallback and its warning."""

from __future__ import annotations

import warnings

import numpy as np

from ._checks import _within_fftw
from ._lru_cache import KeptValues

class _WindowCache(KeptValues):
    """Named windows by (name, nperseg), read-only, bounded by their bytes:
    the least recently used go first. A bound on entries alone kept 64
    windows of any size (gigabytes for huge nperseg)."""

    def __init__(self, max_bytes: int):
        super().__init__(max_bytes, lambda w: w.nbytes)

    def __call__(self, window, nperseg: int) -> np.ndarray:
        key = (window, nperseg)
        try:
            hash(key)
        except TypeError:  # a tuple with an unhashable parameter: made, not kept
            return self._made(window, nperseg)
        return self._kept.get(key, lambda: self._made(window, nperseg))

    @staticmethod
    def _made(window, nperseg: int) -> np.ndarray:
        from scipy.signal import get_window

        w = np.asarray(get_window(window, nperseg), dtype=np.float64)
        w.setflags(write=False)
        return w

    bytes = KeptValues.nbytes


_named_window = _WindowCache(64 << 20)


def _window_values(window) -> np.ndarray:
    """A window given as values, checked: 1-D, real, float64."""
    win = np.asarray(window)
    if win.ndim != 1:
        raise ValueError(f"Parameter window must be 1d, but window.shape={win.shape}!")
    if np.iscomplexobj(win):
        raise ValueError("Parameter window must be real-valued!")
    return np.ascontiguousarray(win, dtype=np.float64)


def window_of(window, nperseg, n: int, stacklevel: int):
    """(window values, nperseg) as SciPy's csd derives them for a signal of
    n samples, with its warning when nperseg is longer than the signal."""
    if isinstance(window, (str, tuple)):
        nperseg = int(nperseg) if nperseg is not None else 256
        if nperseg < 1:
            raise ValueError(f"Parameter {nperseg=} is not a positive integer!")
        if n < nperseg:
            warnings.warn(
                f"{nperseg=} is greater than signal length max(len(x), len(y)) = {n}, using nperseg = {n}",
                stacklevel=stacklevel,
            )
            nperseg = n
        _within_fftw("nperseg", nperseg)
        win = _named_window(window, nperseg)
    else:
        win = _window_values(window)
        if nperseg is None:
            nperseg = len(win)
    if nperseg != len(win):
        raise ValueError(f"{nperseg=} does not equal {len(win)=}")
    nperseg = int(nperseg)
    if nperseg < 1:
        raise ValueError(f"Parameter {nperseg=} is not a positive integer!")
    if n < nperseg:
        raise ValueError(f"{nperseg=} (the window's length) is greater than the signal length {n}!")
    if not np.all(np.isfinite(win)):
        raise ValueError("Parameter window must hold finite values!")
    return win, nperseg
