"""Filter banks on the engine: signals convolved with many filters by FFT.

The one road from Python to ``_engine.wavelet_bank`` for every wavelet
transform (``vantel.cwt``, ``vantel.mne.tfr_array_morlet`` and their Dask
forms):

- the filters are given as taps in time; output sample t of a filter is
  sample t + shift of the full convolution (``same_shift`` gives the 'same'
  mode that SciPy's and MNE's convolutions centre);
- the transform length is the shortest 2, 3, 5, 7-smooth length that keeps
  every filter's output free of wrap-around (``transform_length``);
- taps go to the engine in batches of at most ``batch_taps`` values, so that
  a bank of long wavelets never holds all of them at once.
"""

from __future__ import annotations

import functools

import numpy as np

from . import _engine

# Taps handed to the engine at once, at least (16 bytes each): memory beyond
# the output stays a few MiB plus what the engine's threads hold.
_BATCH_TAPS = 1 << 19


@functools.lru_cache(maxsize=1024)
def fast_length(n: int) -> int:
    """The smallest length >= n whose prime factors are 2, 3, 5 and 7 (the
    lengths FFTW transforms fastest, and whose plans the cache measures)."""
    best = 1 << max(0, (n - 1).bit_length())
    p7 = 1
    while p7 < best:
        p5 = p7
        while p5 < best:
            p3 = p5
            while p3 < best:
                m = p3
                while m < n:
                    m *= 2
                best = min(best, m)
                p3 *= 3
            p5 *= 5
        p7 *= 7
    return max(best, 1)


def same_shift(length: int) -> int:
    """The shift of 'same' mode: the full convolution's centred samples."""
    return (length - 1) // 2


def reach(length: int, shift: int) -> int:
    """How far past the signal a filter's convolution reaches, either side."""
    return max(shift, length - 1 - shift)


def transform_length(n: int, lengths, shifts) -> int:
    return fast_length(n + max((reach(m, s) for m, s in zip(lengths, shifts)), default=0))


def batch_taps(threads: int, nfft: int) -> int:
    """How many taps one engine call takes at least: the engine's own buffers
    are threads x nfft points, so batches of that order cost nothing more."""
    return max(_BATCH_TAPS, 4 * threads * nfft)


def convolve(x3, filters, *, output, start=0, step=1, columns, nfft=None, rows=None, power_sums=None,
             unit_sums=None, threads=1):
    """Convolves each signal of x3 (members, groups, samples; the engine's
    dtype) with each filter of the list ``filters`` (1-D taps, shifted by
    'same' mode) in one engine call; see ``_engine.wavelet_bank`` for the
    outputs."""
    lengths = [len(h) for h in filters]
    shifts = [same_shift(m) for m in lengths]
    if nfft is None:
        nfft = transform_length(x3.shape[-1], lengths, shifts)
    taps = np.concatenate(filters).astype(np.complex128, copy=False) if filters else np.zeros(0, np.complex128)
    real_taps = not np.iscomplexobj(taps) or not taps.imag.any()
    offsets = np.concatenate([[0], np.cumsum(lengths)]).tolist()
    _engine.wavelet_bank(x3, np.ascontiguousarray(taps), offsets, shifts, real_taps=bool(real_taps), nfft=int(nfft),
                         output=output, start=int(start), step=int(step), columns=int(columns), rows=rows,
                         power_sums=power_sums, unit_sums=unit_sums, threads=int(threads))
