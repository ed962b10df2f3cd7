"""The path for a detrend function: SciPy's semantics, the engine's transform.

A callable detrend sees each segment as a 1-D array of nperseg samples (a
copy, so that it may change it in place) and returns the detrended segment.
Calling Python per segment is the slow part whatever follows; the detrended
segments are gathered a block at a time and handed to the engine as
back-to-back segments without any further detrend, so the memory stays
bounded by the block.
"""

from __future__ import annotations

import numpy as np

from . import _welch

# Segments per block handed to the engine.
_BLOCK = 512


def _detrended(detrend, segment, nperseg, dtype):
    out = np.asarray(detrend(segment.copy()))
    if out.shape != (nperseg,):
        raise ValueError(f"detrend must return an array of shape ({nperseg},), not {out.shape}")
    return out.astype(dtype, copy=False)


def accumulate_custom(kind, views, n, plan, complex_input, channels):
    """(Pxx, Pyy, Pxy) of shape (channels, frequencies) for the views (signal
    axis last, zero-padded to n), each segment detrended by plan.detrend."""
    dtype = views[0].dtype
    step = plan.nperseg - plan.noverlap
    segments = (n - plan.nperseg) // step + 1 if n >= plan.nperseg else 0
    state = _welch.State(kind=kind, average=plan.average, detrend="none", scaling=plan.scaling,
                         nperseg=plan.nperseg, noverlap=0, nfft=plan.nfft, fs=plan.fs, onesided=plan.onesided,
                         complex_samples=complex_input, window=plan.window, channels=channels)
    flat = [v.reshape(channels, v.shape[-1]) for v in views]  # copies only when the outer axes cannot be merged
    for first in range(0, segments, _BLOCK):
        count = min(_BLOCK, segments - first)
        blocks = []
        for v in flat:
            block = np.empty((channels, count * plan.nperseg), dtype=dtype)
            for c in range(channels):
                for j in range(count):
                    start = (first + j) * step
                    seg = np.zeros(plan.nperseg, dtype=dtype)
                    part = v[c, start:start + plan.nperseg]
                    seg[:part.shape[0]] = part
                    block[c, j * plan.nperseg:(j + 1) * plan.nperseg] = _detrended(plan.detrend, seg, plan.nperseg,
                                                                                   dtype)
            blocks.append(block)
        state.accumulate(blocks[0], blocks[1] if len(blocks) > 1 else None, threads=plan.threads)
    return state.finish(threads=plan.threads)
