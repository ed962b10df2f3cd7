"""vantel.dask: welch, csd, coherence, spectrogram and stft of Dask arrays, on
one machine or a cluster.

The same calls as ``vantel.welch``, ``csd``, ``coherence``, ``spectrogram`` and
``stft`` (``threads`` is 1 by default: Dask runs the tasks in parallel), on
dask arrays of any chunking. The frequencies (and a short-time transform's
times) come back as NumPy arrays and the spectrum as a lazy dask array whose
channel dimensions are chunked as the input's were.

How it is computed, in the shape of ``dask.array.reduction``: a halo step
first gives each chunk that holds segment beginnings the samples its segments
read (its own block, read where it lies, and the first nperseg - 1 samples or
fewer of the blocks after it, cut where those lie); then ``chunk`` adds exactly
those segments into an estimate state of the engine, ``combine`` merges
neighbouring states in time order, and ``aggregate`` merges the last ones and
finishes them into the spectrum of each block of channels. No task ever holds
the whole time axis, nothing is rechunked into one piece, and the reduction
moves one spectrum-sized state per chunk. ``average`` may be "mean", "max" or
"min"; a median needs every segment's periodogram in one place, which a
reduction of partial states cannot give, and is refused.

A short-time transform takes the same halo step, and no reduction: each chunk
in which segments begin computes those segments' columns, so the result is
chunked along time by the chunks of the input. An STFT's boundary extension
and padding are small lazy arrays joined at the two ends of the signal.

``nan_policy='raise'`` checks every block of the input as it is read, before
the estimate takes it, and names the channel and sample of a non-finite value
in the whole array (the first one in its block; which block reports first is
the scheduler's choice).
"""

from __future__ import annotations

import functools
import itertools
import math
import warnings

try:
    import dask.array as da
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph
except ImportError as error:  # pragma: no cover - depends on the installation
    raise ImportError(
        f"vantel.dask needs Dask ({error}): install the extra with pip install 'vantel[dask]' "
        "(dask[array], distributed and zarr)"
    ) from error

import numpy as np

from ._confidence import confidence_of, welch_interval
from ._nan_policy import check_finite, nan_policy_of, warn_unkept
from ._segment_cursor import SegmentCursor
from ._short_time import (MODES, ShortTime, finished_mode, segment_times, stft_extent,
                          stft_scaling, triage_segments)
from ._checks import axis_of
from ._coherence import coherence_of
from ._signals import engine_array, numeric, prepare
from ._welch_arguments import WelchArguments, check_alone_bins
from ._docstrings import filled

__all__ = ["welch", "csd", "coherence", "spectrogram", "stft"]


@filled(cites=("WELCH",))
def welch(x, fs=1.0, window="hann", nperseg=None, noverlap=None, nfft=None, detrend="constant",
          return_onesided=True, scaling="density", axis=-1, average="mean", *, threads=1, confidence=None,
          nan_policy="propagate"):
    """``vantel.welch`` of a dask array: (f as a NumPy array, Pxx as a lazy
    dask array). ``average`` is "mean", "max" or "min". With a
    ``confidence`` level, (f, Pxx, (lower, upper)) as ``vantel.welch`` gives
    them, the bounds lazy too. ``nan_policy`` as there; 'raise' names the
    channel and sample in the whole array when the spectrum is computed.

    See Also
    --------
    vantel.welch : The same estimate of an array in memory.
    vantel.Welch : The same estimate of blocks fed one by one.
    csd, coherence : The cross spectrum and the coherence of dask arrays.

    Notes
    -----
    Welch's method [1]_: the average of the periodograms of overlapping
    tapered segments. Each chunk adds its segments into a partial average,
    and the partial averages are merged.

    {REFERENCES}

    Examples
    --------
    Two channels of 8 seconds at 1024 Hz, chunked along time into pieces
    that are no multiple of the segments' step:

    >>> import numpy as np
    >>> import dask.array as da
    >>> import scipy.signal
    >>> import vantel.dask
    >>> rng = np.random.default_rng(0)
    >>> x = rng.standard_normal((2, 8192))
    >>> lazy = da.from_array(x, chunks=(1, 3000))
    >>> f, pxx = vantel.dask.welch(lazy, fs=1024.0, nperseg=256)
    >>> f.shape, pxx.shape, pxx.chunks
    ((129,), (2, 129), ((1, 1), (129,)))
    >>> bool(np.allclose(pxx.compute(), scipy.signal.welch(x, fs=1024.0, nperseg=256)[1]))
    True

    A peak hold instead of the mean; a median cannot be merged from partial
    averages, and is refused:

    >>> peak = vantel.dask.welch(lazy, fs=1024.0, nperseg=256, average="max")[1].compute()
    >>> bool(np.all(peak >= pxx.compute()))
    True
    >>> vantel.dask.welch(lazy, average="median")
    Traceback (most recent call last):
        ...
    ValueError: average='median' needs every segment's periodogram in one place, ...
    """
    return _estimate("psd", x, None, axis, confidence=confidence_of(confidence, average), nan_policy=nan_policy,
                     fs=fs, window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft, detrend=detrend,
                     return_onesided=return_onesided, scaling=scaling, average=average, threads=threads)


