"""Argument handling for every face of the Welch estimate, mirroring SciPy.

Everything SciPy decides from the arguments is decided here, once, in the same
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
import math
import operator
import warnings
from dataclasses import dataclass

import numpy as np

from . import _engine
from ._lru_cache import BytesLRU
from ._segmenting import Segmenting
from ._custom_detrend import accumulate_detrended
from ._platform import usable_cpus

# The choices the library offers, for every face (the command reads them here).
AVERAGES = ("mean", "median", "max", "min")
# A coherence is a ratio of mean spectra: the other averages give no coherence.
COHERENCE_AVERAGES = ("mean",)
DETRENDS = ("constant", "linear", "none")
SCALINGS = ("density", "spectrum")


# --- the checks that need no signal ---------------------------------------------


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


# --- the window and the segments ----------------------------------------------


# The longest transform FFTW's plans take (their lengths are C ints). Checked
# before anything of that size (a window, the frequencies) is allocated.
MAX_LENGTH = _engine.MAX_TRANSFORM_LENGTH


def _within_fftw(name: str, value: int) -> int:
    if value > MAX_LENGTH:
        raise ValueError(f"Parameter {name}={value} is longer than the longest transform FFTW takes, 2**31 - 1")
    return value


class _WindowCache:
    """Named windows by (name, nperseg), read-only, bounded by their bytes:
    the least recently used go first. A bound on entries alone kept 64
    windows of any size (gigabytes for huge nperseg)."""

    def __init__(self, max_bytes: int):
        self._kept = BytesLRU(max_bytes, lambda w: w.nbytes)

    def __call__(self, window, nperseg: int) -> np.ndarray:
        key = (window, nperseg)
        try:
            hash(key)
        except TypeError:  # a tuple with an unhashable parameter: made, not kept
            return self._made(window, nperseg)
        return self._kept.get(key, lambda: self._made(window, nperseg))

    @staticmethod
    def _made(window, nperseg: int) -> np.ndarray:
        from scipy.signal import get_window

        w = np.asarray(get_window(window, nperseg), dtype=np.float64)
        w.setflags(write=False)
        return w

    def clear(self) -> None:
        self._kept.clear()

    def keys(self) -> list:
        return self._kept.keys()

    @property
    def bytes(self) -> int:
        return self._kept.nbytes


_named_window = _WindowCache(64 << 20)


def clear_caches() -> None:
    """Gives back the memory of the caches: the named windows, the DPSS
    tapers and the FFT plans (with their buffers). Later calls make them
    again as needed.

    See Also
    --------
    welch, multitaper : Functions whose windows, tapers and plans are cached.

    Examples
    --------
    Results do not depend on the caches, only the time a first call takes:

    >>> import numpy as np
    >>> import vantel
    >>> x = np.random.default_rng(0).standard_normal(4096)
    >>> before = vantel.welch(x, nperseg=256)[1]
    >>> vantel.clear_caches()
    >>> bool(np.allclose(vantel.welch(x, nperseg=256)[1], before))
    True
    """
    from . import _tapers

    _named_window.clear()
    _tapers.CACHE.clear()
    _engine.clear_plan_cache()


def _window_values(window) -> np.ndarray:
    """A window given as values, checked: 1-D, real, float64."""
    win = np.asarray(window)
    if win.ndim != 1:
        raise ValueError(f"Parameter window must be 1d, but window.shape={win.shape}!")
    if np.iscomplexobj(win):
        raise ValueError("Parameter window must be real-valued!")
    return np.ascontiguousarray(win, dtype=np.float64)


def window_of(window, nperseg, n: int, stacklevel: int):
    """(window values, nperseg) as SciPy's csd derives them for a signal of
    n samples, with its warning when nperseg is longer than the signal."""
    if isinstance(window, (str, tuple)):
        nperseg = int(nperseg) if nperseg is not None else 256
        if nperseg < 1:
            raise ValueError(f"Parameter {nperseg=} is not a positive integer!")
        if n < nperseg:
            warnings.warn(
                f"{nperseg=} is greater than signal length max(len(x), len(y)) = {n}, using nperseg = {n}",
                stacklevel=stacklevel,
            )
            nperseg = n
        _within_fftw("nperseg", nperseg)
        win = _named_window(window, nperseg)
    else:
        win = _window_values(window)
        if nperseg is None:
            nperseg = len(win)
    if nperseg != len(win):
        raise ValueError(f"{nperseg=} does not equal {len(win)=}")
    nperseg = int(nperseg)
    if nperseg < 1:
        raise ValueError(f"Parameter {nperseg=} is not a positive integer!")
    if n < nperseg:
        raise ValueError(f"{nperseg=} (the window's length) is greater than the signal length {n}!")
    if not np.all(np.isfinite(win)):
        raise ValueError("Parameter window must hold finite values!")
    return win, nperseg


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
        custom = callable(self.detrend)
        return _engine.State(kind=kind, average=self.average, detrend="none" if custom else self.detrend,
                            scaling=self.scaling, nperseg=self.nperseg, noverlap=0 if custom else self.noverlap,
                            nfft=self.nfft, fs=self.fs, onesided=self.onesided, complex_samples=complex_samples,
                            window=self.window, channels=channels, omit_nonfinite=omit_nonfinite)

    def accumulate(self, state, signals, length: int = -1) -> None:
        """Adds the whole segments of `signals` (one or two arrays, samples
        last, the shorter zero-padded to `length`; -1: their own) to a state
        that new_state made."""
        if callable(self.detrend):
            n = signals[0].shape[-1] if length < 0 else length
            accumulate_detrended(state, signals, self.segments_in(n), self)
        else:
            state.accumulate(*signals, length=length, threads=self.threads)


# --- the signals as the engine reads them -------------------------------------


# Input dtypes the engine computes in single precision without loss: their
# values are exact in float32, and SciPy's results for them are float32.
_SINGLE_EXACT = {np.dtype(t) for t in (np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.float16, np.float32)}


def compute_dtype(arrays) -> np.dtype:
    """The engine's dtype for these inputs: complex if any is, single precision
    when every input is exact in float32."""
    complex_input = any(np.iscomplexobj(a) for a in arrays)
    single = all(a.dtype in _SINGLE_EXACT or a.dtype == np.complex64 for a in arrays)
    if complex_input:
        return np.dtype(np.complex64 if single else np.complex128)
    return np.dtype(np.float32 if single else np.float64)


def engine_array(a: np.ndarray, dtype: np.dtype) -> np.ndarray:
    """a in the engine's dtype, native byte order and aligned; a view of a
    itself whenever it already is (no copy of the input)."""
    if a.dtype != dtype or not a.flags.aligned or not a.dtype.isnative:
        a = np.array(a, dtype=dtype, copy=True)
    return a


@dataclass(frozen=True, eq=False)
class Signals:
    """One or two inputs laid out for the engine: each with its signal axis
    last (a view of the input, in its own dtype), the other axes the channels,
    broadcast together."""

    views: tuple
    outer: tuple  # the channels' shape
    n: int  # samples per channel: the longer input's (the shorter is zero-padded)
    axis: int  # where results put the frequency axis

    # Plain properties, not functools.cached_property: on Python 3.11 that
    # takes one lock shared by every instance, which a fork can leave held
    # in the child. Both are cheap.
    @property
    def dtype(self) -> np.dtype:
        """The engine's."""
        return compute_dtype(self.views)

    @property
    def out_dtype(self) -> np.dtype:
        """A cross spectrum's, SciPy's; auto spectra get its real counterpart."""
        return np.result_type(*(v.dtype for v in self.views), np.complex64)

    @property
    def complex_samples(self) -> bool:
        return self.dtype.kind == "c"

    @property
    def channels(self) -> int:
        return math.prod(self.outer)

    @property
    def empty(self) -> bool:
        return any(v.size == 0 for v in self.views)

    def engine_views(self, dtype=None) -> list:
        """The views in the engine's dtype (or `dtype`), each of the channels'
        shape; copies only where a dtype or alignment makes them necessary."""
        views = [engine_array(v, self.dtype if dtype is None else dtype) for v in self.views]
        return [v if v.shape[:-1] == self.outer else np.broadcast_to(v, self.outer + v.shape[-1:]) for v in views]

    def empty_result(self) -> np.ndarray:
        """SciPy's result for an empty input: an empty float64 array of the
        input's shape, or for two inputs of the channels and the shorter length."""
        return np.moveaxis(np.empty(self.outer + (min(v.shape[-1] for v in self.views),)), -1, self.axis)

    def results(self, spectra) -> tuple:
        """The engine's (Pxx, Pyy, Pxy) in the results' shape and dtypes."""
        return shaped_spectra(spectra, self.outer, self.axis, self.out_dtype)


