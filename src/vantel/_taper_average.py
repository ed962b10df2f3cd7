"""The multitaper estimate proper: segments -> detrend -> tapers -> transform
-> weighted average over tapers, then the mean over segments.

Everything a call has to decide is decided before (``_multitaper``); this
file only computes. :func:`taper_average` is the one entry point: it runs
fixed weights on the engine's weighted-taper-average sink where that is
faster, and otherwise (adaptive weights, many tapers on long segments) on
NumPy, a block of segments at a time so that the memory stays bounded
whatever the signal's length. Both give the same result.

The per-segment combination is MNE-Python's (``psd_array_multitaper`` with
``normalization='full'``): with unit-energy tapers w_k of concentration
ratios lam_k and X_k = FFT(w_k * segment),

    S(f) = c(f) * sum_k d_k(f)**2 |X_k(f)|**2 / sum_k d_k(f)**2 / fs

with c = 2 on a one-sided spectrum but for DC and (even nfft) Nyquist, else 1;
d_k = sqrt(lam_k) without `adaptive`, else Thomson's iterative weights. A
cross spectrum is c sum_k dx_k dy_k conj(X_k) Y_k / sqrt(sum dx^2 sum dy^2) / fs,
conj(X) Y as ``scipy.signal.csd``.
"""

from __future__ import annotations

import warnings
from collections import deque
from concurrent.futures import ThreadPoolExecutor
from contextlib import nullcontext

import numpy as np

from ._confidence import adaptive_dof

# Scratch memory one block of segments may take (per thread).
BLOCK_BYTES = 8 << 20


def taper_average(x, y, tapers, ratios, *, nperseg, step, nfft, onesided, detrend, fs, adaptive, max_iter,
                  threads, omit_nonfinite=False, adaptive_dof=False, return_kept=False):
    """The multitaper estimates of every channel, averaged over its segments.

    Parameters
    ----------
    x, y : ndarray, shape (channels, n)
        The signals (views are fine; never written), y None for a power
        spectrum. float32, float64, complex64 or complex128; a complex input
        requires ``onesided=False``. Both of the same dtype and shape.
    tapers : ndarray, shape (tapers, nperseg), float64
        Unit-energy tapers (periodic DPSS).
    ratios : ndarray, shape (tapers,)
        Their concentration ratios (the fixed weights, and Thomson's).
    nperseg, step : int
        Segment length and hop (nperseg - noverlap); segment s starts at
        s * step, and there are (n - nperseg) // step + 1 >= 1 of them.
    nfft : int
        Transform length (>= nperseg, zero padded).
    onesided : bool
        rfft bins (nfft // 2 + 1) or all nfft bins in FFT order.
    detrend : 'none', 'constant', 'linear' or a callable
        Removed from each segment before tapering. A callable gets one
        segment (a 1-D copy) and returns the detrended segment.
    fs : float
        Sampling frequency: densities are per Hz.
    adaptive : bool
        Thomson's adaptive weights, per segment (as MNE, with fewer than three
        tapers the fixed weights), at most `max_iter` steps.
    threads : int
        Threads to compute on; the result does not depend on it.
    omit_nonfinite : bool
        Leave out each segment holding a NaN or an infinity (in x, or in y)
        from its channel's average, which is then over the segments it kept;
        a channel that kept none is NaN, with one RuntimeWarning. Computed
        on the engine: fixed weights and a named detrend only.
    adaptive_dof : bool
        With adaptive weights, also return x's degrees of freedom per bin
        from each segment's final weights (``_confidence.adaptive_dof``),
        combined over the segments as independent estimates of one level:
        nu = M**2 / sum_s 1 / nu_s for M segments.
    return_kept : bool
        With `omit_nonfinite`, also return the segments each channel kept,
        as the engine counted them while it read them.

    Returns
    -------
    (Pxx, Pyy, Pxy) : float64, float64, complex128 arrays of shape
    (channels, bins); Pyy and Pxy are None when y is None. With
    `adaptive_dof`, a fourth: the float64 (channels, bins) degrees of
    freedom, or None when the weights are the fixed ones. With
    `return_kept`, last: the int64 (channels,) counts of kept segments.
    """
    channels, n = x.shape
    segments = (n - nperseg) // step + 1
    bins = nfft // 2 + 1 if onesided else nfft
    adaptive = adaptive and len(ratios) >= 3
    if not adaptive and isinstance(detrend, str) and (omit_nonfinite or _engine_is_faster(len(ratios), nperseg)):
        *spectra, kept = _on_the_engine(x, y, tapers, ratios, nperseg, step, nfft, onesided, detrend, fs, threads,
                                        omit_nonfinite=omit_nonfinite)
        spectra = (*spectra, None) if adaptive_dof else tuple(spectra)
        return (*spectra, kept) if return_kept else spectra
    if omit_nonfinite or return_kept:
        raise ValueError("nan_policy='omit' on segments needs fixed taper weights (adaptive=False) and a named "
                         "detrend ('constant', 'linear' or False)")
    inputs = (x,) if y is None else (x, y)
    rows = channels * segments
    group, block = _sizes(len(ratios), nperseg, bins, len(inputs), x.dtype, adaptive)
    spans = [(first, min(first + block, rows)) for first in range(0, rows, block)]
    context = _Context(inputs, tapers, ratios, segments, nperseg, step, nfft, onesided, detrend, adaptive, max_iter,
                       group, adaptive and adaptive_dof)

    sums = [np.zeros((channels, bins)) for _ in inputs]
    if y is not None:
        sums.append(np.zeros((channels, bins), dtype=np.complex128))
    if context.dof:
        sums.append(np.zeros((channels, bins)))  # sum over segments of 1 / nu
    unconverged = []  # rows (channel * segments + segment) whose weights did not converge
    # Blocks on the threads when there are enough of them, else each block's
    # groups of tapers. Results are taken in order either way, so the sums do
    # not depend on the threads' timing.
    with ThreadPoolExecutor(max_workers=threads) if threads > 1 else nullcontext() as pool:
        if pool is not None and len(spans) >= threads:
            results = _in_order(pool, context.block, spans, ahead=2 * threads)
        else:
            results = (context.block(span, pool) for span in spans)
        for span, (partial, missed) in zip(spans, results):
            _add(sums, span, partial, segments)
            unconverged.append(span[0] + missed)
    missed = np.concatenate(unconverged) if unconverged else np.empty(0, np.int64)
    if missed.size:
        warnings.warn(_unconverged_message(missed, channels, segments, max_iter), RuntimeWarning, stacklevel=4)

    dof = None
    if context.dof:
        with np.errstate(divide="ignore"):
            dof = segments**2 / sums.pop()
    scale = _bin_factors(nfft, bins, onesided) / (fs * segments)
    sums = [s * scale for s in sums]
    spectra = (sums[0], None, None) if y is None else (sums[0], sums[1], sums[2])
    return (*spectra, dof) if adaptive_dof else spectra


