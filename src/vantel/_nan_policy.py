"""What an estimate does with NaN and infinite samples.

'propagate' (the default, as SciPy) lets them spread into the spectra of their
channel; 'omit' leaves each segment holding one (in x, or in y for a cross
spectrum) out of its channel's estimate, which the engine does as it loads the
segments (no pass of its own over the data); 'raise' refuses them, naming
where the first one is, before anything is computed.

A masked sample (numpy.ma, as ObsPy leaves a gap) is a missing sample: the
signal's preparation reads it as a NaN (``_signals.signal_array``),
so that each policy treats it as it treats a NaN on every face. That NaN
carries a payload of its own, so that 'raise' can still say the sample was
masked: the mark travels with the samples themselves, through broadcasting,
blocks and Dask's chunks, without a mask beside them.
"""

from __future__ import annotations

import math
import warnings

import numpy as np

NAN_POLICIES = ("propagate", "omit", "raise")

# The bits of the quiet NaN a masked sample is read as, per precision (a
# payload arithmetic never makes: "ma" and "mas").
_MASKED_BITS = {np.dtype(np.float32): np.uint32(0x7FC0_6D61), np.dtype(np.float64): np.uint64(0x7FF8_0000_006D_6173)}


def mark_masked(out: np.ndarray, mask: np.ndarray) -> None:
    """Writes the masked NaN into `out` (float32, float64, complex64 or
    complex128, C-contiguous) where `mask` is true, in both parts of a
    complex sample."""
    real = out.view(out.real.dtype)  # a complex sample's two parts side by side
    if real.shape != out.shape:
        mask = np.repeat(mask, 2, axis=-1)
    bits = _MASKED_BITS[real.dtype]
    real.view(bits.dtype)[mask] = bits


def _is_masked(value) -> bool:
    """Whether a sample is the NaN a masked sample is read as."""
    part = np.asarray(value).real
    bits = _MASKED_BITS.get(part.dtype)
    return bits is not None and part.view(bits.dtype) == bits


def nan_policy_of(nan_policy) -> str:
    if not isinstance(nan_policy, str) or nan_policy not in NAN_POLICIES:
        raise ValueError(f"nan_policy={nan_policy!r} must be 'propagate', 'omit' or 'raise'")
    return nan_policy


def all_finite(v) -> bool:
    """Whether every sample of v is finite, in the time of one sum: a NaN or
    an infinity makes the sum non-finite, and a finite sum can only come from
    finite samples. A sum that overflows (huge finite samples) is checked
    sample by sample."""
    if v.dtype.kind not in "fc":
        return True  # integers are always finite
    with np.errstate(over="ignore", invalid="ignore"):
        if np.isfinite(np.sum(v)):
            return True
    return bool(np.isfinite(v).all())


def check_finite(views, nan_policy: str, names=("x", "y"), offset: int = 0, first_channel: tuple = ()) -> None:
    """For 'raise': ValueError naming the input, the channel (its index in the
    channels' shape `outer`, plus `first_channel`, the index of the views'
    first channel in a larger array) and the sample index (plus `offset`, the
    samples before these) of the earliest non-finite sample, the lowest
    channel first among equally early ones. views have their samples last."""
    if nan_policy != "raise":
        return
    for name, v in zip(names, views):
        if all_finite(v):
            continue
        bad = ~np.isfinite(v)
        flat = bad.reshape(-1, v.shape[-1])
        hit = flat.any(axis=-1)
        first = np.where(hit, flat.argmax(axis=-1), v.shape[-1])
        row = int(np.argmin(first))
        channel = np.unravel_index(row, v.shape[:-1]) if v.ndim > 1 else ()
        sample = int(first[row])
        value = v[channel + (sample,)]
        where = f"channel {tuple(int(c) + o for c, o in zip(channel, first_channel or (0,) * len(channel)))}, " \
            if v.ndim > 1 else ""
        if _is_masked(value):
            raise ValueError(f"{name} holds a masked sample at {where}sample {offset + sample} (nan_policy='raise')")
        raise ValueError(f"{name} holds a non-finite value ({value}) at {where}sample {offset + sample} "
                         f"(nan_policy='raise')")


def kept_counts(kept, outer: tuple):
    """The segments each channel kept, from the engine's per-channel counts
    (one array per state, added): an int64 array of the channels' shape."""
    total = np.zeros(math.prod(outer), dtype=np.int64)
    for counts in kept:
        total += np.asarray(counts, dtype=np.int64)
    return total.reshape(outer)


def warn_unkept(kept, stacklevel: int) -> None:
    """One RuntimeWarning when some channel kept no segment (its spectrum is
    NaN), saying how many; `stacklevel` as warnings.warn's, seen from the
    caller of warn_unkept."""
    kept = np.asarray(kept)
    empty = int(np.count_nonzero(kept == 0))
    if empty:
        warnings.warn(f"{empty} of {kept.size} channel{'s' if kept.size != 1 else ''} kept no segment free of NaN "
                      f"and infinities (nan_policy='omit'): {'their spectra are' if empty > 1 else 'its spectrum is'} "
                      f"NaN", RuntimeWarning, stacklevel=stacklevel + 1)