def signal_array(a, asarray=np.asarray):
    """a as an estimate reads it (asarray: NumPy's, or dask.array's), a
    masked sample read as a missing one. An array with something masked
    becomes one of the engine's dtypes (its precision as compute_dtype
    chooses it), the masked samples NaN (_nan_policy.mark_masked), and the
    values under the mask never read: ObsPy leaves -2**31 in an integer gap.
    An array with nothing masked is its data, not a copy."""
    if isinstance(a, np.ma.MaskedArray):
        return _unmasked(a)
    a = asarray(a)
    if isinstance(getattr(a, "_meta", None), np.ma.MaskedArray):
        # A Dask array of masked chunks: each chunk read so, in one dtype for
        # all (a chunk with nothing masked too).
        dtype = compute_dtype([numeric(a)])
        return a.map_blocks(_unmasked_chunk, to=dtype, dtype=dtype, meta=np.empty((0,) * a.ndim, dtype))
    return a


def _unmasked_chunk(chunk, to):
    """A Dask chunk as signal_array reads it, in the dtype `to` of every chunk."""
    out = _unmasked(chunk) if isinstance(chunk, np.ma.MaskedArray) else np.asarray(chunk)
    return out.astype(to, copy=False)


def _unmasked(a: np.ma.MaskedArray) -> np.ndarray:
    from ._nan_policy import mark_masked

    data, mask = np.ma.getdata(a), np.ma.getmask(a)
    if mask is np.ma.nomask or not mask.any():
        return data
    out = np.empty(data.shape, compute_dtype([numeric(data)]))
    np.copyto(out, data, where=~mask, casting="unsafe")
    mark_masked(out, mask)
    return out