# The engine reads a segment once per taper, the NumPy path transforms all
# tapered copies of a block at once: the engine wins with few tapers or short
# segments, and loses with many tapers on long segments, where each taper's
# pass reads the segment from memory again. The bounds are measured by make
# bench's multitaper table (its rows of 8 x 15,000 at NW 4 and 60, and 64 x
# 60,000 at NW 4, fixed weights). Between them, segments that stay in the
# cache go to the engine again: FFTW's transforms then win over the copies
# (measured with MNE's rows in bench_mne.py: 16 x 60,000 at NW 50, 98 tapers,
# 2.7x faster on the engine; 2 x 166,200 at NW 138.5, 1.3x; 1 x 10**6 at NW
# 30, three times slower there; 8 x 15,000 at NW 60 alike).
MOST_TAPERS_ON_LONG_SEGMENTS = 16
LONG_SEGMENT = 8192
CACHED_SEGMENTS = (16384, 262144)


def _engine_is_faster(tapers: int, nperseg: int) -> bool:
    low, high = CACHED_SEGMENTS
    return tapers <= MOST_TAPERS_ON_LONG_SEGMENTS or nperseg <= LONG_SEGMENT or low < nperseg <= high


def _on_the_engine(x, y, tapers, ratios, nperseg, step, nfft, onesided, detrend, fs, threads, *,
                   omit_nonfinite=False):
    """Fixed weights: the engine's weighted taper average, which reads each
    segment once per taper from the signal in place and sums in double, for
    every channel in one pass (the weights d_k**2 are the ratios). With
    omit_nonfinite the engine leaves out the segments holding a NaN or an
    infinity and divides each channel by the segments it kept. Returns
    (Pxx, Pyy, Pxy, the segments each channel kept as int64)."""
    from ._nan_policy import warn_unkept
    from ._states import new_state

    state = new_state(kind="psd" if y is None else "coherence", average="mean", detrend=detrend,
                      scaling="density", nperseg=nperseg, noverlap=nperseg - step, nfft=nfft, fs=fs,
                      onesided=onesided, complex_samples=x.dtype.kind == "c", window=tapers, channels=x.shape[0],
                      taper_weights=ratios, omit_nonfinite=omit_nonfinite)
    state.accumulate(x, y, threads=threads)
    if omit_nonfinite:
        # Pointed at the caller of multitaper, as the adaptive weights' warning is.
        warn_unkept(state.kept, stacklevel=5)
    return (*state.finish(threads=threads), np.asarray(state.kept, dtype=np.int64))


