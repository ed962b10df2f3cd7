"""The one constructor of the engine's estimate states (``_engine.State``),
for Welch's estimates, the multitaper's weighted taper average, streaming and
Dask alike."""

from __future__ import annotations

import numpy as np

from . import _engine


def new_state(*, kind, average, detrend, scaling, nperseg, noverlap, nfft, fs, onesided, complex_samples, window,
              channels, taper_weights=None, omit_nonfinite=False):
    """A fresh state. `window` is one window or rows of tapers averaged with
    `taper_weights`. A detrend function is applied in Python before the
    engine sees the segments, which it then takes back to back: that state
    detrends nothing and overlaps nothing. With omit_nonfinite, segments
    holding a NaN or an infinity are left out (nan_policy='omit')."""
    custom = callable(detrend)
    return _engine.State(kind=kind, average=average, detrend="none" if custom else detrend, scaling=scaling,
                         nperseg=nperseg, noverlap=0 if custom else noverlap, nfft=nfft, fs=fs, onesided=onesided,
                         complex_samples=complex_samples, window=np.ascontiguousarray(window, dtype=np.float64),
                         channels=channels,
                         taper_weights=None if taper_weights is None else np.ascontiguousarray(taper_weights,
                                                                                               dtype=np.float64),
                         omit_nonfinite=omit_nonfinite)