def numeric(a):
    """a itself if it holds numbers (bool, integer, float or complex); else
    TypeError, as SciPy's arithmetic raises for strings, dates or objects.
    An object array is refused even when it holds numbers: its None would
    read as NaN."""
    if a.dtype.kind not in "biufc":
        raise TypeError(f"the samples must be numbers (bool, integer, float or complex), not {a.dtype}")
    return a


def _laid_out(arrays, axes, axis, broadcast_error: str) -> Signals:
    views = tuple(a if ax == a.ndim - 1 else np.moveaxis(a, ax, -1) for a, ax in zip(arrays, axes))
    if len(views) == 1:
        return Signals(views, views[0].shape[:-1], views[0].shape[-1], axes[0])
    try:
        outer = np.broadcast_shapes(*(v.shape[:-1] for v in views))
    except ValueError as e:
        raise ValueError(broadcast_error) from e
    # Two inputs put the frequency axis at `axis` counted in their broadcast shape, as SciPy does.
    return Signals(views, outer, max(v.shape[-1] for v in views), axis if axis >= 0 else len(outer) + 1 + axis)


def prepare(x, y, axis, *, asarray=np.asarray) -> Signals:
    """x (and y, unless None) laid out for the engine along `axis`. asarray
    makes the arrays: NumPy's, or dask.array's for lazy views."""
    arrays, axes = [], []
    for a in (x,) if y is None else (x, y):
        a = numeric(signal_array(a, asarray))
        arrays.append(a)
        axes.append(axis_of(axis, a.ndim))
    return _laid_out(arrays, axes, axis, "x and y cannot be broadcast together.")


def prepare_blocks(blocks, axis) -> Signals:
    """Blocks of a streamed signal (one, or one of x and one of y) laid out
    for the engine: each holds samples, and both as many."""
    arrays = [numeric(signal_array(b)) for b in blocks]
    if any(a.ndim == 0 for a in arrays):
        raise ValueError("a block needs at least one axis: the samples")
    signals = _laid_out(arrays, [axis_of(axis, a.ndim) for a in arrays], axis,
                        "x and y blocks cannot be broadcast together")
    lengths = [v.shape[-1] for v in signals.views]
    if any(length != lengths[0] for length in lengths):
        raise ValueError(f"x and y blocks must hold as many samples each, not {lengths}")
    return signals


def shaped_spectra(spectra, outer: tuple, axis: int, out_dtype) -> tuple:
    """The engine's (Pxx, Pyy, Pxy), each of shape (channels, frequencies), in
    the channels' shape with the frequency axis at `axis`: the auto spectra in
    the real counterpart of out_dtype, the cross spectrum in out_dtype. None
    stays None."""
    real_dtype = np.empty(0, out_dtype).real.dtype
    return tuple(None if p is None else np.moveaxis(p.reshape(outer + p.shape[-1:]), -1, axis).astype(dt, copy=False)
                 for p, dt in zip(spectra, (real_dtype, real_dtype, out_dtype)))


def check_alone_bins(n: int, alone: int, pair: int) -> None:
    """Refuses a coherence whose shorter input, of n samples, gives its own
    auto spectrum `alone` frequencies against the pair's `pair` (SciPy's
    welch of it fell back to a shorter nperseg), where SciPy fails to
    broadcast the two."""
    if alone != pair:
        raise ValueError(f"the shorter input's {n} samples give its own spectrum {alone} frequencies against the "
                         f"pair's {pair}: give nperseg (and nfft) no longer than {n}")


def coherence_of(pxx, pyy, pxy):
    """|Pxy|**2 / (Pxx Pyy) in the auto spectra's dtype; 0/0 gives NaN, as in SciPy."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return (np.abs(pxy.astype(np.complex128)) ** 2 / pxx / pyy).astype(pxx.dtype)
