"""vantel.dask: welch, csd and coherence of Dask arrays, on one machine or a
cluster.

The same calls as ``vantel.welch``, ``csd`` and ``coherence`` (``threads`` is 1
by default: Dask runs the tasks in parallel), on dask arrays of any chunking.
The frequencies come back as a NumPy array and the spectrum as a lazy dask
array whose channel dimensions are chunked as the input's were.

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
from ._segment_cursor import SegmentCursor
from ._welch_arguments import WelchArguments, axis_of, check_alone_bins, coherence_of, engine_array, numeric, prepare

__all__ = ["welch", "csd", "coherence"]


def welch(x, fs=1.0, window="hann", nperseg=None, noverlap=None, nfft=None, detrend="constant",
          return_onesided=True, scaling="density", axis=-1, average="mean", *, threads=1, confidence=None):
    """``vantel.welch`` of a dask array: (f as a NumPy array, Pxx as a lazy
    dask array). ``average`` is "mean", "max" or "min". With a
    ``confidence`` level, (f, Pxx, (lower, upper)) as ``vantel.welch`` gives
    them, the bounds lazy too."""
    return _estimate("psd", x, None, axis, confidence=confidence_of(confidence, average), fs=fs, window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft,
                     detrend=detrend, return_onesided=return_onesided, scaling=scaling, average=average,
                     threads=threads)


def csd(x, y, fs=1.0, window="hann", nperseg=None, noverlap=None, nfft=None, detrend="constant",
        return_onesided=True, scaling="density", axis=-1, average="mean", *, threads=1):
    """``vantel.csd`` of dask arrays: (f, Pxy as a lazy dask array). The shorter
    of x and y is zero-padded and their other dimensions broadcast, as there."""
    return _estimate("csd", x, y, axis, fs=fs, window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft,
                     detrend=detrend, return_onesided=return_onesided, scaling=scaling, average=average,
                     threads=threads)


def coherence(x, y, fs=1.0, window="hann", nperseg=None, noverlap=None, nfft=None, detrend="constant", axis=-1,
              *, threads=1):
    """``vantel.coherence`` of dask arrays: (f, Cxy as a lazy dask array), with
    Pxx, Pyy and Pxy from one pass over the data when x and y are as long.
    Otherwise, as SciPy, each auto spectrum comes from its own input alone and
    only the cross spectrum from the zero-padded pair."""
    given = dict(fs=fs, window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft, detrend=detrend,
                 return_onesided=True, scaling="density", average="mean", threads=threads)
    x, y = _known(x), _known(y)
    lengths = {a.shape[axis_of(axis, a.ndim)] for a in (x, y)}
    if len(lengths) == 1 or 0 in lengths:
        return _estimate("coherence", x, y, axis, **given)
    freqs, pxy = _estimate("csd", x, y, axis, **given)
    (_, pxx), (f_y, pyy) = (_estimate("psd", a, None, axis, **given) for a in (x, y))
    check_alone_bins(min(lengths), len(f_y), len(freqs))
    pxx, pyy, pxy = (a.rechunk(pxy.chunks) for a in da.broadcast_arrays(pxx, pyy, pxy))
    return freqs, da.map_blocks(coherence_of, pxx, pyy, pxy, dtype=pxx.dtype)


def _estimate(kind, x, y, axis, confidence=None, **given):
    arguments = WelchArguments.check(**given)
    if arguments.average == "median":
        raise ValueError("average='median' needs every segment's periodogram in one place, which a reduction over "
                         "chunks cannot give: use 'mean', 'max' or 'min' here, or feed the chunks to "
                         "vantel.Welch(average='median')")
    if callable(arguments.detrend):
        raise ValueError("detrend: vantel.dask takes 'constant', 'linear' or False, not a function")
    signals = prepare(_known(x), None if y is None else _known(y), axis, asarray=da.asarray)
    if signals.empty:
        empty = signals.empty_result()
        spectrum = da.from_array(signals.empty_result())
        return (empty, spectrum) if confidence is None else (empty, spectrum, (spectrum, spectrum))
    # Warnings point at the caller of welch, csd or coherence: two frames up.
    arguments = arguments.fit(signals.n, signals.complex_samples, stacklevel=3, warn_complex=kind != "coherence")
    views = _aligned(signals, arguments.nperseg)
    result_dtype = signals.out_dtype if kind == "csd" else np.empty(0, signals.out_dtype).real.dtype
    spectra = da.reduction(
        _with_halos(views, arguments, signals.n),
        functools.partial(_chunk, kind=kind, arguments=arguments, engine_dtype=signals.dtype),
        functools.partial(_aggregate, kind=kind, threads=arguments.threads),
        combine=_combine, axis=-1, keepdims=True, output_size=len(arguments.freqs), dtype=result_dtype,
        concatenate=False, meta=np.empty((0,) * views[0].ndim, result_dtype), name="vantel-welch")
    spectra = da.moveaxis(spectra, -1, signals.axis)
    if confidence is None:
        return arguments.freqs, spectra
    # The bounds only scale each bin: they stay as lazy as the spectrum.
    return arguments.freqs, spectra, welch_interval(spectra, arguments, arguments.segments_in(signals.n),
                                                    not signals.complex_samples, confidence, signals.axis)


def _known(a):
    """a as a dask array whose chunk sizes are known: the halos are cut by
    them."""
    a = numeric(da.asarray(a))
    if any(math.isnan(c) for chunks in a.chunks for c in chunks):
        raise ValueError("the array's chunk sizes are unknown (as after boolean indexing): call "
                         "x.compute_chunk_sizes() on it first")
    return a


def _aligned(signals, nperseg):
    """The views, each zero-padded to n samples and broadcast to the channels'
    shape (lazily), y chunked as x is, chunk for chunk. Time chunks typically
    shorter than a quarter of a segment are joined into chunks of nperseg
    samples first: a task per tiny chunk, each with a halo of many chunks,
    made graphs of tens of thousands of tasks that took longer to build than
    to run."""
    views = []
    for v in signals.views:
        missing = signals.n - v.shape[-1]
        if missing:
            v = da.pad(v, [(0, 0)] * (v.ndim - 1) + [(0, missing)], mode="constant")
        views.append(da.broadcast_to(v, signals.outer + (signals.n,)))
    if 4 * float(np.median(views[0].chunks[-1])) < nperseg:
        warnings.warn(f"time chunks of typically {int(np.median(views[0].chunks[-1]))} samples are shorter than "
                      f"nperseg={nperseg}: rechunked to {nperseg} samples (rechunk the array to avoid this)",
                      stacklevel=4)
        views[0] = views[0].rechunk({views[0].ndim - 1: nperseg})
    return [views[0]] + [v.rechunk(views[0].chunks) for v in views[1:]]


# --- the halo step ------------------------------------------------------------


def _spans(time_chunks, arguments, n):
    """[(j, lo, hi)] for each time chunk j in which segments begin: the
    samples those segments read, from the first one's beginning to the last
    one's end (up to nperseg - 1 samples past the chunk). Segment k begins at
    k * step."""
    step = arguments.step
    last_start = (arguments.segments_in(n) - 1) * step
    spans, begin = [], 0
    for j, size in enumerate(time_chunks):
        first = -(-begin // step) * step  # the first beginning at or after the chunk's own
        last = min((begin + size - 1) // step * step, last_start)  # the last beginning inside the chunk
        if first <= last:
            spans.append((j, first, last + arguments.nperseg))
        begin += size
    return spans


def _with_halos(views, arguments, n):
    """An array of one record per block of channels and per time chunk in
    which segments begin: per input, the pieces of samples that its segments
    read, in order. The first piece is the chunk's own block, read where it
    lies; the others are the first samples of the blocks after it, cut where
    those lie, so that only they travel to the chunk's task."""
    time_chunks = views[0].chunks[-1]
    edges = list(itertools.accumulate(time_chunks, initial=0))
    spans = _spans(time_chunks, arguments, n)
    token = tokenize(*views, spans)
    name, head = f"vantel-halo-{token}", f"vantel-halo-head-{token}"
    graph = {}
    for index in itertools.product(*(range(len(c)) for c in views[0].chunks[:-1])):
        for i, (j, lo, hi) in enumerate(spans):
            pieces = []
            for s, v in enumerate(views):
                following = [t for t in range(j + 1, len(time_chunks)) if edges[t] < hi]
                for t in following:
                    graph[(head, s, *index, i, t)] = (_head, (v.name, *index, t), hi - edges[t])
                pieces.append([(v.name, *index, j)] + [(head, s, *index, i, t) for t in following])
            graph[(name, *index, i)] = (_record, lo - edges[j], hi - edges[j], pieces)
    layer = HighLevelGraph.from_collections(name, graph, dependencies=views)
    return da.Array(layer, name, chunks=views[0].chunks[:-1] + ((1,) * len(spans),),
                    meta=np.empty((0,) * views[0].ndim, object))


def _head(block, count):
    """The first `count` samples of a block (all of it if shorter)."""
    return block[..., :count]


def _record(lo, hi, pieces):
    """Per input, its pieces: samples lo to hi of the own block, then the heads."""
    return [[own[..., lo:hi], *heads] for own, *heads in pieces]


# --- the reduction ------------------------------------------------------------


def _chunk(record, *, kind, arguments, engine_dtype, axis=None, keepdims=None):
    """{"state", "shape"}: the estimate state of the segments in a chunk's
    record, and the shape of its channels. The pieces are joined as a stream
    joins blocks: each segment is read in place but for the few that cross
    from one piece into the next."""
    pieces = [[engine_array(np.asarray(p), engine_dtype) for p in signal] for signal in record]
    shape = pieces[0][0].shape[:-1]
    state = arguments.new_state(kind, math.prod(shape), engine_dtype.kind == "c")
    cursor, held = SegmentCursor(arguments.nperseg, arguments.step), [p[0][..., :0] for p in pieces]
    for block in zip(*pieces):
        runs, held, cursor = cursor.split(held, list(block))
        for run in runs:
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
