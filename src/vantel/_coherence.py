"""The magnitude squared coherence from three spectra, for every face that
gives one."""

from __future__ import annotations

import numpy as np


def coherence_of(pxx, pyy, pxy):
    """|Pxy|**2 / (Pxx Pyy) in the auto spectra's dtype; 0/0 gives NaN, as in SciPy."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return (np.abs(pxy.astype(np.complex128)) ** 2 / pxx / pyy).astype(pxx.dtype)