@filled(cites=("WELCH",))
def csd(x, y, fs=1.0, window="hann", nperseg=None, noverlap=None, nfft=None, detrend="constant",
        return_onesided=True, scaling="density", axis=-1, average="mean", *, threads=1, nan_policy="propagate"):
    """``vantel.csd`` of dask arrays: (f, Pxy as a lazy dask array). The shorter
    of x and y is zero-padded and their other dimensions broadcast, as there.

    See Also
    --------
    vantel.csd : The same estimate of arrays in memory.
    welch, coherence : The power spectrum and the coherence of dask arrays.

    {CSD_NOTES}

    {REFERENCES}

    Examples
    --------
    A signal and its copy delayed by 5 samples, in chunks of 1000:

    >>> import numpy as np
    >>> import dask.array as da
    >>> import scipy.signal
    >>> import vantel.dask
    >>> rng = np.random.default_rng(0)
    >>> x = rng.standard_normal(4096)
    >>> y = np.roll(x, 5)
    >>> f, pxy = vantel.dask.csd(da.from_array(x, chunks=1000), da.from_array(y, chunks=1000), nperseg=128)
    >>> pxy.shape, pxy.dtype
    ((65,), dtype('complex128'))
    >>> pxy = pxy.compute()
    >>> bool(np.allclose(pxy, scipy.signal.csd(x, y, nperseg=128)[1]))
    True

    Its phase falls by 5 radians per radian per sample of frequency (a line
    fitted to the first 20 bins):

    >>> slope = np.polyfit(2 * np.pi * f[:20], np.unwrap(np.angle(pxy[:20])), 1)[0]
    >>> round(float(slope), 1)
    -5.0
    """
    return _estimate("csd", x, y, axis, nan_policy=nan_policy, fs=fs, window=window, nperseg=nperseg,
                     noverlap=noverlap, nfft=nfft, detrend=detrend, return_onesided=return_onesided, scaling=scaling,
                     average=average, threads=threads)


@filled(cites=("WELCH",))
def coherence(x, y, fs=1.0, window="hann", nperseg=None, noverlap=None, nfft=None, detrend="constant", axis=-1,
              *, threads=1, nan_policy="propagate"):
    """``vantel.coherence`` of dask arrays: (f, Cxy as a lazy dask array), with
    Pxx, Pyy and Pxy from one pass over the data when x and y are as long.
    Otherwise, as SciPy, each auto spectrum comes from its own input alone and
    only the cross spectrum from the zero-padded pair.

    See Also
    --------
    vantel.coherence : The same estimate of arrays in memory.
    welch, csd : The spectra the coherence is made of.

    {COHERENCE_NOTES}

    {REFERENCES}

    Examples
    --------
    Two noisy recordings of one 50 Hz tone, at 500 Hz:

    >>> import numpy as np
    >>> import dask.array as da
    >>> import scipy.signal
    >>> import vantel.dask
    >>> rng = np.random.default_rng(0)
    >>> tone = np.sin(2 * np.pi * 50.0 * np.arange(5000) / 500.0)
    >>> x = tone + rng.standard_normal(5000)
    >>> y = tone + rng.standard_normal(5000)
    >>> f, cxy = vantel.dask.coherence(da.from_array(x, chunks=1200), da.from_array(y, chunks=1200),
    ...                                fs=500.0, nperseg=250)
    >>> cxy = cxy.compute()
    >>> round(float(cxy[f == 50.0][0]), 2), bool(np.median(cxy) < 0.1)
    (0.94, True)
    >>> bool(np.allclose(cxy, scipy.signal.coherence(x, y, fs=500.0, nperseg=250)[1]))
    True
    """
    given = dict(fs=fs, window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft, detrend=detrend,
                 return_onesided=True, scaling="density", average="mean", threads=threads)
    nan_policy = nan_policy_of(nan_policy)
    x, y = _known(x), _known(y)
    lengths = {a.shape[axis_of(axis, a.ndim)] for a in (x, y)}
    if len(lengths) == 1 or 0 in lengths:
        return _estimate("coherence", x, y, axis, nan_policy=nan_policy, **given)
    freqs, pxy = _estimate("csd", x, y, axis, nan_policy=nan_policy, **given)
    (_, pxx), (f_y, pyy) = (_estimate("psd", a, None, axis, nan_policy=nan_policy, **given) for a in (x, y))
    check_alone_bins(min(lengths), len(f_y), len(freqs))
    pxx, pyy, pxy = (a.rechunk(pxy.chunks) for a in da.broadcast_arrays(pxx, pyy, pxy))
    return freqs, da.map_blocks(coherence_of, pxx, pyy, pxy, dtype=pxx.dtype)


