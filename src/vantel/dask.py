"""vantel.dask: welch, csd and coherence of Dask arrays, on one machine or a
cluster.

The same calls as ``vantel.welch``, ``csd`` and ``coherence`` (``threads`` is 1
by default: Dask runs the tasks in parallel), on dask arrays of any chunking.
The frequencies come back as a NumPy array and the spectrum as a lazy dask
array whose channel dimensions are chunked as the input's were.

How it is computed: one task per input chunk (and channel block) takes the
chunk and the nperseg - 1 samples that follow it, and adds up exactly the
segments that start in the chunk into an estimate state of the engine; the
states of a channel block are merged pairwise, neighbours first, in a tree,
and the last one is finished into the spectrum. No task ever holds the whole
time axis, nothing is rechunked into one piece, and the reduction moves one
spectrum-sized state per chunk. ``average`` may be "mean", "max" or "min";
a median needs every segment's periodogram in one place, which a reduction of
partial states cannot give, and is refused.
"""

from __future__ import annotations

import itertools
import math

try:
    import dask
    import dask.array as da
except ImportError as error:  # pragma: no cover - depends on the installation
    raise ImportError(
        f"vantel.dask needs Dask ({error}): install the extra with pip install 'vantel[dask]' "
        "(dask[array], distributed and zarr)"
    ) from error

import numpy as np

from . import _welch
from ._welch_arguments import (
    average_of,
    axis_of,
    coherence_of,
    compute_dtype,
    detrend_of,
    engine_array,
    plan_of,
    scaling_of,
    spectrum_axis,
    threads_of,
)

__all__ = ["welch", "csd", "coherence"]


def welch(x, fs=1.0, window="hann", nperseg=None, noverlap=None, nfft=None, detrend="constant",
          return_onesided=True, scaling="density", axis=-1, average="mean", *, threads=1):
    """``vantel.welch`` of a dask array: (f as a NumPy array, Pxx as a lazy
    dask array). ``average`` is "mean", "max" or "min"."""
    return _estimate("psd", x, None, fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling, axis,
                     average, threads)


def csd(x, y, fs=1.0, window="hann", nperseg=None, noverlap=None, nfft=None, detrend="constant",
        return_onesided=True, scaling="density", axis=-1, average="mean", *, threads=1):
    """``vantel.csd`` of dask arrays: (f, Pxy as a lazy dask array). The shorter
    of x and y is zero-padded and their other dimensions broadcast, as there."""
    return _estimate("csd", x, y, fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling, axis,
                     average, threads)


def coherence(x, y, fs=1.0, window="hann", nperseg=None, noverlap=None, nfft=None, detrend="constant", axis=-1,
              *, threads=1):
    """``vantel.coherence`` of dask arrays: (f, Cxy as a lazy dask array), with
    Pxx, Pyy and Pxy from one pass over the data."""
    return _estimate("coherence", x, y, fs, window, nperseg, noverlap, nfft, detrend, True, "density", axis, "mean",
                     threads)


def _estimate(kind, x, y, fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling, axis, average,
              threads):
    threads = threads_of(threads)
    average = average_of(average)
    if average == "median":
        raise ValueError("average='median' needs every segment's periodogram in one place, which a reduction over "
                         "chunks cannot give: use 'mean', 'max' or 'min' here, or feed the chunks to "
                         "vantel.Welch(average='median')")
    if callable(detrend_of(detrend)):
        raise ValueError("detrend: vantel.dask takes 'constant', 'linear' or False, not a function")
    scaling_of(scaling)
    arrays = [da.asarray(x)] + ([] if y is None else [da.asarray(y)])
    axes = [axis_of(axis, a.ndim) for a in arrays]
    views = [da.moveaxis(a, ax, -1) for a, ax in zip(arrays, axes)]
    try:
        outer = np.broadcast_shapes(*(v.shape[:-1] for v in views))
    except ValueError as e:
        raise ValueError("x and y cannot be broadcast together.") from e
    if any(v.size == 0 for v in views):
        return _empty(kind, arrays, fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling, axis,
                      average)
    n = max(v.shape[-1] for v in views)
    dtype = compute_dtype(views)
    plan = plan_of(n=n, complex_input=dtype.kind == "c", fs=fs, window=window, nperseg=nperseg, noverlap=noverlap,
                   nfft=nfft, detrend=detrend_of(detrend), return_onesided=return_onesided, scaling=scaling,
                   average=average, threads=threads, stacklevel=4, warn_complex=kind != "coherence")
    views = [_padded(v, n) for v in views]
    views = [da.broadcast_to(v, outer + (n,)) for v in views]
    if len(views) == 2:
        views[1] = views[1].rechunk(views[0].chunks)  # the same blocks for x and y, chunk for chunk

    out_dtype = np.result_type(*(a.dtype for a in arrays), np.complex64)
    real_dtype = np.empty(0, out_dtype).real.dtype
    result_dtype = out_dtype if kind == "csd" else real_dtype
    settings = dict(kind=kind, average=average, detrend=plan.detrend, scaling=plan.scaling, nperseg=plan.nperseg,
                    noverlap=plan.noverlap, nfft=plan.nfft, fs=plan.fs, onesided=plan.onesided,
                    complex_samples=dtype.kind == "c", window=plan.window)
    time_chunks = views[0].chunks[-1]
    edges = np.cumsum((0,) + time_chunks)
    spans = _chunk_spans(time_chunks, plan.nperseg, plan.nperseg - plan.noverlap, n)
    frequencies = len(plan.freqs)
    # The blocks themselves, not slices of the array: a chunk's task then runs
    # where its block is and reads it in place, and only the few samples it
    # needs from the following blocks (cut where those live) travel to it.
    delayed_blocks = [v.to_delayed() for v in views]

    # One spectrum per block of channels, laid out as the channel blocks are.
    channel_chunks = views[0].chunks[:-1]
    blocks = np.empty(tuple(len(c) for c in channel_chunks), dtype=object)
    for index in itertools.product(*(range(len(c)) for c in channel_chunks)):
        shape = tuple(c[i] for c, i in zip(channel_chunks, index))
        states = []
        for j, (lo, hi) in spans:
            parts = []
            for signal_blocks in delayed_blocks:
                own = signal_blocks[index + (j,)]
                following = [dask.delayed(_head, pure=True)(signal_blocks[index + (t,)], int(hi - edges[t]))
                             for t in range(j + 1, len(time_chunks)) if edges[t] < hi]
                parts.append([own] + following)
            states.append(dask.delayed(_chunk_state, pure=True)(settings, dtype.str, threads, int(lo - edges[j]),
                                                                int(hi - edges[j]), *parts))
        state = _tree_merge(states)
        spectrum = dask.delayed(_finish, pure=True)(state, kind, shape, result_dtype, threads)
        blocks[index] = da.from_delayed(spectrum, shape=shape + (frequencies,), dtype=result_dtype)
    result = _assemble(blocks)
    return plan.freqs, da.moveaxis(result, -1, spectrum_axis(axis, axes[0], outer, y is not None))


