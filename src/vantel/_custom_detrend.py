"""The path for a detrend function: SciPy's semantics, the engine's transform.

A detrend function sees each segment as a 1-D array of nperseg samples of its
own (it may change it in place) and returns the detrended segment. Calling
Python per segment is the slow part whatever follows; the detrended segments
are gathered a block at a time and handed to the engine back to back, to a
state that detrends nothing itself (``WelchArguments.new_state``), so that the
memory stays bounded by the block. Every face takes this path: the functions
and the streaming estimators alike.
"""

from __future__ import annotations

import numpy as np

# Segments per block handed to the engine.
_BLOCK = 512


def accumulate_detrended(state, signals, segments: int, arguments) -> None:
    """Adds the first `segments` segments of `signals` (one or two arrays,
    samples last; past the end of the shorter, zeros) to state, each
    detrended by arguments.detrend."""
    # A state that omits leaves out segments that are not finite: they are
    # passed on as they are, not to a detrend function that may refuse them.
    omit = state.settings["omit_nonfinite"]
    for first in range(0, segments, _BLOCK):
        count = min(_BLOCK, segments - first)
        blocks = [_detrended_segments(s, first, count, arguments, omit) for s in signals]
        state.accumulate(*blocks, threads=arguments.threads)


def _detrended_segments(signal, first: int, count: int, arguments, omit: bool = False) -> np.ndarray:
    """Segments first to first + count of signal, detrended, back to back
    (with `omit`, those holding a NaN or an infinity as they are)."""
    nperseg, step = arguments.nperseg, arguments.step
    out = np.empty(signal.shape[:-1] + (count * nperseg,), signal.dtype)
    for index in np.ndindex(signal.shape[:-1]):
        for j in range(count):
            start = (first + j) * step
            segment = np.zeros(nperseg, signal.dtype)
            part = signal[index + (slice(start, start + nperseg),)]
            segment[:part.shape[-1]] = part
            kept = not omit or np.isfinite(segment).all()
            out[index + (slice(j * nperseg, (j + 1) * nperseg),)] = \
                _detrended(arguments.detrend, segment) if kept else segment
    return out


def _detrended(detrend, segment: np.ndarray) -> np.ndarray:
    out = np.asarray(detrend(segment))
    if out.shape != segment.shape:
        raise ValueError(f"detrend must return an array of shape ({len(segment)},), not {out.shape}")
    return out