def _estimate(kind, x, y, axis, confidence=None, nan_policy="propagate", **given):
    arguments = WelchArguments.check(**given)
    nan_policy = nan_policy_of(nan_policy)
    if arguments.average == "median":
        raise ValueError("average='median' needs every segment's periodogram in one place, which a reduction over "
                         "chunks cannot give: use 'mean', 'max' or 'min' here, or feed the chunks to "
                         "vantel.Welch(average='median')")
    if callable(arguments.detrend):
        raise ValueError("detrend: vantel.dask takes 'constant', 'linear' or False, not a function")
    if confidence is not None and nan_policy == "omit":
        # Each channel's interval depends on the segments it kept, known only
        # once the reduction has run; the bounds here stay as lazy as the
        # spectrum by being a fixed scaling of it.
        raise ValueError("confidence with nan_policy='omit' is not available on vantel.dask: the channels' "
                         "kept segments are known only after the computation; use vantel.Welch(nan_policy='omit')"
                         ".result(confidence=...) on the blocks")
    signals = prepare(_known(x), None if y is None else _known(y), axis, asarray=da.asarray)
    if signals.empty:
        empty = signals.empty_result()
        spectrum = da.from_array(signals.empty_result())
        return (empty, spectrum) if confidence is None else (empty, spectrum, (spectrum, spectrum))
    # Warnings point at the caller of welch, csd or coherence: two frames up.
    arguments = arguments.fit(signals.n, signals.complex_samples, stacklevel=3, warn_complex=kind != "coherence")
    views = _aligned(_finite(signals.views, nan_policy), signals.outer, signals.n, arguments.nperseg)
    result_dtype = signals.out_dtype if kind == "csd" else np.empty(0, signals.out_dtype).real.dtype
    spans = _spans(views[0].chunks[-1], arguments.nperseg, arguments.step, arguments.segments_in(signals.n))
    spectra = da.reduction(
        _with_halos(views, spans, every_block=nan_policy == "raise"),
        functools.partial(_chunk, kind=kind, arguments=arguments, engine_dtype=signals.dtype,
                          nan_policy=nan_policy),
        functools.partial(_aggregate, kind=kind, threads=arguments.threads),
        combine=_combine, axis=-1, keepdims=True, output_size=len(arguments.freqs), dtype=result_dtype,
        concatenate=False, meta=np.empty((0,) * views[0].ndim, result_dtype), name="vantel-welch")
    if nan_policy == "omit":
        spectra = _warned_when_unkept(spectra)
    spectra = da.moveaxis(spectra, -1, signals.axis)
    if confidence is None:
        return arguments.freqs, spectra
    # The bounds only scale each bin: they stay as lazy as the spectrum.
    return arguments.freqs, spectra, welch_interval(spectra, arguments, arguments.segments_in(signals.n),
                                                    not signals.complex_samples, confidence, signals.axis)


@filled(cites=("HARRIS",))
def spectrogram(x, fs=1.0, window=("tukey", 0.25), nperseg=None, noverlap=None, nfft=None, detrend="constant",
                return_onesided=True, scaling="density", axis=-1, mode="psd", *, threads=1,
                nan_policy="propagate"):
    """Compute a spectrogram of a dask array with consecutive Fourier transforms.

    ``vantel.spectrogram`` (and ``scipy.signal.spectrogram``) of the array's
    samples, chunk by chunk: each chunk's task computes the columns of the
    segments that begin in it, from its own samples and those its segments
    read past its end (fewer than nperseg; ``nperseg - step`` where chunks
    hold whole steps), cut from the chunks that follow. Nothing is rechunked
    into one piece; the columns come back chunked along time by the input's
    chunks, the channels as the input's were.

    Parameters
    ----------
    {DASK_SERIES}
    fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling, axis, mode
        As in ``vantel.spectrogram``: the same defaults, checks, warnings
        and errors, raised when the graph is built.
    threads : int or None, keyword-only
        Threads each task computes on; 1 by default, since Dask runs the
        tasks in parallel.
    nan_policy : {'propagate', 'raise', 'omit'}, keyword-only
        'propagate' (default) lets a NaN or an infinity spread into the
        columns of its segments; 'raise' refuses it when the result is
        computed, naming its channel and sample in the whole array; 'omit'
        makes those columns NaN in every mode.

    Returns
    -------
    {FREQUENCIES}
    {SEGMENT_MIDDLES}
    Sxx : dask.array.Array
        Spectrogram of x, lazy; its last axis is the segment times.

    See Also
    --------
    vantel.spectrogram : The same columns of an array in memory.
    stft : The complex transform of a dask array.
    welch : The average of the segments' periodograms.

    Notes
    -----
    Each column is the periodogram of one segment tapered by the window
    [1]_.

    {REFERENCES}

    Examples
    --------
    Ten seconds at 1000 Hz in chunks of 3000 samples: the columns come back
    in as many chunks.

    >>> import numpy as np
    >>> import dask.array as da
    >>> import scipy.signal
    >>> import vantel.dask
    >>> rng = np.random.default_rng(0)
    >>> x = rng.standard_normal(10000)
    >>> f, t, sxx = vantel.dask.spectrogram(da.from_array(x, chunks=3000), fs=1000.0, nperseg=256)
    >>> sxx.shape, sxx.chunks[-1]
    ((129, 44), (14, 13, 14, 3))
    >>> bool(np.allclose(sxx.compute(), scipy.signal.spectrogram(x, fs=1000.0, nperseg=256)[2]))
    True
    """
    if mode not in MODES:
        raise ValueError(f"unknown value for mode {mode}, must be one of {MODES}")
    nan_policy = nan_policy_of(nan_policy)
    x = _known(x)
    # The nperseg fallback and its warning come first, as in SciPy, pointing at our caller.
    window, nperseg = triage_segments(window, nperseg, x.shape[axis_of(axis, x.ndim)], stacklevel=3)
    if noverlap is None:
        noverlap = nperseg // 8
    if x.size == 0:
        return np.empty(x.shape), np.empty(x.shape), da.from_array(np.empty(x.shape))
    signals = prepare(x, None, axis, asarray=da.asarray)
    fitted = ShortTime.from_arguments(
        window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft, fs=fs, detrend=detrend, scaling=scaling,
        onesided=return_onesided, complex_samples=signals.complex_samples,
        row_mode="power" if mode in ("psd", "magnitude") else "complex", doubled=mode == "psd", threads=threads,
        input_length=signals.n, stacklevel=3)
    (view,) = _finite(signals.views, nan_policy)
    t = segment_times(fitted.nperseg, fitted.step, signals.n, fs)
    return fitted.freqs, t, _columns(view, fitted, signals, mode, nan_policy)