def _sizes(taper_count, nperseg, bins, n_inputs, dtype, adaptive):
    """(tapers per transform, segments per block) within BLOCK_BYTES: the
    tapered copies and transforms of every input, with `adaptive` all the
    tapers at once and the float64 eigenspectra and weights too (a single
    segment may then take more)."""
    item = np.dtype(dtype).itemsize
    per_taper = n_inputs * (nperseg + 2 * bins) * item
    if adaptive:
        group = taper_count
        per_row = taper_count * per_taper + (n_inputs + 5) * taper_count * bins * 8
    else:
        group = int(min(taper_count, max(1, BLOCK_BYTES // per_taper)))
        per_row = group * per_taper
    return group, int(max(1, BLOCK_BYTES // per_row))


def _in_order(pool, function, items, ahead):
    """function(item) for each item on the pool, yielded in order, with at
    most `ahead` submitted and not yet taken (memory stays bounded)."""
    pending = deque()
    for item in items:
        pending.append(pool.submit(function, item))
        if len(pending) >= ahead:
            yield pending.popleft().result()
    while pending:
        yield pending.popleft().result()


def _bin_factors(nfft, bins, onesided):
    """c(f): one-sided bins count twice but for DC and an even nfft's Nyquist."""
    c = np.ones(bins)
    if onesided:
        c[1:] = 2.0
        if nfft % 2 == 0:
            c[-1] = 1.0
    return c


def _add(sums, span, partial, segments):
    """Adds a block's per-channel sums (channels first .. last of the span)."""
    first_channel = span[0] // segments
    for total, part in zip(sums, partial):
        total[first_channel:first_channel + len(part)] += part


class _Context:
    """What every block of one call shares; `block` computes one."""

    def __init__(self, inputs, tapers, ratios, segments, nperseg, step, nfft, onesided, detrend, adaptive, max_iter,
                 group, dof=False):
        self.inputs = inputs
        self.dof = dof
        self.segments = segments
        self.nperseg = nperseg
        self.step = step
        self.nfft = nfft
        self.onesided = onesided
        self.detrend = detrend
        self.adaptive = adaptive
        self.max_iter = max_iter
        self.groups = [slice(k, k + group) for k in range(0, len(ratios), group)]
        self.ratios = np.asarray(ratios, dtype=np.float64)
        real = np.empty(0, inputs[0].dtype).real.dtype
        if adaptive:
            self.tapers = np.asarray(tapers, dtype=real)
        else:
            # The fixed weights folded into the tapers: sum_k |X_k|^2 is the
            # weighted average.
            scaled = tapers * np.sqrt(self.ratios / self.ratios.sum())[:, None]
            self.tapers = scaled.astype(real, copy=False)
        # Bins' multiplicities c(f) for Thomson's variance (MNE's units).
        self.factors = _bin_factors(nfft, nfft // 2 + 1 if onesided else nfft, onesided)

    def block(self, span, pool=None):
        """Per-channel sums over the segments of rows span[0] .. span[1] - 1
        (row = channel * segments + segment): (a list of arrays (channels in
        the span, bins), one per input, then the cross sum for two inputs;
        the rows, counted from span[0], whose adaptive weights did not
        converge).
        With a pool, the groups of tapers are transformed on it."""
        first, stop = span
        segs = [self._segments(a, first, stop) for a in self.inputs]
        unconverged = np.empty(0, np.int64)
        if self.adaptive:
            parts, unconverged = self._adaptive_parts([self._transform(g, self.tapers) for g in segs])
        else:
            def group_parts(group):
                transforms = [self._transform(g, self.tapers[group]) for g in segs]
                cross = [_cross(*transforms)] if len(transforms) == 2 else []
                return [_power(t) for t in transforms] + cross

            groups = map(group_parts, self.groups) if pool is None else pool.map(group_parts, self.groups)
            parts = None
            for new in groups:
                parts = new if parts is None else [p + q for p, q in zip(parts, new)]
        if self.segments == 1:  # a row per channel already
            return parts, unconverged
        starts = _channel_starts(first, stop, self.segments)
        return [np.add.reduceat(p, starts, axis=0) for p in parts], unconverged

    def _segments(self, a, first, stop):
        """The detrended segments of rows first .. stop - 1, shape (rows, nperseg)."""
        out = np.empty((stop - first, self.nperseg), dtype=a.dtype)
        row = first
        while row < stop:
            channel, segment = divmod(row, self.segments)
            count = min(stop - row, self.segments - segment)
            begin = segment * self.step
            windows = np.lib.stride_tricks.sliding_window_view(a[channel], self.nperseg)
            out[row - first:row - first + count] = windows[begin:begin + (count - 1) * self.step + 1:self.step]
            row += count
        return _detrended(out, self.detrend)

    def _transform(self, segs, tapers):
        """X_k of the segments (rows, nperseg) under tapers (G, nperseg):
        shape (rows, G, bins). NumPy's FFT: it releases the interpreter lock
        (NumPy 2 computes float32 in float32), and is a tenth faster than
        scipy.fft's on these lengths."""
        tapered = segs[:, None, :] * tapers[None, :, :]
        transform = np.fft.rfft if self.onesided else np.fft.fft
        return transform(tapered, n=self.nfft, axis=-1)

    def _adaptive_parts(self, transforms):
        """Per-row estimates with Thomson's weights. The eigenspectra carry
        c(f) (MNE's units, in which its variance term is reckoned); it is
        taken out again at the end, for the common scaling."""
        cross = None
        if len(transforms) == 2:
            cross = np.conjugate(transforms[0]) * transforms[1]  # before the powers overwrite them
        powers = [_abs2(t) * self.factors for t in transforms]
        results = [thomson(p, self.ratios, self.onesided, self.max_iter, weights=cross is not None or self.dof)
                   for p in powers]
        unconverged = np.unique(np.concatenate([r[2] for r in results]))
        inverse_dof = [1 / adaptive_dof(results[0][1])] if self.dof else []
        if cross is None:
            return [results[0][0] / self.factors] + inverse_dof, unconverged
        # The auto spectra from the same final weights as the cross
        # spectrum, so that a coherence never exceeds 1.
        (px, py), (dx, dy) = powers, [r[1] for r in results]
        dx2, dy2 = dx * dx, dy * dy
        sx, sy = dx2.sum(axis=1), dy2.sum(axis=1)
        pxx = np.einsum("rkf,rkf->rf", dx2, px) / sx
        pyy = np.einsum("rkf,rkf->rf", dy2, py) / sy
        dx *= dy
        pxy = np.einsum("rkf,rkf->rf", dx, cross) / np.sqrt(sx * sy)
        return [pxx / self.factors, pyy / self.factors, pxy] + inverse_dof, unconverged


def _unconverged_message(rows, channels, segments, max_iter):
    """What did not converge, by channel (flat indices over the input's
    other axes) and, when channels have several, by segment."""
    which = np.unique(rows // segments)
    if channels == 1:
        where = "the signal" if segments == 1 else f"{len(rows)} of the signal's {segments} segments"
    else:
        named = ", ".join(str(c) for c in which[:10]) + (", ..." if len(which) > 10 else "")
        where = f"channel{'s' if len(which) > 1 else ''} {named} ({len(which)} of {channels} channels"
        where += f"; {len(rows)} of their {len(which) * segments} segments)" if segments > 1 else ")"
    return (f"Thomson's adaptive weights did not converge within max_iter={max_iter} steps in {where}: their "
            f"estimate is that of the last weights; raise max_iter to converge")


def _channel_starts(first, stop, segments):
    """Offsets within the block where a new channel's rows begin."""
    boundaries = np.arange((first // segments + 1) * segments, stop, segments)
    return np.concatenate(([0], boundaries - first))


def _detrended(segs, detrend):
    if detrend == "none":
        return segs
    if detrend == "constant":
        segs -= segs.mean(axis=-1, keepdims=True)
        return segs
    if detrend == "linear":
        # Least squares on the orthogonal basis {1, t - mean(t)}.
        m = segs.shape[-1]
        t = np.arange(m, dtype=np.float64) - (m - 1) / 2.0
        denom = float(t @ t) or 1.0
        slope = (segs @ t.astype(segs.real.dtype)) / denom
        segs -= segs.mean(axis=-1, keepdims=True)
        segs -= slope[:, None] * t.astype(segs.real.dtype)
        return segs
    m = segs.shape[-1]
    for i in range(len(segs)):
        out = np.asarray(detrend(segs[i].copy()))
        if out.shape != (m,):
            raise ValueError(f"detrend must return an array of shape ({m},), not {out.shape}")
        segs[i] = out
    return segs


def _abs2(t):
    """|X_k|**2 in float64, shape of t; t is overwritten."""
    v = t.view(t.real.dtype)
    np.multiply(v, v, out=v)
    return np.add(v[..., 0::2], v[..., 1::2], dtype=np.float64)


def _power(t):
    """sum_k |X_k|**2 in float64: (rows, tapers, bins) -> (rows, bins)."""
    v = t.view(t.real.dtype)
    total = np.einsum("rkf,rkf->rf", v, v, dtype=np.float64)  # one pass, no temporary
    return total[:, 0::2] + total[:, 1::2]


def _cross(tx, ty):
    """sum_k conj(X_k) Y_k in complex128: (rows, tapers, bins) -> (rows, bins);
    tx is conjugated in place (its power stays the same)."""
    np.conjugate(tx, out=tx)
    return np.einsum("rkf,rkf->rf", tx, ty, dtype=np.complex128)


def thomson(power, ratios, onesided, max_iter, weights=False, var=None, threads=1):
    """Thomson's adaptive weights for each row, iterated as MNE-Python does,
    on the engine (``_engine.thomson_weights``: each step one fused pass over
    the row's eigenspectra, the result MNE's to the last bit).

    power : (rows, tapers, bins) float64, c(f) |X_k(f)|**2 (MNE's units).
    var : (rows,) float64 or None: each row's variance, when power holds only
    some of the bins (MNE iterates on the bins between fmin and fmax only,
    with the variance of the whole spectrum); None: from power.
    Returns (psd (rows, bins) in the same units, the weights d (rows, tapers,
    bins) or None unless asked for, the rows that did not converge).

    d_k = sqrt(lam_k) S / (lam_k S + (1 - lam_k) var), the broadband bias of
    taper k taken as var (1 - lam_k), var the signal's variance from the
    fixed-weight estimate (MNE's trapezoid over the one-sided bins; the mean
    over all bins two-sided). The iteration starts from the first two
    tapers' estimate and stops, row by row, when the weights change by a mean
    square below 1e-10 at every bin; the estimate returned is the one the last
    weights were computed from. A row of zero variance is 0.
    """
    from . import _engine

    ratios = np.ascontiguousarray(ratios, dtype=np.float64)
    power = np.ascontiguousarray(power, dtype=np.float64)
    if var is None:
        var = spectrum_variance(np.einsum("k,rkf->rf", ratios, power) / ratios.sum(), onesided)
    rows, taper_count, bins = power.shape
    psd = np.empty((rows, bins))
    d = np.empty((rows, taper_count, bins)) if weights else None
    missed = np.zeros(rows, np.uint8)
    _engine.thomson_weights(power, ratios, np.ascontiguousarray(var, dtype=np.float64), max_iter=max_iter, psd=psd,
                            weights=d, missed=missed, threads=threads)
    return psd, d, np.flatnonzero(missed)


def spectrum_variance(fixed, onesided):
    """The variance of each row's signal from its fixed-weight estimate
    (rows, bins) in MNE's units: MNE's trapezoid over the one-sided bins, the
    mean over all bins two-sided."""
    bins = fixed.shape[-1]
    if onesided:
        return (fixed.sum(axis=-1) - 0.5 * (fixed[:, 0] + fixed[:, -1])) / (2 * bins)
    return fixed.mean(axis=-1)
