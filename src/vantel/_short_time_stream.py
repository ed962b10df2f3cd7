"""vantel.Spectrogram: a spectrogram fed block by block.

Each update returns the columns of the segments that its samples complete;
between updates the estimator holds only the samples that are not yet in a
whole segment (fewer than nperseg per channel) and the count of segments
returned, so that its memory does not grow with the stream. The blocks are
joined to their segments by the same cursor as Welch's (``SegmentCursor``),
and each run of whole segments goes to the engine in place.

An update either takes all of its samples or none: its results and the new
held samples are computed first and replace the estimator's only once
everything has succeeded.
"""

from __future__ import annotations

import threading
import warnings
from typing import NamedTuple

import numpy as np

from ._nan_policy import check_finite, nan_policy_of
from ._segment_cursor import SegmentCursor
from ._short_time import MODES, ShortTime, finished_mode, fitted_segments
from ._streaming import _Stream
from ._welch_arguments import fs_of, prepare_blocks, threads_of

__all__ = ["Spectrogram"]


class _Layout(NamedTuple):
    """What the first block fixes for every later one."""

    fitted: ShortTime
    dtype: np.dtype  # the engine's
    out_dtype: np.dtype  # the spectrogram's, as vantel.spectrogram gives it
    outer: tuple  # the channels' shape
    axis: int  # where results put the frequency axis