@filled(cites=("HARRIS",))
def stft(x, fs=1.0, window="hann", nperseg=256, noverlap=None, nfft=None, detrend=False, return_onesided=True,
         boundary="zeros", padded=True, axis=-1, scaling="spectrum", *, threads=1):
    """Compute the Short Time Fourier Transform of a dask array.

    ``vantel.stft`` (and ``scipy.signal.stft``) of the array's samples, chunk
    by chunk as :func:`spectrogram` computes its columns. The boundary
    extension and the padding are small lazy arrays joined at the two ends of
    the signal, made from its first and last ``nperseg // 2 + 1`` samples.

    Parameters
    ----------
    {DASK_SERIES}
    fs, window, nperseg, noverlap, nfft, detrend, return_onesided, boundary, padded, axis, scaling
        As in ``vantel.stft``: the same defaults, checks, warnings and
        errors, raised when the graph is built.
    threads : int or None, keyword-only
        Threads each task computes on; 1 by default.

    Returns
    -------
    {FREQUENCIES}
    {SEGMENT_TIMES}
    Zxx : dask.array.Array
        STFT of x, lazy; its last axis is the segment times.

    See Also
    --------
    vantel.stft : The same transform of an array in memory.
    vantel.istft : The inverse, of the computed transform.
    spectrogram : Each segment's power, of a dask array.

    Notes
    -----
    Each segment is tapered by the window [1]_ before its transform.

    {REFERENCES}

    Examples
    --------
    >>> import numpy as np
    >>> import dask.array as da
    >>> import scipy.signal
    >>> import vantel
    >>> import vantel.dask
    >>> rng = np.random.default_rng(0)
    >>> x = rng.standard_normal((2, 5000))
    >>> f, t, zxx = vantel.dask.stft(da.from_array(x, chunks=(2, 1500)), fs=100.0, nperseg=128)
    >>> zxx.shape, zxx.dtype
    ((2, 65, 80), dtype('complex128'))
    >>> zxx = zxx.compute()
    >>> bool(np.allclose(zxx, scipy.signal.stft(x, fs=100.0, nperseg=128)[2]))
    True
    >>> bool(np.allclose(vantel.istft(zxx, fs=100.0, nperseg=128)[1][:, :5000], x))
    True
    """
    scaling = stft_scaling(scaling, boundary)
    x = _known(x)
    if x.size == 0:
        return np.empty(x.shape), np.empty(x.shape), da.from_array(np.empty(x.shape))
    signals = prepare(x, None, axis, asarray=da.asarray)
    fitted = ShortTime.from_arguments(
        window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft, fs=fs, detrend=detrend, scaling=scaling,
        onesided=return_onesided, complex_samples=signals.complex_samples, row_mode="complex", doubled=False,
        threads=threads, input_length=signals.n, stacklevel=3)
    nperseg, step = fitted.nperseg, fitted.step
    extend, edge, pad = stft_extent(fitted, signals.n, boundary, padded)
    (view,) = signals.views
    view = _extended(view.astype(signals.dtype), extend, edge, pad)
    t = segment_times(nperseg, step, signals.n + 2 * edge + pad, fs)
    if extend is not None:
        t -= (nperseg / 2) / fs
    return fitted.freqs, t, _columns(view, fitted, signals, "complex", "propagate")


def _known(a):
    """a as a dask array whose chunk sizes are known: the halos are cut by
    them."""
    a = numeric(da.asarray(a))
    if any(math.isnan(c) for chunks in a.chunks for c in chunks):
        raise ValueError("the array's chunk sizes are unknown (as after boolean indexing): call "
                         "x.compute_chunk_sizes() on it first")
    return a


def _finite(views, nan_policy, names=("x", "y")):
    """The views, with 'raise' each block checked before anything reads it:
    every sample is checked once, also those that no segment reads, as the
    in-memory functions check the whole signal."""
    if nan_policy != "raise":
        return list(views)
    return [v.map_blocks(_checked_block, name, dtype=v.dtype, meta=v._meta) for v, name in zip(views, names)]


