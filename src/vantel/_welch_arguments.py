"""The arguments of a Welch estimate, mirroring SciPy.

Everything SciPy decides from the arguments is decided here and in the files
this one calls (``_checks``, ``_windows``, ``_signals``), once, in the same
way and order (defaults, the nperseg fallback and its warning, noverlap and
nfft, the output dtype, the frequencies), with SciPy's exception classes and
messages that name the argument. A call goes through three steps:

1. ``WelchArguments.check``: what needs no signal (threads, average, detrend,
   scaling, fs);
2. ``prepare``: the signals with their signal axis last and their other axes
   broadcast together (views, not copies), the engine's dtype, the output
   dtypes, the length and where results put the frequency axis;
3. ``WelchArguments.fit``: what depends on the signal's length and kind (the
   window, nperseg, nfft, noverlap, one or two sides, the frequencies).

The engine then only ever sees checked numbers and views of the four dtypes it
computes in, through ``new_state`` and ``accumulate``.
"""

from __future__ import annotations

import dataclasses
import warnings
from dataclasses import dataclass

import numpy as np

from ._checks import _within_fftw, average_of, detrend_of, fs_of, scaling_of, threads_of
from ._custom_detrend import accumulate_detrended
from ._segmenting import Segmenting
from ._states import new_state
from ._windows import window_of


@dataclass(frozen=True, eq=False)
class WelchArguments(Segmenting):
    """The checked arguments of an estimate.

    ``check`` makes them from a caller's arguments and checks those that need
    no signal; ``fit`` then fixes, for a signal of a given length and kind,
    the fields that depend on it. Until then ``fs``, ``scaling``, ``window``,
    ``nperseg``, ``noverlap`` and ``nfft`` hold the caller's values as given, and
    ``onesided`` and ``freqs`` are None."""

    fs: float
    scaling: str
    average: str
    detrend: object  # "none", "constant", "linear" or a callable
    threads: int
    return_onesided: object
    window: object  # fitted: its values, float64
    nperseg: int | None
    noverlap: int | None
    nfft: int | None
    onesided: bool | None = None
    freqs: np.ndarray | None = None

    @classmethod
    def check(cls, *, fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling, average,
              threads) -> WelchArguments:
        """The arguments of welch, csd and the streaming estimators, those that
        need no signal checked. scaling and fs are checked by fit, after the
        segments' arguments, in SciPy's order (csd(x, x, 0, nperseg=0) reports
        nperseg)."""
        threads = threads_of(threads)
        average = average_of(average)
        detrend = detrend_of(detrend)
        return cls(fs, scaling, average, detrend, threads, return_onesided, window, nperseg, noverlap, nfft)

    def fit(self, n: int, complex_samples: bool, *, stacklevel: int, warn_complex: bool = True) -> WelchArguments:
        """These arguments for a signal of n samples (n >= 1), real or complex,
        as SciPy fixes them. stacklevel is warnings.warn's, seen from the
        caller of fit."""
        win, nperseg = window_of(self.window, self.nperseg, n, stacklevel + 2)
        nfft = _within_fftw("nfft", int(self.nfft) if self.nfft is not None else nperseg)
        if nfft < nperseg:
            raise ValueError(f"{nfft=} must be greater than or equal to {nperseg=}!")
        noverlap = int(self.noverlap) if self.noverlap is not None else nperseg // 2
        if noverlap >= nperseg:
            raise ValueError(f"{noverlap=} must be less than {nperseg=}!")
        onesided = bool(self.return_onesided)
        if complex_samples and onesided:
            if warn_complex:
                warnings.warn("Input data is complex, switching to return_onesided=False", stacklevel=stacklevel + 1)
            onesided = False
        scaling, fs = scaling_of(self.scaling), fs_of(self.fs)
        freqs = np.fft.rfftfreq(nfft, 1 / fs) if onesided else np.fft.fftfreq(nfft, 1 / fs)
        return dataclasses.replace(self, fs=fs, scaling=scaling, window=win, nperseg=nperseg, noverlap=noverlap,
                                   nfft=nfft, onesided=onesided, freqs=freqs)

    # What follows needs fitted arguments (step and segments_in too).

    def new_state(self, kind: str, channels: int, complex_samples: bool, *, omit_nonfinite: bool = False):
        """A fresh engine state of these settings. A detrend function is
        applied in Python (see accumulate): its state then takes the detrended
        segments back to back and detrends nothing itself. With
        omit_nonfinite, segments holding a NaN or an infinity are left out
        (nan_policy='omit')."""
        return new_state(kind=kind, average=self.average, detrend=self.detrend, scaling=self.scaling,
                         nperseg=self.nperseg, noverlap=self.noverlap, nfft=self.nfft, fs=self.fs,
                         onesided=self.onesided, complex_samples=complex_samples, window=self.window,
                         channels=channels, omit_nonfinite=omit_nonfinite)

    def accumulate(self, state, signals, length: int = -1) -> None:
        """Adds the whole segments of `signals` (one or two arrays, samples
        last, the shorter zero-padded to `length`; -1: their own) to a state
        that new_state made."""
        if callable(self.detrend):
            n = signals[0].shape[-1] if length < 0 else length
            accumulate_detrended(state, signals, self.segments_in(n), self)
        else:
            state.accumulate(*signals, length=length, threads=self.threads)


def check_alone_bins(n: int, alone: int, pair: int) -> None:
    """Refuses a coherence whose shorter input, of n samples, gives its own
    auto spectrum `alone` frequencies against the pair's `pair` (SciPy's
    welch of it fell back to a shorter nperseg), where SciPy fails to
    broadcast the two."""
    if alone != pair:
        raise ValueError(f"the shorter input's {n} samples give its own spectrum {alone} frequencies against the "
                         f"pair's {pair}: give nperseg (and nfft) no longer than {n}")
