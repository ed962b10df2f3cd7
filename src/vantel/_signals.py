"""The signals as the engine reads them: each input's signal axis last (a
view, not a copy), the other axes broadcast together as channels, masked
samples read as gaps, the engine's dtype and the output dtypes, and the
spectra shaped back into the caller's axes."""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from ._checks import axis_of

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