def _checked_block(block, name, block_info=None):
    """The block itself, once check_finite found every sample finite; its
    place in the whole array names where a non-finite one is."""
    location = block_info[0]["array-location"]
    check_finite([block], "raise", names=(name,), offset=location[-1][0],
                 first_channel=tuple(start for start, _ in location[:-1]))
    return block


def _aligned(views, outer, n, nperseg):
    """The views, each zero-padded to n samples and broadcast to the channels'
    shape `outer` (lazily), chunked as the first is, chunk for chunk. Time
    chunks typically shorter than a quarter of a segment are joined into
    chunks of nperseg samples first: a task per tiny chunk, each with a halo
    of many chunks, made graphs of tens of thousands of tasks that took
    longer to build than to run."""
    aligned = []
    for v in views:
        missing = n - v.shape[-1]
        if missing:
            v = da.pad(v, [(0, 0)] * (v.ndim - 1) + [(0, missing)], mode="constant")
        aligned.append(da.broadcast_to(v, outer + (n,)))
    if 4 * float(np.median(aligned[0].chunks[-1])) < nperseg:
        warnings.warn(f"time chunks of typically {int(np.median(aligned[0].chunks[-1]))} samples are shorter than "
                      f"nperseg={nperseg}: rechunked to {nperseg} samples (rechunk the array to avoid this)",
                      stacklevel=4)
        aligned[0] = aligned[0].rechunk({aligned[0].ndim - 1: nperseg})
    return [aligned[0]] + [v.rechunk(aligned[0].chunks) for v in aligned[1:]]


# --- the halo step ------------------------------------------------------------


