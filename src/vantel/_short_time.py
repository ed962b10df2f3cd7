"""vantel.spectrogram and vantel.stft: SciPy's short-time functions, the
forward transforms on the engine's "every segment's row" sink (vantel.istft,
the inverse, is in _short_time_inverse.py).

The arguments, defaults, messages, warnings, shapes, dtypes and the (f, t)
axes are SciPy's (``scipy.signal.spectrogram``, ``stft``, ``istft``). The
flow is that of welch: arguments checked once (``ShortTime``) -> the signal
viewed with its samples last (no copy) -> the engine writes every segment's
scaled power or transform as one column of the output -> the frequency axis
moved back to where the samples were.

An STFT's boundary extension touches only the first and last few segments:
those are computed from small extended copies of the signal's head and tail,
the segments between them from the signal in place; the padding at the end is
the zeros the engine reads past a signal's end.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass

import numpy as np

from . import _engine
from ._custom_detrend import _detrended_segments
from ._short_time_inverse import istft, nfft_and_overlap
from ._nan_policy import all_finite, check_finite, nan_policy_of
from ._segmenting import Segmenting
from ._checks import threads_of, _within_fftw
from ._signals import prepare, signal_array
from ._windows import _named_window
from ._docstrings import filled

__all__ = ["spectrogram", "stft", "istft"]

MODES = ["psd", "complex", "magnitude", "angle", "phase"]

# Segments handed to the engine at once when a detrend function runs in
# Python: memory bounded by a block.
_BLOCK = 512
# Columns the engine writes at once (see ShortTime._engine), and the points
# (channels x segments x nfft) it gives each of its tasks at least.
_COLUMNS = 256
_BLOCKED_NFFT = 512  # the longest transform whose powers are written by blocks
_POINTS_PER_TASK = 1 << 17


def triage_segments(window, nperseg, input_length: int, stacklevel: int):
    """(window values, nperseg) as SciPy's spectrogram derives them, with its
    warning when nperseg is longer than the signal (input_length None: a
    stream, never shortened)."""
    if isinstance(window, (str, tuple)):
        if nperseg is None:
            nperseg = 256
        if input_length is not None and nperseg > input_length:
            warnings.warn(f"nperseg = {nperseg:d} is greater than input length  = {input_length:d}, using nperseg = "
                          f"{input_length:d}", stacklevel=stacklevel)
            nperseg = input_length
        win = _named_window(window, _within_fftw("nperseg", nperseg))
    else:
        win = np.asarray(window)
        if len(win.shape) != 1:
            raise ValueError("window must be 1-D")
        if input_length is not None and input_length < win.shape[-1]:
            raise ValueError("window is longer than input signal")
        if nperseg is None:
            nperseg = win.shape[0]
        elif nperseg != win.shape[0]:
            raise ValueError("value specified for nperseg is different from length of window")
        if np.iscomplexobj(win):
            raise ValueError("Parameter window must be real-valued!")
        win = np.ascontiguousarray(win, dtype=np.float64)
    return win, int(nperseg)


@dataclass(frozen=True, eq=False)
class ShortTime(Segmenting):
    """The checked settings of a short-time transform, as the engine takes
    them: `row_mode` 'power' (|X|**2 factor) or 'complex' (X factor, times
    `rotation` per frequency when it is given: a circular shift of every
    segment before its transform)."""

    window: np.ndarray
    nperseg: int
    noverlap: int
    nfft: int
    onesided: bool
    freqs: np.ndarray
    detrend: object  # "none", "constant", "linear" or a callable
    row_mode: str
    factor: np.ndarray
    threads: int
    rotation: np.ndarray | None = None

    @classmethod
    def from_arguments(cls, *, window, nperseg, noverlap, nfft, fs, detrend, scaling, onesided, complex_samples,
                       row_mode, doubled, threads, input_length, stacklevel, scaling_error=None):
        """SciPy's _spectral_helper's checks, in its order. `window` and
        `nperseg` are as the caller gave them; `row_mode` 'power' or 'complex',
        `doubled` whether a one-sided power doubles the bins it folds."""
        if nperseg is not None:
            nperseg = int(nperseg)
            if nperseg < 1:
                raise ValueError("nperseg must be a positive integer")
        win, nperseg = triage_segments(window, nperseg, input_length, stacklevel + 1)
        nfft, noverlap = nfft_and_overlap(nperseg, nfft, noverlap, nperseg)
        if not detrend:
            detrend = "none"
        elif not callable(detrend) and detrend not in ("constant", "linear"):
            raise ValueError("Trend type must be 'linear' or 'constant'.")
        fs = float(fs)
        if scaling == "density":
            scale = 1.0 / (fs * (win * win).sum())
        elif scaling == "spectrum":
            scale = 1.0 / win.sum() ** 2
        else:
            raise ValueError(scaling_error or f"Unknown scaling: {scaling!r}")
        if onesided and complex_samples:
            warnings.warn("Input data is complex, switching to return_onesided=False", stacklevel=stacklevel)
            onesided = False
        onesided = bool(onesided)
        freqs = np.fft.rfftfreq(nfft, 1 / fs) if onesided else np.fft.fftfreq(nfft, 1 / fs)
        factor = np.full(len(freqs), scale if row_mode == "power" else math.sqrt(scale))
        if doubled and onesided:
            factor[1:None if nfft % 2 else -1] *= 2
        return cls(win, nperseg, noverlap, nfft, onesided, freqs, detrend, row_mode, factor, threads_of(threads))

    def new_rows(self, outer: tuple, columns: int, dtype: np.dtype) -> np.ndarray:
        """An output of `columns` columns for samples of `dtype` (the engine's)."""
        real = np.empty(0, dtype).real.dtype
        out_dtype = real if self.row_mode == "power" else np.result_type(real, np.complex64)
        return np.empty(outer + (len(self.freqs), columns), out_dtype)

    def fill(self, signal: np.ndarray, out: np.ndarray, count: int, column: int, first: int = 0,
             omit: bool = False) -> None:
        """Writes segments first .. first + count - 1 of `signal` (samples
        last, in the engine's dtype; segment k begins at k * step, past its
        end zeros) into columns column .. of out. With `omit`, the column of
        a segment holding a NaN or an infinity is NaN."""
        if count <= 0:
            return
        if callable(self.detrend):
            # The function sees each segment (1-D) as in welch; the engine
            # then takes the detrended segments back to back. What the
            # function returns for a gap is its own business: the gaps are
            # found in the samples given.
            for k in range(0, count, _BLOCK):
                n = min(_BLOCK, count - k)
                segments = _detrended_segments(signal, first + k, n, self)
                self._engine(segments, out, "none", self.nperseg, 0, n, column + k, False)
            if omit:
                _blank_non_finite_segments(signal, out, self, first, count, column)
        else:
            self._engine(signal, out, self.detrend, self.step, first, count, column, omit)

    def _engine(self, signal, out, detrend, step, first, count, column, omit):
        # The engine writes each segment down its column. Across a whole wide
        # output every value of a column lands in another page; into a block
        # of a few hundred columns the writes stay in cache, and the block is
        # then copied into the output row by row. Measured on 10**7 samples:
        # twice as fast for powers of short segments (nfft 256), slower for
        # long ones (1024: the transforms dominate and the copy adds) and for
        # complex rows (twice the bytes to copy). A block holds enough
        # segments for every thread to have its share.
        channels = math.prod(out.shape[:-2])
        if channels == 0 or count == 0:
            return  # an empty output: nothing to write
        columns = max(_COLUMNS, -(-self.threads * 4 * _POINTS_PER_TASK // (channels * self.nfft)))
        if count <= columns or self.row_mode != "power" or self.nfft > _BLOCKED_NFFT:
            self._call(signal, out, detrend, step, first, count, column, omit)
            return
        block = np.empty(out.shape[:-1] + (columns,), out.dtype)
        for k in range(0, count, columns):
            n = min(columns, count - k)
            part = block if n == columns else block[..., :n].copy()
            self._call(signal, part, detrend, step, first + k, n, 0, omit)
            out[..., column + k:column + k + n] = part

    def _call(self, signal, out, detrend, step, first, count, column, omit):
        _engine.short_time(signal, out, detrend=detrend, nperseg=self.nperseg, step=step, nfft=self.nfft,
                          onesided=self.onesided, mode=self.row_mode, window=self.window, factor=self.factor,
                          first=first, count=count, column=column, threads=self.threads, omit_nonfinite=omit,
                          rotation=self.rotation)


def _blank_non_finite_segments(signal, out, fitted: ShortTime, first: int, count: int, column: int) -> None:
    """Columns column .. column + count - 1 of out (channels + (frequencies,
    columns)) whose segment first .. of `signal` (samples last; segment k
    begins at k * step) holds a NaN or an infinity become NaN: 'omit' after a
    detrend function, which the engine's own check cannot see past."""
    if all_finite(signal):
        return
    starts = (first + np.arange(count)) * fitted.step
    ends = np.minimum(starts + fitted.nperseg, signal.shape[-1])
    starts = np.minimum(starts, signal.shape[-1])
    # Non-finite samples before each index, per channel: a segment holds one
    # when the count grows across it.
    before = np.concatenate([np.zeros(signal.shape[:-1] + (1,), np.int64),
                             np.cumsum(~np.isfinite(signal), axis=-1)], axis=-1)
    held = before[..., ends] > before[..., starts]
    columns = out[..., column:column + count]
    columns[np.broadcast_to(held[..., None, :], columns.shape)] = np.nan


def segment_times(nperseg: int, step: int, length: int, fs: float) -> np.ndarray:
    """SciPy's t: each segment's middle, in seconds."""
    return np.arange(nperseg / 2, length - nperseg / 2 + 1, step) / float(fs)


def finished_mode(rows: np.ndarray, mode: str, axis: int, out_dtype) -> np.ndarray:
    """The engine's rows (channels + (frequencies, columns)) as a spectrogram
    of `mode`, the frequency axis at `axis`. 'magnitude' comes from power
    rows (their square root), the other complex modes from complex rows."""
    if mode == "magnitude":
        rows = np.sqrt(rows, out=rows)
    elif mode in ("angle", "phase"):
        rows = np.angle(rows)
        if mode == "phase":
            rows = np.unwrap(rows, axis=-2)
    real = np.empty(0, out_dtype).real.dtype
    return np.moveaxis(rows.astype(out_dtype if mode == "complex" else real, copy=False), -2, axis)


@filled(cites=("HARRIS",))
def spectrogram(x, fs=1.0, window=("tukey", 0.25), nperseg=None, noverlap=None, nfft=None, detrend="constant",
                return_onesided=True, scaling="density", axis=-1, mode="psd", *, threads=None,
                nan_policy="propagate"):
    """Compute a spectrogram with consecutive Fourier transforms.

    The same as ``scipy.signal.spectrogram`` (arguments, results, dtypes,
    warnings and errors), on FFTW, in the output's memory and on several
    cores: every segment's transform is written straight into its column.

    Parameters
    ----------
    {SERIES}
    {FS}
    window : str or tuple or array_like, optional
        A string or tuple is passed to ``scipy.signal.get_window``; an array
        is used directly, and its length is nperseg. Defaults to a Tukey
        window with shape parameter 0.25.
    nperseg : int, optional
        Length of each segment: 256 for a named window, the window's length
        for an array (and the signal's length, with a warning, when longer
        than the signal).
    noverlap : int, optional
        Number of points to overlap between segments; ``nperseg // 8`` if None.
    {NFFT}
    {DETREND}
    return_onesided : bool, optional
        One-sided spectrum for real data (default); complex data always gets
        a two-sided one in FFT order.
    scaling : {'density', 'spectrum'}, optional
        V**2/Hz (default) or V**2 for mode 'psd'.
    {AXIS}
    mode : {'psd', 'complex', 'magnitude', 'angle', 'phase'}, optional
        What each column holds: the power, the scaled transform, its
        magnitude, its angle, or the angle unwrapped along frequency.
    {THREADS}
    nan_policy : {'propagate', 'omit', 'raise'}, keyword-only
        What NaN and infinite samples do: 'propagate' (default, as SciPy)
        lets them spread through their segments' columns; 'omit' makes every
        column whose segment holds one all NaN, whatever the mode, and leaves
        the others exact; 'raise' refuses them with a ValueError naming the
        channel and the sample of the first one.

    Returns
    -------
    {FREQUENCIES}
    {SEGMENT_MIDDLES}
    Sxx : ndarray
        Spectrogram of x; its last axis is the segment times.

    See Also
    --------
    Spectrogram : The same columns of a signal fed block by block.
    stft : The complex transform of each segment, invertible by istft.
    ShortTimeFFT : SciPy's short-time class, its transforms on FFTW.
    welch : The average of the segments' periodograms.
    vantel.dask.spectrogram : The spectrogram of a dask array, chunk by chunk.
    scipy.signal.spectrogram : The function this one computes.

    Notes
    -----
    Each column is the periodogram of one segment tapered by the window
    [1]_: the window sets the trade between the leakage of strong lines into
    their neighbours and the resolution of close ones.

    {REFERENCES}

    Examples
    --------
    A tone that jumps from 50 Hz to 200 Hz after one second, in a little
    noise, at 1000 Hz:

    >>> import numpy as np
    >>> import scipy.signal
    >>> import vantel
    >>> rng = np.random.default_rng(0)
    >>> fs = 1000.0
    >>> t = np.arange(2000) / fs
    >>> x = np.sin(2 * np.pi * np.where(t < 1.0, 50.0, 200.0) * t) + 0.1 * rng.standard_normal(t.size)
    >>> f, times, sxx = vantel.spectrogram(x, fs=fs, nperseg=200)
    >>> f.shape, times.shape, sxx.shape
    ((101,), (11,), (101, 11))
    >>> float(times[0]), float(f[np.argmax(sxx[:, 0])]), float(f[np.argmax(sxx[:, -1])])
    (0.1, 50.0, 200.0)

    SciPy gives the same columns:

    >>> bool(np.allclose(sxx, scipy.signal.spectrogram(x, fs=fs, nperseg=200)[2]))
    True

    Channels along the other axes, and the other modes:

    >>> vantel.spectrogram(np.stack([x, -x]), fs=fs, nperseg=200)[2].shape
    (2, 101, 11)
    >>> vantel.spectrogram(x, fs=fs, nperseg=200, mode="complex")[2].dtype
    dtype('complex128')

    With ``nan_policy='omit'`` only the column whose segment holds the NaN
    is NaN:

    >>> x[500] = np.nan
    >>> sxx = vantel.spectrogram(x, fs=fs, nperseg=200, nan_policy="omit")[2]
    >>> np.isnan(sxx).all(axis=0).nonzero()[0].tolist()
    [2]
    """
    if mode not in MODES:
        raise ValueError(f"unknown value for mode {mode}, must be one of {MODES}")
    nan_policy = nan_policy_of(nan_policy)
    x = signal_array(x)  # a masked sample read as a missing one
    input_length = x.shape[axis]
    # The nperseg fallback and its warning come first, as in SciPy, pointing at our caller.
    window, nperseg = triage_segments(window, nperseg, input_length, stacklevel=3)
    if noverlap is None:
        noverlap = nperseg // 8
    if x.size == 0:
        return np.empty(x.shape), np.empty(x.shape), np.empty(x.shape)
    signals = prepare(x, None, axis)
    row_mode = "power" if mode in ("psd", "magnitude") else "complex"
    fitted = ShortTime.from_arguments(
        window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft, fs=fs, detrend=detrend, scaling=scaling,
        onesided=return_onesided, complex_samples=signals.complex_samples, row_mode=row_mode, doubled=mode == "psd",
        threads=threads, input_length=signals.n, stacklevel=3)
    (view,) = signals.engine_views()
    check_finite([view], nan_policy, names=("x",))
    count = fitted.segments_in(signals.n)
    out = fitted.new_rows(signals.outer, count, view.dtype)
    fitted.fill(view, out, count, 0, omit=nan_policy == "omit")
    t = segment_times(fitted.nperseg, fitted.step, signals.n, fs)
    return fitted.freqs, t, finished_mode(out, mode, signals.axis, signals.out_dtype)



def _boundary_extension(boundary):
    from scipy.signal._arraytools import const_ext, even_ext, odd_ext, zero_ext

    return {"even": even_ext, "odd": odd_ext, "constant": const_ext, "zeros": zero_ext, None: None}[boundary]


def stft_scaling(scaling, boundary) -> str:
    """stft's `scaling` as the engine names it, with `boundary` checked:
    SciPy's errors, word for word."""
    if scaling not in ("spectrum", "psd"):
        raise ValueError(f"Parameter {scaling=} not in ['spectrum', 'psd']!")
    if boundary not in ("even", "odd", "constant", "zeros", None):
        raise ValueError(f"Unknown boundary option '{boundary}', must be one of: "
                         f"{['even', 'odd', 'constant', 'zeros', None]}")
    return "density" if scaling == "psd" else scaling


def stft_extent(fitted: ShortTime, n: int, boundary, padded: bool):
    """(extend, edge, pad) of an STFT of n samples: the boundary's extension
    function (None for none), the samples it adds at each end, and the zeros
    `padded` adds at the end so that the last segment is whole."""
    extend = _boundary_extension(boundary)
    edge = fitted.nperseg // 2 if extend is not None else 0
    length = n + 2 * edge
    pad = (-(length - fitted.nperseg) % fitted.step) % fitted.nperseg if padded else 0
    return extend, edge, pad


@filled(cites=("HARRIS", "GRIFFIN_LIM"))
def stft(x, fs=1.0, window="hann", nperseg=256, noverlap=None, nfft=None, detrend=False, return_onesided=True,
         boundary="zeros", padded=True, axis=-1, scaling="spectrum", *, threads=None):
    """Compute the Short Time Fourier Transform.

    The same as ``scipy.signal.stft`` (arguments, results, dtypes, warnings
    and errors), on FFTW and on several cores.

    The signal is not copied whole for the boundary extension or the padding:
    the segments that reach into the extension at either end (a few) are
    computed from small extended copies of the signal's head and tail, those
    between from the signal in place, and the padding is read as zeros past
    the end. Every extension mode ('zeros', 'even', 'odd', 'constant') takes
    this path; only a signal so short that one segment reaches into both
    extensions is extended as one copy.

    Parameters
    ----------
    {SERIES}
    {FS}
    window : str or tuple or array_like, optional
        A string or tuple is passed to ``scipy.signal.get_window``; an array
        is used directly, and its length is nperseg. Defaults to a Hann window.
    nperseg : int, optional
        Length of each segment. Defaults to 256.
    {HALF_OVERLAP}
    {NFFT}
    detrend : str or function or False, optional
        How each segment is detrended; False (default) for none.
    return_onesided : bool, optional
        One-sided transform for real data (default); complex data always gets
        a two-sided one in FFT order.
    boundary : str or None, optional
        How the signal is extended at both ends by nperseg // 2 samples, so
        that the first segment is centred on the first sample: 'zeros'
        (default), 'even', 'odd', 'constant', or None for no extension.
    padded : bool, optional
        Whether the (extended) signal is zero-padded at the end to a whole
        number of segments. Defaults to True.
    {AXIS}
    scaling : {'spectrum', 'psd'}
        'spectrum' (default): each segment's transform divided by the
        window's sum; 'psd': by the square root of fs times the window's
        energy.
    {THREADS}

    Returns
    -------
    {FREQUENCIES}
    {SEGMENT_TIMES}
    Zxx : ndarray
        STFT of x; its last axis is the segment times.

    See Also
    --------
    istft : The inverse, which gives the signal back.
    spectrogram : Each segment's power (or magnitude, or phase).
    ShortTimeFFT : SciPy's short-time class, its transforms on FFTW.
    vantel.dask.stft : The STFT of a dask array, chunk by chunk.
    scipy.signal.stft : The function this one computes.

    Notes
    -----
    Each segment is tapered by the window [1]_ before its transform; with
    overlapping segments whose squared windows sum to a constant the
    transform is invertible [2]_.

    {REFERENCES}

    Examples
    --------
    A 125 Hz sine of unit amplitude at 1000 Hz, on 128-sample segments (bin
    16 is 125 Hz): with the default 'spectrum' scaling a column holds half
    the amplitude there.

    >>> import numpy as np
    >>> import scipy.signal
    >>> import vantel
    >>> fs = 1000.0
    >>> x = np.sin(2 * np.pi * 125.0 * np.arange(2000) / fs)
    >>> f, t, zxx = vantel.stft(x, fs=fs, nperseg=128)
    >>> f.shape, t.shape, zxx.shape, zxx.dtype
    ((65,), (33,), (65, 33), dtype('complex128'))
    >>> float(f[16]), round(float(np.abs(zxx[16, 10])), 6)
    (125.0, 0.5)

    SciPy gives the same transform, and istft the signal back:

    >>> bool(np.allclose(zxx, scipy.signal.stft(x, fs=fs, nperseg=128)[2]))
    True
    >>> _, y = vantel.istft(zxx, fs=fs, nperseg=128)
    >>> bool(np.allclose(y[:x.size], x))
    True
    """
    scaling = stft_scaling(scaling, boundary)
    x = np.asarray(x)
    if x.size == 0:
        return np.empty(x.shape), np.empty(x.shape), np.empty(x.shape)
    signals = prepare(x, None, axis)
    fitted = ShortTime.from_arguments(
        window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft, fs=fs, detrend=detrend, scaling=scaling,
        onesided=return_onesided, complex_samples=signals.complex_samples, row_mode="complex", doubled=False,
        threads=threads, input_length=signals.n, stacklevel=3)
    (view,) = signals.engine_views()
    nperseg, step = fitted.nperseg, fitted.step
    extend, edge, pad = stft_extent(fitted, signals.n, boundary, padded)
    length = signals.n + 2 * edge + pad
    count = fitted.segments_in(length)
    out = fitted.new_rows(signals.outer, count, view.dtype)
    _extended_rows(fitted, view, out, extend, edge, count)
    t = segment_times(nperseg, step, length, fs)
    if extend is not None:
        t -= (nperseg / 2) / fs
    return fitted.freqs, t, finished_mode(out, "complex", signals.axis, signals.out_dtype)


def _extended_rows(fitted: ShortTime, view, out, extend, edge: int, count: int) -> None:
    """The `count` segments of view extended by `edge` samples at each end
    (by `extend`) and then by zeros, into out."""
    n, nperseg, step = view.shape[-1], fitted.nperseg, fitted.step
    # head: segments that begin in the left extension; inside: those that
    # end before the right one begins (head ones included).
    head = -(-edge // step)
    inside = fitted.segments_in(n + edge)
    if head > inside:  # a segment reaches into both extensions: one extended copy
        fitted.fill(extend(view, edge, axis=-1) if extend is not None else view, out, count, 0)
        return
    if head:
        # The extension of the first edge + 1 samples is that of the signal (SciPy's
        # even and odd extensions reflect about the first sample).
        left = extend(view[..., :edge + 1], edge, axis=-1)[..., :edge]
        fitted.fill(np.concatenate([left, view[..., :(head - 1) * step + nperseg - edge]], axis=-1), out, head, 0)
    fitted.fill(view[..., head * step - edge:], out, inside - head, head)
    if count > inside:
        tail = view[..., inside * step - edge:]
        if edge:
            right = extend(view[..., -(edge + 1):], edge, axis=-1)[..., -edge:]
            tail = np.concatenate([tail, right], axis=-1)
        fitted.fill(tail, out, count - inside, inside)