def _padded(v, n):
    """v zero-padded to n samples along its last axis, lazily."""
    missing = n - v.shape[-1]
    if missing == 0:
        return v
    return da.pad(v, [(0, 0)] * (v.ndim - 1) + [(0, missing)], mode="constant")


def _chunk_spans(time_chunks, nperseg, step, n):
    """[(j, (lo, hi))] for each time chunk j that holds segment starts: the
    samples of the segments that start in it (from its first start, and up to
    nperseg - 1 samples past its end). Segment k starts at k * step."""
    last_start = (n - nperseg) // step * step
    spans = []
    begin = 0
    for j, size in enumerate(time_chunks):
        end = begin + size
        first = -(-begin // step) * step  # the first start at or after the chunk's beginning
        last = min((end - 1) // step * step, last_start)  # the last start inside the chunk
        if first <= last:
            spans.append((j, (first, last + nperseg)))
        begin = end
    return spans


def _head(block, count):
    """The first `count` samples of a block (all of it if shorter)."""
    return block[..., :count]


def _chunk_state(settings, dtype, threads, lo, hi, x_parts, y_parts=None):
    """The estimate state of the segments in samples lo to hi of a chunk's
    block, which run on into the parts after it. Segments wholly inside the
    block are read in place; only those that cross its end are joined."""
    dtype = np.dtype(dtype)
    signals = [x_parts] if y_parts is None else [x_parts, y_parts]
    own = [engine_array(np.asarray(p[0]), dtype)[..., lo:hi] for p in signals]
    state = _welch.State(**settings, channels=math.prod(own[0].shape[:-1]))
    state.accumulate(*own, length=own[0].shape[-1], threads=threads)
    step = settings["nperseg"] - settings["noverlap"]
    inside = own[0].shape[-1]
    done = (inside - settings["nperseg"]) // step + 1 if inside >= settings["nperseg"] else 0
    if len(x_parts) > 1 and done * step < inside:
        crossing = [np.concatenate([o[..., done * step:]] + [engine_array(np.asarray(q), dtype) for q in p[1:]],
                                   axis=-1)[..., :hi - lo - done * step]
                    for o, p in zip(own, signals)]
        state.accumulate(*crossing, length=crossing[0].shape[-1], threads=threads)
    return state


def _merge(earlier, later):
    return earlier.merge(later)


def _tree_merge(states):
    """Neighbours merged pairwise, level by level, in time order: the same
    order of additions whatever the scheduler does."""
    while len(states) > 1:
        merged = [dask.delayed(_merge, pure=True)(a, b) for a, b in zip(states[::2], states[1::2])]
        states = merged + (states[-1:] if len(states) % 2 else [])
    return states[0]


def _finish(state, kind, shape, dtype, threads):
    pxx, pyy, pxy = state.finish(threads=threads)
    if kind == "psd":
        out = pxx
    elif kind == "csd":
        out = pxy
    else:
        out = coherence_of(pxx, pyy, pxy)
    return out.reshape(shape + (out.shape[-1],)).astype(dtype, copy=False)


def _assemble(blocks):
    """The dask array made of an N-dimensional grid of dask arrays."""
    if blocks.ndim == 0:
        return blocks[()]

    # One level of lists per channel axis, and one for the frequency axis,
    # which is a single block.
    def nest(grid):
        return [nest(g) for g in grid] if grid.ndim > 1 else [[b] for b in grid]

    return da.block(nest(blocks))


def _empty(kind, arrays, fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling, axis, average):
    """What vantel gives for empty input, as dask arrays."""
    import vantel

    empties = [np.empty(a.shape, a.dtype) for a in arrays]
    if kind == "psd":
        f, p = vantel.welch(empties[0], fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling,
                            axis, average)
    elif kind == "csd":
        f, p = vantel.csd(*empties, fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling, axis,
                          average)
    else:
        f, p = vantel.coherence(*empties, fs, window, nperseg, noverlap, nfft, detrend, axis)
    return f, da.from_array(p)