def _spans(time_chunks, nperseg, step, count):
    """[(j, lo, hi)] for each time chunk j in which some of the `count`
    segments begin: the samples those segments read, from the first one's
    beginning to the last one's end (up to nperseg - 1 samples past the
    chunk). Segment k begins at k * step."""
    last_start = (count - 1) * step
    spans, begin = [], 0
    for j, size in enumerate(time_chunks):
        first = -(-begin // step) * step  # the first beginning at or after the chunk's own
        last = min((begin + size - 1) // step * step, last_start)  # the last beginning inside the chunk
        if first <= last:
            spans.append((j, first, last + nperseg))
        begin += size
    return spans


def _with_halos(views, spans, every_block=False):
    """An array of one record per block of channels and per span (see
    _spans): per input, the pieces of samples that the span's segments read,
    in order. The first piece is the chunk's own block, read where it lies;
    the others are the first samples of the blocks after it, cut where those
    lie, so that only they travel to the chunk's task. With every_block, the
    blocks that no segment reads (in gaps between segments, after the last
    one) are computed too, and dropped: computing a block is what checks its
    samples for nan_policy='raise'."""
    time_chunks = views[0].chunks[-1]
    edges = list(itertools.accumulate(time_chunks, initial=0))
    token = tokenize(*views, spans, every_block)
    name, head, dropped = f"vantel-halo-{token}", f"vantel-halo-head-{token}", f"vantel-halo-dropped-{token}"
    graph = {}
    for index in itertools.product(*(range(len(c)) for c in views[0].chunks[:-1])):
        unread = set(range(len(time_chunks)))
        for i, (j, lo, hi) in enumerate(spans):
            following = [t for t in range(j + 1, len(time_chunks)) if edges[t] < hi]
            unread -= {j, *following}
            pieces = []
            for s, v in enumerate(views):
                for t in following:
                    graph[(head, s, *index, i, t)] = (_head, (v.name, *index, t), hi - edges[t])
                pieces.append([(v.name, *index, j)] + [(head, s, *index, i, t) for t in following])
            graph[(name, *index, i)] = (_record, lo - edges[j], hi - edges[j], pieces)
        if every_block and unread and spans:
            waited = []
            for s, v in enumerate(views):
                for t in sorted(unread):
                    graph[(dropped, s, *index, t)] = (_dropped, (v.name, *index, t))
                    waited.append((dropped, s, *index, t))
            graph[(name, *index, len(spans) - 1)] += (waited,)  # the last record waits for them
    layer = HighLevelGraph.from_collections(name, graph, dependencies=views)
    return da.Array(layer, name, chunks=views[0].chunks[:-1] + ((1,) * len(spans),),
                    meta=np.empty((0,) * views[0].ndim, object))


def _head(block, count):
    """The first `count` samples of a block (all of it if shorter)."""
    return block[..., :count]


def _dropped(block):
    """Nothing of a block that was only to be computed."""
    return None


def _record(lo, hi, pieces, waited=()):
    """Per input, its pieces: samples lo to hi of the own block, then the heads."""
    return [[own[..., lo:hi], *heads] for own, *heads in pieces]


def _runs(record, nperseg, step, engine_dtype):
    """The runs of whole segments in a record, in time order, each a list of
    one array per input. The pieces are joined as a stream joins blocks:
    each segment is read in place but for the few that cross from one piece
    into the next."""
    pieces = [[engine_array(np.asarray(p), engine_dtype) for p in signal] for signal in record]
    cursor, held = SegmentCursor(nperseg, step), [p[0][..., :0] for p in pieces]
    for block in zip(*pieces):
        runs, held, cursor = cursor.split(held, list(block))
        yield from runs


# --- the reduction ------------------------------------------------------------


def _chunk(record, *, kind, arguments, engine_dtype, nan_policy="propagate", axis=None, keepdims=None):
    """{"state", "shape"}: the estimate state of the segments in a chunk's
    record, and the shape of its channels."""
    shape = np.shape(record[0][0])[:-1]
    # 'omit' is the state's to apply, as it loads each segment.
    omit = {"omit_nonfinite": True} if nan_policy == "omit" else {}
    state = arguments.new_state(kind, math.prod(shape), engine_dtype.kind == "c", **omit)
    for run in _runs(record, arguments.nperseg, arguments.step, engine_dtype):
        arguments.accumulate(state, run)
    return {"state": state, "shape": shape}


def _combine(partials, axis=None, keepdims=None):
    """The partials of neighbouring chunks (a list, oldest first, or one)
    merged in time order: the same order of additions whatever the scheduler
    does."""
    if not isinstance(partials, list):
        return partials
    state = partials[0]["state"]
    for later in partials[1:]:
        state = state.merge(later["state"])
    return {"state": state, "shape": partials[0]["shape"]}


def _aggregate(partials, axis=None, keepdims=None, dtype=None, *, kind, threads):
    """The spectrum of one block of channels, its frequency axis last."""
    merged = _combine(partials)
    pxx, pyy, pxy = merged["state"].finish(threads=threads)
    out = pxx if kind == "psd" else pxy if kind == "csd" else coherence_of(pxx, pyy, pxy)
    return out.reshape(merged["shape"] + out.shape[-1:]).astype(dtype, copy=False)


def _warned_when_unkept(spectra):
    """The spectra (channels' shape + (frequencies,)), every block waiting
    for one task that counts, over the whole array, the channels that kept
    no segment and warns once about them all. A block of channels knows only
    its own; with 'omit' a channel's spectrum is all NaN exactly when it kept
    none."""
    unkept = da.isnan(spectra).all(axis=-1).sum()
    channels = math.prod(spectra.shape[:-1])
    # A task of its own, in a layer of its own: a blockwise layer would be
    # fused into every block of the result, and count and warn once per block.
    name = f"vantel-unkept-{tokenize(unkept, channels)}"
    layer = HighLevelGraph.from_collections(name, {(name,): (_warn_unkept_count, (unkept.name,), channels)},
                                            dependencies=[unkept])
    warned = da.Array(layer, name, chunks=(), dtype=unkept.dtype, meta=unkept._meta)
    index = tuple(range(spectra.ndim))
    return da.blockwise(_after, index, spectra, index, warned, (), dtype=spectra.dtype, meta=spectra._meta)


def _warn_unkept_count(unkept, channels):
    # warn_unkept reads counts of kept segments: zeros for the channels that kept none.
    warn_unkept(np.repeat([0, 1], [int(unkept), channels - int(unkept)]), stacklevel=1)
    return unkept


def _after(block, _warned):
    return block


# --- short-time transforms ----------------------------------------------------


def _columns(view, fitted, signals, mode, nan_policy):
    """The lazy short-time transform of `view` (samples last, of the
    channels' shape) in `mode`: one block of columns per span, the frequency
    axis at signals.axis and the segments last."""
    (view,) = _aligned([view], signals.outer, view.shape[-1], fitted.nperseg)
    count = fitted.segments_in(view.shape[-1])
    spans = _spans(view.chunks[-1], fitted.nperseg, fitted.step, count)
    out_dtype = signals.out_dtype if mode == "complex" else np.empty(0, signals.out_dtype).real.dtype
    columns = da.map_blocks(
        _short_time_block, _with_halos([view], spans, every_block=nan_policy == "raise"), fitted=fitted,
        engine_dtype=signals.dtype, mode=mode, out_dtype=signals.out_dtype, nan_policy=nan_policy,
        new_axis=view.ndim - 1,
        chunks=view.chunks[:-1] + ((len(fitted.freqs),), tuple((hi - lo - fitted.nperseg) // fitted.step + 1
                                                                 for _, lo, hi in spans)),
        dtype=out_dtype, meta=np.empty((0,) * (view.ndim + 1), out_dtype), name="vantel-short-time")
    return da.moveaxis(columns, -2, signals.axis)


def _short_time_block(record, *, fitted, engine_dtype, mode, out_dtype, nan_policy):
    """The columns of the segments in a chunk's record, written by the engine
    as vantel.spectrogram writes them, the frequency axis second last."""
    runs = [run for run, in _runs(record, fitted.nperseg, fitted.step, engine_dtype)]
    counts = [fitted.segments_in(run.shape[-1]) for run in runs]
    out = fitted.new_rows(np.shape(record[0][0])[:-1], sum(counts), engine_dtype)
    column = 0
    for run, count in zip(runs, counts):
        fitted.fill(run, out, count, column, omit=nan_policy == "omit")
        column += count
    return finished_mode(out, mode, -2, out_dtype)


def _extended(view, extend, edge, pad):
    """view (samples last) extended lazily by `edge` samples at each end by
    `extend` (SciPy's even, odd, constant or zero extension, which reads only
    the first or last edge + 1 samples), then by `pad` zeros."""
    pieces = [view]
    if edge:  # edge < nperseg <= the signal's length: both ends exist
        ends = [view[..., :edge + 1], view[..., -(edge + 1):]]
        left, right = (end.rechunk({end.ndim - 1: -1}).map_blocks(
            _end_extension, extend, edge, side, chunks=end.chunks[:-1] + ((edge,),), dtype=view.dtype)
            for end, side in zip(ends, ("left", "right")))
        pieces = [left, view, right]
    if pad:
        pieces.append(da.zeros(view.shape[:-1] + (pad,), dtype=view.dtype, chunks=view.chunks[:-1] + ((pad,),)))
    return da.concatenate(pieces, axis=-1) if len(pieces) > 1 else view


def _end_extension(end, extend, edge, side):
    """The `edge` samples that `extend` puts before (left) or after (right) the end of a signal."""
    extended = extend(end, edge, axis=-1)
    return extended[..., :edge] if side == "left" else extended[..., -edge:]


# --- wavelet transforms: vantel.cwt and vantel.mne.tfr_array_morlet ----------
#
# Each chunk of the time axis reads its own samples and, explicitly, the
# halos the longest wavelet reaches either side (a slice of the input, one
# piece per chunk: the whole axis is never rechunked), and computes only its
# own times (with decim, the kept times among them). So the result equals
# the in-memory one and is chunked along time as the input. Averages across
# epochs are sums per block of epochs, added over the blocks and finished.

__all__ += ["cwt", "tfr_array_morlet"]


@filled(cites=("TORRENCE_COMPO",))
def cwt(data, wavelet, widths, dtype=None, *, threads=1, **kwargs):
    """``vantel.cwt`` of a 1-D dask array: a lazy (len(widths), len(data))
    array chunked along time as `data` is. The wavelets are made once, here;
    each chunk takes halos of the longest one.

    See Also
    --------
    vantel.cwt : The same transform of an array in memory.
    vantel.ricker, vantel.morlet2 : Wavelets to transform with.
    tfr_array_morlet : MNE's Morlet transform of epochs in a dask array.

    Notes
    -----
    The continuous wavelet transform of Torrence and Compo [1]_.

    {REFERENCES}

    Examples
    --------
    >>> import numpy as np
    >>> import dask.array as da
    >>> import vantel
    >>> import vantel.dask
    >>> rng = np.random.default_rng(0)
    >>> x = rng.standard_normal(3000)
    >>> widths = np.arange(1, 21)
    >>> out = vantel.dask.cwt(da.from_array(x, chunks=1000), vantel.ricker, widths)
    >>> out.shape, out.chunks
    ((20, 3000), ((20,), (1000, 1000, 1000)))
    >>> bool(np.allclose(out.compute(), vantel.cwt(x, vantel.ricker, widths)))
    True
    """
    from ._wavelets import check_widths, engine_signal, output_dtype, transform, wavelets_of
    from ._filter_bank import same_shift

    data = da.asarray(data)
    if data.ndim != 1:
        raise ValueError(f"data must be one signal (1-D), got an array of shape {data.shape}")
    _known(data)
    check_widths(widths)
    threads = _threads(threads)
    dtype = output_dtype(wavelet, widths, dtype, kwargs)
    n = data.shape[0]
    if n == 0:
        return da.empty((len(widths), 0), dtype=dtype)
    filters = list(wavelets_of(wavelet, widths, n, kwargs))
    left = max(len(h) - 1 - same_shift(len(h)) for h in filters)
    right = max(same_shift(len(h)) for h in filters)

    def block(piece, start, count):
        out = np.empty((len(filters), count), dtype)
        transform(engine_signal(piece, dtype), filters, out, threads, start=start)
        return out

    columns = []
    for a, b in _time_spans(data.chunks[0]):
        lo, hi = max(0, a - left), min(n, b + right)
        piece = data[lo:hi].rechunk(-1)
        columns.append(piece.map_blocks(block, start=a - lo, count=b - a, dtype=dtype, new_axis=0,
                                        chunks=((len(filters),), (b - a,))))
    return da.concatenate(columns, axis=1)


@filled(cites=("TORRENCE_COMPO",))
def tfr_array_morlet(data, sfreq, freqs, n_cycles=7.0, zero_mean=True, use_fft=True, decim=1, output="complex",
                     n_jobs=None, *, verbose=None):
    """``vantel.mne.tfr_array_morlet`` of a dask array (epochs, channels,
    times) chunked along time (and along epochs and channels if wished): a
    lazy array of MNE's shape, chunked along time as the input (decim applied
    within each chunk). n_jobs is each task's threads (Dask runs the tasks in
    parallel).

    See Also
    --------
    vantel.mne.tfr_array_morlet : The same transform of an array in memory.
    cwt : The continuous wavelet transform of one signal in a dask array.

    Notes
    -----
    The Morlet wavelet transform of Torrence and Compo [1]_, as MNE-Python
    computes it.

    {REFERENCES}

    Examples
    --------
    Three epochs of two channels, 4 seconds at 250 Hz, chunked along time:

    >>> import numpy as np
    >>> import dask.array as da
    >>> import vantel.dask
    >>> import vantel.mne
    >>> rng = np.random.default_rng(0)
    >>> data = rng.standard_normal((3, 2, 1000))
    >>> freqs = np.array([8.0, 12.0, 20.0])
    >>> lazy = da.from_array(data, chunks=(3, 2, 400))
    >>> power = vantel.dask.tfr_array_morlet(lazy, 250.0, freqs, n_cycles=4.0, output="power")
    >>> power.shape, power.chunks[-1]
    ((3, 2, 3, 1000), (400, 400, 200))
    >>> expected = vantel.mne.tfr_array_morlet(data, 250.0, freqs, n_cycles=4.0, output="power")
    >>> bool(np.allclose(power.compute(), expected))
    True
    >>> vantel.dask.tfr_array_morlet(lazy, 250.0, freqs, n_cycles=4.0, output="avg_power", decim=4).shape
    (2, 3, 250)
    """
    from . import _morlet, _tfr
    from ._mne_arguments import threads_of_jobs
    from .mne import check_lengths

    data = da.asarray(data)
    if data.ndim != 3:
        raise ValueError(f"epoch_data must be of shape (n_epochs, n_chans, n_times), got {data.shape}")
    _known(data)
    freqs, sfreq, n_cycles, decim = _morlet.tfr_parameters(freqs, sfreq, zero_mean, n_cycles, use_fft, decim, output)
    if (freqs > sfreq / 2.0).any():
        raise ValueError(f"Cannot compute freq above Nyquist freq of the data ({sfreq / 2.0:0.1f} Hz), got "
                         f"{freqs.max():0.1f} Hz")
    wavelets = _morlet.morlet(sfreq, freqs, n_cycles=n_cycles, zero_mean=zero_mean)
    epochs, _, n = data.shape
    check_lengths(wavelets, n, use_fft)
    threads = threads_of_jobs(n_jobs)
    engine_dtype = np.complex128 if np.iscomplexobj(np.empty(0, data.dtype)) else np.float64
    halo = max((len(w) - 1) // 2 for w in wavelets)  # MNE's wavelets have odd lengths: the same either side
    kept = range(*decim.indices(n))
    F = len(wavelets)
    rows = output in _tfr.ROWS
    pieces = []
    for a, b in _time_spans(data.chunks[2]):
        j0, j1 = _kept_between(kept, a, b)
        if j1 == j0:
            continue
        lo, hi = max(0, a - halo), min(n, b + halo)
        piece = data[:, :, lo:hi].rechunk({2: -1})
        where = dict(start=kept[j0] - lo, step=kept.step, count=j1 - j0)
        if rows:
            pieces.append(piece.map_blocks(
                _tfr_rows_block, wavelets=wavelets, kind=output, threads=threads, engine_dtype=engine_dtype,
                **where, dtype=np.complex128 if output == "complex" else np.float64, new_axis=2,
                chunks=(piece.chunks[0], piece.chunks[1], (F,), (j1 - j0,))))
        else:
            sums = piece.map_blocks(
                _tfr_sums_block, wavelets=wavelets, threads=threads, engine_dtype=engine_dtype,
                **where, dtype=np.complex128, new_axis=[1, 3],
                chunks=((1,) * len(piece.chunks[0]), (2,), piece.chunks[1], (F,), (j1 - j0,)))
            pieces.append(sums.sum(axis=0).map_blocks(
                _finished_sums, kind=output, epochs=epochs, drop_axis=0,
                dtype=np.complex128 if output == "avg_power_itc" else np.float64))
    if not pieces:
        shape = (epochs, data.shape[1], F, 0) if rows else (data.shape[1], F, 0)
        return da.empty(shape, dtype=np.complex128 if output in ("complex", "avg_power_itc") else np.float64)
    return da.concatenate(pieces, axis=-1)


def _threads(threads):
    from ._checks import threads_of

    return threads_of(threads)


def _time_spans(chunks):
    """(first, last + 1) sample of each chunk of the time axis."""
    ends = list(itertools.accumulate(chunks))
    return [(end - size, end) for size, end in zip(chunks, ends)]


def _kept_between(kept, a, b):
    """The positions j0 .. j1 - 1 in `kept` (a range) of the times in [a, b)."""
    def first_at_or_after(t):
        return min(len(kept), max(0, -(-(t - kept.start) // kept.step)))

    return first_at_or_after(a), first_at_or_after(b)


def _tfr_rows_block(piece, *, wavelets, kind, threads, engine_dtype, start, step, count):
    from ._tfr import tfr_rows

    return tfr_rows(np.asarray(piece, dtype=engine_dtype), wavelets, kind, start, step, count, threads)


def _tfr_sums_block(piece, *, wavelets, threads, engine_dtype, start, step, count):
    """This block's epochs' sums, packed (1, 2, channels, wavelets, count):
    the power sums (in the real part), then the unit sums."""
    from ._tfr import tfr_sums

    power, units = tfr_sums(np.asarray(piece, dtype=engine_dtype), wavelets, "avg_power_itc", start, step, count,
                            threads)
    packed = np.empty((1, 2) + power.shape, np.complex128)
    packed[0, 0] = power
    packed[0, 1] = units
    return packed


def _finished_sums(sums, *, kind, epochs):
    from ._tfr import finish_sums

    return finish_sums(kind, sums[0].real, sums[1], epochs)
