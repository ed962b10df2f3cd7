"""vantel.Spectrogram: a spectrogram fed block by block.

Each update returns the columns of the segments that its samples complete;
between updates the estimator holds only the samples that are not yet in a
whole segment (fewer than nperseg per channel) and the count of segments
returned, so that its memory does not grow with the stream. The blocks are
cut on whole segments by the feeder every streaming estimator shares
(``BlockFeeder``: the layout, the held samples, the lock and the
all-or-nothing update), and each run of whole segments goes to the engine in
place.
"""

from __future__ import annotations

import warnings

import numpy as np

from ._feeder import BlockFeeder
from ._nan_policy import nan_policy_of
from ._segment_cursor import SegmentCursor
from ._short_time import MODES, ShortTime, finished_mode
from ._checks import fs_of, threads_of
from ._docstrings import filled

__all__ = ["Spectrogram"]


@filled(cites=("HARRIS",))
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

    See Also
    --------
    spectrogram : The spectrogram of a whole signal in one call.
    Welch : The average of the segments' spectra, fed block by block.

    {REFERENCES}

    Examples
    --------
    A chirp from 50 Hz rising by 40 Hz a second, fed in 7 blocks, each
    segment tapered with the default Tukey window [1]_. The columns of
    every update, joined, are the spectrogram of the whole signal:

    >>> import numpy as np
    >>> import vantel
    >>> fs = 1000.0
    >>> t = np.arange(10_000) / fs
    >>> x = np.sin(2 * np.pi * (50.0 + 20.0 * t) * t)
    >>> stream = vantel.Spectrogram(fs=fs, nperseg=250)
    >>> columns = [stream.update(block)[1] for block in np.array_split(x, 7)]
    >>> sxx = np.concatenate(columns, axis=-1)
    >>> sxx.shape, stream.segments
    ((126, 45), 45)
    >>> f, times, whole = vantel.spectrogram(x, fs=fs, nperseg=250)
    >>> bool(np.allclose(sxx, whole))
    True

    The peak of the first and of the last column follows the chirp:

    >>> stream.f[np.argmax(sxx[:, [0, -1]], axis=0)]
    array([ 56., 440.])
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
        self._feeder = BlockFeeder(1, self._nan_policy, names=("block",))
        self._lock = self._feeder.lock
        self._segments = 0  # segments returned so far

    def _fitted(self, complex_samples: bool, stacklevel: int) -> ShortTime:
        a = self._arguments
        window, nperseg = a["window"], a["nperseg"]
        noverlap = a["noverlap"]
        if noverlap is None:
            from ._short_time import triage_segments

            noverlap = triage_segments(window, nperseg, None, stacklevel)[1] // 8
        return ShortTime.from_arguments(
            window=window, nperseg=nperseg, noverlap=noverlap, nfft=a["nfft"], fs=a["fs"], detrend=a["detrend"],
            scaling=a["scaling"], onesided=a["return_onesided"], complex_samples=complex_samples,
            row_mode="power" if a["mode"] in ("psd", "magnitude") else "complex", doubled=a["mode"] == "psd",
            threads=self._threads, input_length=None, stacklevel=stacklevel + 1)

    @property
    def f(self):
        """The frequencies: those of the first block's kind of samples (real
        until a block has come)."""
        with self._lock:
            layout = self._feeder.layout
            return (layout.fitted if layout is not None else self._real).freqs

    @property
    def segments(self):
        """Segments (columns) returned so far."""
        with self._lock:
            return self._segments

    @property
    def samples(self):
        """Samples taken so far, per channel."""
        with self._lock:
            return self._feeder.samples

    def update(self, block, axis=-1):
        """Adds the samples of `block` along `axis`; returns (t, Sxx) of the
        segments they complete (none: empty arrays).

        See Also
        --------
        reset : Forgets every sample.

        Examples
        --------
        200 samples complete no segment of 256; 600 more complete three,
        centred on samples 128, 352 and 576:

        >>> import numpy as np
        >>> import vantel
        >>> stream = vantel.Spectrogram(nperseg=256)
        >>> t, sxx = stream.update(np.zeros(200))
        >>> t.shape, sxx.shape
        ((0,), (129, 0))
        >>> t, sxx = stream.update(np.zeros(600))
        >>> t, sxx.shape
        (array([128., 352., 576.]), (129, 3))
        """
        # Warnings point at the caller of update: two frames up.
        t, sxx, _ = self._feeder.feed(self, [block], axis, stacklevel=2)
        return t, sxx

    # --- what BlockFeeder asks of an estimator ---------------------------------

    def _fit(self, complex_samples, stacklevel, warn_complex=True):
        if not complex_samples:
            return self._real
        if warn_complex:
            return self._fitted(True, stacklevel=stacklevel + 2)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # warned when the first block came
            return self._fitted(True, stacklevel=1)

    def _in_place(self):
        return None  # every update makes columns of its own

    def _add(self, layout, pending, views, cut):
        """(t, Sxx, segments) of the whole segments a block completes."""
        fitted = layout.fitted
        runs = SegmentCursor.runs(pending, views, cut)
        counts = [fitted.segments_in(run[0].shape[-1]) for run in runs]
        out = fitted.new_rows(layout.outer, sum(counts), layout.dtype)
        column = 0
        for run, count in zip(runs, counts):
            fitted.fill(run[0], out, count, column, omit=self._nan_policy == "omit")
            column += count
        k = np.arange(self._segments, self._segments + column)
        t = (fitted.nperseg / 2 + k * fitted.step) / float(self._arguments["fs"])
        return t, finished_mode(out, self._arguments["mode"], layout.axis, layout.out_dtype), column

    def _commit(self, made):
        self._segments += made[2]

    def reset(self):
        """Forgets every sample: as freshly constructed. Returns self.

        See Also
        --------
        update : Adds samples.

        Examples
        --------
        >>> import numpy as np
        >>> import vantel
        >>> stream = vantel.Spectrogram(nperseg=256)
        >>> _ = stream.update(np.zeros(800))
        >>> stream.segments, stream.samples
        (3, 800)
        >>> stream.reset().segments, stream.samples
        (0, 0)
        """
        with self._lock:
            self._feeder.clear()
            self._segments = 0
        return self

    def __getstate__(self):
        with self._lock:
            feeder = self._feeder
            layout = feeder.layout
            return dict(arguments=self._arguments, threads=self._threads, nan_policy=self._nan_policy,
                        layout=None if layout is None else (layout.dtype, layout.out_dtype, layout.outer, layout.axis),
                        pending=None if feeder.pending is None else feeder.pending[0], skip=feeder.skip,
                        segments=self._segments, samples=feeder.samples)

    def __setstate__(self, saved):
        Spectrogram.__init__(self, **saved["arguments"], threads=saved["threads"],
                             nan_policy=saved.get("nan_policy", "propagate"))
        if saved["layout"] is not None:
            if not isinstance(saved["layout"], tuple) or len(saved["layout"]) != 4:
                raise ValueError(f"the saved layout {saved['layout']!r} is not a Spectrogram's")
            dtype, out_dtype, outer, axis = saved["layout"]
            fitted = self._fit(isinstance(dtype, np.dtype) and dtype.kind == "c", stacklevel=1, warn_complex=False)
            self._feeder.restore(fitted, dtype, out_dtype, outer, axis, [saved["pending"]], saved["skip"],
                                 saved["samples"], "Spectrogram")
            # The columns returned are those of the samples fed.
            segments = fitted.segments_in(self._feeder.samples)
            if saved["segments"] != segments:
                self._feeder.clear()
                raise ValueError(f"the saved count of segments, {saved['segments']!r}, is not the {segments} "
                                 f"that {self._feeder.samples} samples hold")
            self._segments = segments

    def __repr__(self):
        settings = ", ".join(f"{k}={v!r}" for k, v in self._arguments.items() if v is not None)
        return f"Spectrogram({settings}): {self.segments} segments from {self.samples} samples"