class Spectrogram:
    """A spectrogram of a signal fed block by block.

    The arguments are those of :func:`vantel.spectrogram` and mean what they
    mean there, but for ``nperseg``: None means 256 (or a window array's
    length), and it never falls back to a shorter segment, because the length
    of the stream is not known in advance.

    ``update(block, axis=-1)`` takes any number of samples (N-dimensional
    blocks are channels along every other axis, which must match the first
    block's, of the first block's kind, real or complex) and returns
    ``(t, Sxx)``: the times and the columns (``Sxx[..., freq, k]``) of the
    segments that this block completed, ``t`` counted from the stream's first
    sample as ``vantel.spectrogram`` counts it. Concatenating every update's
    columns along the last axis gives ``vantel.spectrogram`` of the whole
    stream. An update that raises leaves the estimator as it was.

    ``nan_policy`` (keyword-only) is :func:`vantel.spectrogram`'s: 'omit'
    makes the columns of segments holding a NaN or an infinity all NaN,
    'raise' refuses a block holding one (naming its sample counted from the
    stream's first) and leaves the estimator as it was.

    The estimator pickles with the samples it holds, so a long analysis can
    be checkpointed and resumed exactly.
    """

    def __init__(self, fs=1.0, window=("tukey", 0.25), nperseg=None, noverlap=None, nfft=None, detrend="constant",
                 return_onesided=True, scaling="density", mode="psd", *, threads=None, nan_policy="propagate"):
        self._arguments = dict(fs=fs, window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft, detrend=detrend,
                               return_onesided=return_onesided, scaling=scaling, mode=mode)
        self._threads = threads_of(threads)
        self._nan_policy = nan_policy_of(nan_policy)
        if mode not in MODES:
            raise ValueError(f"unknown value for mode {mode}, must be one of {MODES}")
        fs_of(fs)
        # Every argument is checked now, before any sample arrives; fitted
        # again at the first block, when the samples' kind is known.
        self._real = self._fitted(False, stacklevel=1)
        self._lock = threading.Lock()
        self._clear()

    def _fitted(self, complex_samples: bool, stacklevel: int) -> ShortTime:
        a = self._arguments
        window, nperseg = a["window"], a["nperseg"]
        noverlap = a["noverlap"]
        if noverlap is None:
            from ._short_time import triage_segments

            noverlap = triage_segments(window, nperseg, None, stacklevel)[1] // 8
        return ShortTime.fit(window=window, nperseg=nperseg, noverlap=noverlap, nfft=a["nfft"], fs=a["fs"],
                             detrend=a["detrend"], scaling=a["scaling"], onesided=a["return_onesided"],
                             complex_samples=complex_samples,
                             rows="power" if a["mode"] in ("psd", "magnitude") else "complex",
                             doubled=a["mode"] == "psd", threads=self._threads, input_length=None,
                             stacklevel=stacklevel + 1)

    def _clear(self):
        self._layout = None  # fixed by the first block
        self._pending = None  # samples not yet in a whole segment
        self._cursor = None
        self._segments = 0  # segments returned so far
        self._samples = 0

    @property
    def f(self):
        """The frequencies: those of the first block's kind of samples (real
        until a block has come)."""
        with self._lock:
            return (self._layout.fitted if self._layout is not None else self._real).freqs

    @property
    def segments(self):
        """Segments (columns) returned so far."""
        with self._lock:
            return self._segments

    @property
    def samples(self):
        """Samples taken so far, per channel."""
        with self._lock:
            return self._samples

    def update(self, block, axis=-1):
        """Adds the samples of `block` along `axis`; returns (t, Sxx) of the
        segments they complete (none: empty arrays)."""
        signals = prepare_blocks([block], axis)
        with self._lock:
            layout = self._layout
            if layout is None:
                # Warnings point at the caller of update: two frames up.
                fitted = self._fitted(signals.complex_samples, stacklevel=3) if signals.complex_samples else self._real
                layout = _Layout(fitted, signals.dtype, signals.out_dtype, signals.outer, signals.axis)
                pending = np.empty(layout.outer + (0,), layout.dtype)
                cursor = SegmentCursor(fitted.nperseg, fitted.step)
            else:
                # Welch's check, in its words: a block of another kind or channel shape.
                _Stream._check_block(self, signals)
                pending, cursor = self._pending, self._cursor
            (view,) = signals.engine_views(layout.dtype)
            check_finite([view], self._nan_policy, names=("block",), offset=self._samples)
            runs, (pending,), cursor = cursor.split([pending], [view])
            fitted = layout.fitted
            counts = [fitted_segments(fitted, run[0].shape[-1]) for run in runs]
            out = fitted.new_rows(layout.outer, sum(counts), layout.dtype)
            column = 0
            for run, count in zip(runs, counts):
                fitted.fill(run[0], out, count, column, omit=self._nan_policy == "omit")
                column += count
            k = np.arange(self._segments, self._segments + column)
            t = (fitted.nperseg / 2 + k * fitted.step) / float(self._arguments["fs"])
            sxx = finished_mode(out, self._arguments["mode"], layout.axis, layout.out_dtype)
            # Everything succeeded: now the estimator changes, all at once.
            self._layout, self._pending, self._cursor = layout, pending, cursor
            self._segments += column
            self._samples += signals.n
        return t, sxx

    def reset(self):
        """Forgets every sample: as freshly constructed."""
        with self._lock:
            self._clear()
        return self

    def __getstate__(self):
        with self._lock:
            layout = self._layout
            return dict(arguments=self._arguments, threads=self._threads, nan_policy=self._nan_policy,
                        layout=None if layout is None else (layout.dtype, layout.out_dtype, layout.outer, layout.axis),
                        pending=self._pending, skip=self._cursor.skip if self._cursor else 0,
                        segments=self._segments, samples=self._samples)

    def __setstate__(self, saved):
        Spectrogram.__init__(self, **saved["arguments"], threads=saved["threads"],
                             nan_policy=saved.get("nan_policy", "propagate"))
        if saved["layout"] is not None:
            dtype, out_dtype, outer, axis = saved["layout"]
            fitted = self._real
            if dtype.kind == "c":
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", UserWarning)  # warned when the first block came
                    fitted = self._fitted(True, stacklevel=1)
            self._layout = _Layout(fitted, dtype, out_dtype, outer, axis)
            self._pending, self._segments, self._samples = saved["pending"], saved["segments"], saved["samples"]
            self._cursor = SegmentCursor(fitted.nperseg, fitted.step, self._pending.shape[-1], saved["skip"])

    def __repr__(self):
        settings = ", ".join(f"{k}={v!r}" for k, v in self._arguments.items() if v is not None)
        return f"Spectrogram({settings}): {self.segments} segments from {self.samples} samples"
