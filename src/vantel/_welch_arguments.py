"""Argument handling for vantel.welch, csd and coherence, mirroring SciPy.

Everything SciPy decides from the arguments is decided here in the same way and
order (defaults, the nperseg fallback and its warning, noverlap and nfft, the
output dtype, the frequencies), with SciPy's exception classes and messages
that name the argument. The engine then only ever sees checked numbers and
aligned arrays of the four dtypes it computes in.
"""

from __future__ import annotations

import functools
import math
import operator
import warnings
from dataclasses import dataclass

import numpy as np

from ._platform import usable_cpus

# The choices the library offers, for every face (the command reads them here).
AVERAGES = ("mean", "median", "max", "min")
# A coherence is a ratio of mean spectra: the other averages give no coherence.
COHERENCE_AVERAGES = ("mean",)
DETRENDS = ("constant", "linear", "none")
SCALINGS = ("density", "spectrum")


@dataclass(frozen=True)
class Plan:
    """The checked arguments of one call."""

    nperseg: int
    noverlap: int
    nfft: int
    window: np.ndarray
    onesided: bool
    detrend: object  # "none", "constant", "linear" or a callable
    scaling: str
    fs: float
    average: str
    threads: int
    freqs: np.ndarray


def threads_of(threads) -> int:
    """None: every core this process may run on; else a positive int."""
    if threads is None:
        return usable_cpus()
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)):
        raise TypeError(f"threads must be an int or None, not {type(threads).__name__}")
    if not 1 <= threads <= 1024:
        raise ValueError(f"threads={threads} must be between 1 and 1024")
    return int(threads)


def fs_of(fs) -> float:
    fs = float(fs)
    if not (math.isfinite(fs) and fs > 0):
        raise ValueError(f"Sampling frequency fs={fs} must be finite and positive!")
    return fs


def scaling_of(scaling) -> str:
    if scaling not in SCALINGS:
        # SciPy's words, which print its table of scalings and their modes.
        raise ValueError(f"Parameter {scaling=} not in {{'spectrum': 'magnitude', 'density': 'psd'}}!")
    return scaling


def average_of(average) -> str:
    if average not in AVERAGES:
        raise ValueError(f"Parameter {average=} must be 'mean', 'median', 'max' or 'min'!")
    return average


def detrend_of(detrend):
    """'none', 'constant', 'linear' or the callable itself."""
    if detrend is False or detrend is None:
        return "none"
    if isinstance(detrend, str):
        if detrend not in ("constant", "linear"):
            raise ValueError("Trend type must be 'linear' or 'constant'.")
        return detrend
    if callable(detrend):
        return detrend
    raise ValueError(f"Parameter detrend={detrend!r} is not a str, function or False!")


def axis_of(axis, ndim: int) -> int:
    """The axis as a non-negative index; out of range raises numpy's AxisError
    (an IndexError, as SciPy raises, and a ValueError)."""
    axis = operator.index(axis) if not isinstance(axis, float) else int(axis)
    if not -ndim <= axis < ndim:
        raise np.exceptions.AxisError(axis, ndim)
    return axis % ndim


@functools.lru_cache(maxsize=64)
def _named_window(window, nperseg: int) -> np.ndarray:
    from scipy.signal import get_window

    w = np.asarray(get_window(window, nperseg), dtype=np.float64)
    w.setflags(write=False)
    return w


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
        try:
            win = _named_window(window, nperseg)
        except TypeError:  # an unhashable tuple: no cache
            from scipy.signal import get_window

            win = np.asarray(get_window(window, nperseg), dtype=np.float64)
    else:
        win = np.asarray(window)
        if win.ndim != 1:
            raise ValueError(f"Parameter window must be 1d, but window.shape={win.shape}!")
        if np.iscomplexobj(win):
            raise ValueError("Parameter window must be real-valued!")
        win = np.ascontiguousarray(win, dtype=np.float64)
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


def plan_of(*, n, complex_input, fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling, average,
            threads, stacklevel, warn_complex=True) -> Plan:
    """Checks every argument for a signal of n samples (n >= 1)."""
    win, nperseg = window_of(window, nperseg, n, stacklevel + 1)
    nfft = int(nfft) if nfft is not None else nperseg
    if nfft < nperseg:
        raise ValueError(f"{nfft=} must be greater than or equal to {nperseg=}!")
    noverlap = int(noverlap) if noverlap is not None else nperseg // 2
    if noverlap >= nperseg:
        raise ValueError(f"{noverlap=} must be less than {nperseg=}!")
    onesided = bool(return_onesided)
    if complex_input and onesided:
        if warn_complex:
            warnings.warn("Input data is complex, switching to return_onesided=False", stacklevel=stacklevel)
        onesided = False
    scaling = scaling_of(scaling)
    fs = fs_of(fs)
    freqs = np.fft.rfftfreq(nfft, 1 / fs) if onesided else np.fft.fftfreq(nfft, 1 / fs)
    return Plan(nperseg, noverlap, nfft, win, onesided, detrend, scaling, fs, average, threads, freqs)


# Input dtypes the engine computes in single precision without loss: their
# values are exact in float32, and SciPy's results for them are float32.
_SINGLE_EXACT = {np.dtype(t) for t in (np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.float16, np.float32)}


def compute_dtype(arrays) -> np.dtype:
    """The engine's dtype for these inputs: complex if any is, single precision
    when every input is exact in float32."""
    complex_input = any(np.iscomplexobj(a) for a in arrays)
    single = all(a.dtype in _SINGLE_EXACT or a.dtype == np.complex64 for a in arrays)
    if complex_input:
        return np.dtype(np.complex64 if single else np.complex128)
    return np.dtype(np.float32 if single else np.float64)


def engine_array(a: np.ndarray, dtype: np.dtype) -> np.ndarray:
    """a in the engine's dtype, native byte order and aligned; a view of a
    itself whenever it already is (no copy of the input)."""
    if a.dtype != dtype or not a.flags.aligned or not a.dtype.isnative:
        a = np.array(a, dtype=dtype, copy=True)
    return a


def spectrum_axis(axis: int, axis_x: int, outer: tuple, two_inputs: bool) -> int:
    """Where results put the frequency axis, as SciPy does: at x's axis for
    one input; for two, at `axis` counted in their broadcast shape."""
    if not two_inputs:
        return axis_x
    return axis if axis >= 0 else len(outer) + 1 + axis


def shaped_spectrum(p, outer: tuple, out_axis: int, dtype):
    """An engine result of shape (channels, frequencies) in the caller's
    channel shape and dtype, its frequency axis at out_axis (None stays None)."""
    if p is None:
        return None
    p = p.reshape(outer + (p.shape[-1],))
    return np.moveaxis(p, -1, out_axis).astype(dtype, copy=False)


def coherence_of(pxx, pyy, pxy):
    """|Pxy|**2 / (Pxx Pyy) in the auto spectra's dtype; 0/0 gives NaN, as in SciPy."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return (np.abs(pxy.astype(np.complex128)) ** 2 / pxx / pyy).astype(pxx.dtype)
