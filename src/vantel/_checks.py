"""The checks of a call's arguments that need no signal, mirroring SciPy's
messages: threads, fs, scaling, average, detrend, axis, and the longest
transform FFTW takes. Every face calls these; none repeats them."""

from __future__ import annotations

import math
import operator

import numpy as np

from . import _engine
from ._platform import usable_cpus

# The choices the library offers, for every face (the command reads them here).
AVERAGES = ("mean", "median", "max", "min")
# A coherence is a ratio of mean spectra: the other averages give no coherence.
COHERENCE_AVERAGES = ("mean",)
DETRENDS = ("constant", "linear", "none")
SCALINGS = ("density", "spectrum")


def threads_of(threads) -> int:
    """None: every core this process may run on; else a positive int."""
    if threads is None:
        return usable_cpus()
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)):
        raise TypeError(f"threads must be an int or None, not {type(threads).__name__}")
    if not 1 <= threads <= _engine.MAX_THREADS:
        raise ValueError(f"threads={threads} must be between 1 and {_engine.MAX_THREADS}")
    return int(threads)


def fs_of(fs) -> float:
    if isinstance(fs, (str, bytes)):  # float() would parse it; SciPy's arithmetic refuses it
        raise TypeError(f"Sampling frequency fs must be a number, not {type(fs).__name__}")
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
    # SciPy takes int(axis): a float or a string of digits too.
    axis = operator.index(axis) if not isinstance(axis, (float, str)) else int(axis)
    if not -ndim <= axis < ndim:
        raise np.exceptions.AxisError(axis, ndim)
    return axis % ndim


# The longest transform FFTW's plans take (their lengths are C ints). Checked
# before anything of that size (a window, the frequencies) is allocated.
MAX_LENGTH = _engine.MAX_TRANSFORM_LENGTH


def _within_fftw(name: str, value: int) -> int:
    if value > MAX_LENGTH:
        raise ValueError(f"Parameter {name}={value} is longer than the longest transform FFTW takes, 2**31 - 1")
    return value
