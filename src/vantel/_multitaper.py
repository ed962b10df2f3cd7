"""vantel.multitaper, multitaper_csd and multitaper_coherence: Thomson's
multitaper estimates on periodic DPSS tapers.

The flow is Welch's: arguments checked once here -> arrays viewed with the
signal axis last -> the estimate (``_taper_average.taper_average``) -> spectra
moved back to the signal's axis. The tapers come from a bounded cache
(``_tapers``), so repeated calls with the same length and bandwidth do not
compute them again.
"""

from __future__ import annotations

import math
import operator
import warnings
from dataclasses import dataclass

import numpy as np

from ._confidence import confidence_of, multitaper_interval, taper_dof, taper_overlap
from ._multitaper_band import band_of, cut, nw_of
from ._nan_policy import check_finite, nan_policy_of
from ._taper_average import taper_average
from ._tapers import tapers as dpss_tapers
from ._checks import axis_of, detrend_of, fs_of, threads_of
from ._signals import compute_dtype, signal_array
from ._docstrings import filled

__all__ = ["multitaper", "multitaper_csd", "multitaper_coherence"]


@filled(cites=("THOMSON",))
def multitaper(x, fs=1.0, *, NW=None, bandwidth=None, fmin=None, fmax=None, K=None, low_bias=True, adaptive=False,
               max_iter=150, nfft=None,
               detrend="constant", return_onesided=True, nperseg=None, noverlap=None, axis=-1, threads=None,
               confidence=None, nan_policy="propagate"):
    r"""Estimate power spectral density with Thomson's multitaper method.

    Each segment (the whole signal by default) is detrended, multiplied by K
    periodic DPSS tapers (``scipy.signal.windows.dpss(n, NW, K, sym=False)``)
    and transformed; the tapers' periodograms are averaged with their
    concentration ratios as weights, or with Thomson's adaptive weights. The
    result equals MNE-Python's ``psd_array_multitaper(x, fs,
    bandwidth=2 * NW * fs / n, adaptive=..., low_bias=...,
    normalization='full')``, and so does ``multitaper(x, fs, bandwidth=...,
    fmin=..., fmax=...)`` with MNE's arguments (with adaptive weights and a
    band, MNE iterates on the band's bins alone and stops at another step:
    the two agree to the iteration's tolerance, about 1e-6).

    Parameters
    ----------
    {SERIES}
    fs : float, optional
        Sampling frequency (finite, positive). Defaults to 1.0.
    NW : float, keyword-only
        Time-half-bandwidth product, at least 0.5 and less than half the
        taper length: the spectral resolution is 2 NW fs / n Hz for tapers
        of n samples. Defaults to 4 (unless `bandwidth` is given).
    bandwidth : float, keyword-only
        The alternative to `NW`: the full bandwidth of the tapers in Hz, as
        MNE-Python's ``bandwidth``. For tapers of n samples (the signal, or
        `nperseg`), ``NW = bandwidth * n / (2 * fs)``, so
        ``bandwidth = 2 * NW * fs / n``; frequencies within
        ``bandwidth / 2`` of each other are smoothed together. Give one of
        the two at most.
    fmin, fmax : float, keyword-only
        Keep only the bins f with ``fmin <= f <= fmax`` (MNE-Python's
        mask), in the frequencies and the spectra (and the interval); None
        for no bound. A band holding no bin is a ValueError.
    K : int, keyword-only
        Number of tapers computed; ``int(2 * NW)`` if None.
    low_bias : bool, keyword-only
        Keep only the tapers whose concentration ratio exceeds 0.9 (at least
        the best one). Defaults to True.
    adaptive : bool, keyword-only
        Thomson's iterative adaptive weights (as MNE-Python computes them)
        instead of the ratios. With fewer than three tapers kept, the ratios
        are used (as MNE-Python does).
    max_iter : int, keyword-only
        Most steps of the adaptive iteration; a RuntimeWarning tells when some
        segment did not converge. Defaults to 150.
    nfft : int, keyword-only
        Length of the FFT (zero padding), at least the taper length; the
        taper length if None.
    detrend : str or function or False, keyword-only
        ``'constant'`` (default) or ``'linear'``, removed from each segment;
        a function is called on each segment (a 1-D array) and returns the
        detrended segment; False for none.
    return_onesided : bool, keyword-only
        One-sided spectrum for real data (default); complex data always gets
        a two-sided spectrum in FFT order. DC and, for even nfft, Nyquist are
        not doubled.
    nperseg : int, keyword-only
        With a segment length, the signal is cut into segments of `nperseg`
        samples, each multitapered with tapers of that length, and their
        estimates averaged (the segmented multitaper of long recordings).
        None (default): one segment, the whole signal.
    noverlap : int, keyword-only
        Samples shared by consecutive segments (0 by default); only with
        `nperseg`.
    axis : int, keyword-only
        Axis along which the spectrum is computed; the last by default.
    threads : int or None, keyword-only
        Threads to compute on: None for every core this process may use.
        The result does not depend on it.
    confidence : float or None, keyword-only
        A level strictly between 0 and 1 (0.9 for 90 %): also return a
        chi-square confidence interval of each bin,
        ``(nu P / chi2.ppf((1 + level) / 2, nu), nu P / chi2.ppf((1 - level) / 2, nu))``
        on the equivalent degrees of freedom nu (see Notes).
    nan_policy : {'propagate', 'raise', 'omit'}, keyword-only
        'propagate' (default, as SciPy): a NaN or infinite sample makes its
        channel's spectrum NaN. 'raise': ValueError naming the channel and
        sample index of the first one, before anything is computed. 'omit'
        (only with `nperseg`): the segments holding one are left out of
        their channel's average.

    Returns
    -------
    {FREQUENCIES}
    Pxx : ndarray
        Power spectral density of x (V**2/Hz); float32 for float32 input.
    (lower, upper) : tuple of ndarray
        Only with `confidence`: the interval's bounds, shaped as Pxx.

    Notes
    -----
    Two-sided adaptive weights take the signal's variance as the mean of the
    two-sided estimate; one-sided ones follow MNE-Python exactly.

    Degrees of freedom. With the fixed weights, the ratios lam_k of the K
    tapers kept, each segment is worth ``2 (sum lam_k)**2 / sum lam_k**2``:
    the exact value for eigenspectra weighted by their ratios, and 2K when
    the ratios are equal (with `low_bias` they all exceed 0.9, and the two
    differ by less than 1 %). With `adaptive`, Thomson's
    ``nu(f) = 2 (sum b_k**2 lam_k)**2 / sum b_k**4 lam_k**2`` from each
    segment's final weights b_k(f). M segments of nu_s give
    ``M**2 / sum_s 1 / nu_s`` (the sum of the nu_s when they are equal). With
    `noverlap`, this is multiplied by
    ``1 / (1 + 2 sum_{m=1}^{M-1} (1 - m/M) c(m step))``, where
    ``c(l) = sum_jk w_j w_k R_jk(l)**2 / sum w_k**2`` is the correlation of
    two fixed-weight estimates of white noise l samples apart (weights
    w = lam, ``R_jk(l) = sum_n h_j[n] h_k[n + l]`` for tapers h): exact for
    white noise with the fixed weights, an approximation for adaptive ones.
    A real signal's 0 and Nyquist bins have half the degrees of freedom. The
    intervals hold for Gaussian noise whose spectrum is smooth over the
    bandwidth 2 NW fs / nperseg; the bins within NW fs / nperseg of 0 and
    Nyquist have between half and all of nu, and their intervals are a little
    too narrow (with the default detrend, the bins near 0 lose their power
    too). With 'omit', M is the number of segments kept in each channel,
    and the overlap's factor is that of M consecutive segments.

    Thomson's method [1]_; the degrees of freedom as Percival and Walden [2]_
    give them.

    See Also
    --------
    multitaper_csd, multitaper_coherence : The cross spectrum and coherence.
    vantel.Multitaper : The same estimate fed block by block.
    vantel.mne.psd_array_multitaper : MNE-Python's function and arguments.
    welch : Welch's estimate, one window per segment.

    {REFERENCES}
    .. [2] D. B. Percival and A. T. Walden, "Spectral Analysis for Physical
       Applications", Cambridge University Press, 1993.

    Examples
    --------
    A 50 Hz sine in white noise, 4 s at 1 kHz; a bandwidth of 2 Hz is NW = 4
    (MNE-Python's mapping, NW = bandwidth n / (2 fs)), and the result is
    MNE's ``psd_array_multitaper(..., normalization='full')``:

    >>> import numpy as np
    >>> import vantel
    >>> fs = 1000.0
    >>> t = np.arange(4000) / fs
    >>> x = np.sin(2 * np.pi * 50 * t) + np.random.default_rng(0).standard_normal(t.size)
    >>> f, p = vantel.multitaper(x, fs, bandwidth=2.0)
    >>> float(f[p.argmax()])
    50.0
    >>> f4, p4 = vantel.multitaper(x, fs, NW=4)
    >>> bool(np.allclose(p4, p))
    True
    >>> import mne.time_frequency
    >>> reference, _ = mne.time_frequency.psd_array_multitaper(x, fs, bandwidth=2.0, normalization="full",
    ...                                                         verbose="error")
    >>> bool(np.allclose(p, reference))
    True
    """
    level = confidence_of(confidence)
    plan = _plan(x, None, fs, NW, K, low_bias, adaptive, max_iter, nfft, detrend, return_onesided, nperseg, noverlap,
                 axis, threads, nan_policy, warn_complex=True, bandwidth=bandwidth, fmin=fmin, fmax=fmax)
    pxx, _, _, adaptive_dof, kept = _estimate(plan, dof=level is not None)
    pxx = _shaped(pxx, plan, plan.real_dtype)
    if level is None:
        return cut(plan.band, plan.freqs, pxx, axis=plan.out_axis)
    return cut(plan.band, plan.freqs, pxx, _interval(pxx, adaptive_dof, kept, plan, level), axis=plan.out_axis)


@filled(cites=("THOMSON",))
def multitaper_csd(x, y, fs=1.0, *, NW=None, bandwidth=None, fmin=None, fmax=None, K=None, low_bias=True,
                   adaptive=False, max_iter=150, nfft=None,
                   detrend="constant", return_onesided=True, nperseg=None, noverlap=None, axis=-1, threads=None,
                   nan_policy="propagate"):
    r"""Estimate the cross power spectral density, Pxy, with Thomson's
    multitaper method.

    ``Pxy = conj(X) Y`` averaged over the tapers (and segments), the
    convention of ``scipy.signal.csd`` and :func:`vantel.csd`: a y that lags x
    by t seconds has the phase ``-2 pi f t``, the same sign as
    :func:`vantel.csd` gives it. x and y have the same length along `axis`
    and broadcast against each other on the other axes. With `adaptive`,
    each signal's own adaptive weights, combined as MNE-Python's
    ``csd_array_multitaper`` does. Parameters as for :func:`multitaper`;
    `nan_policy` looks at both inputs (with 'omit', a segment is left out
    when either holds a non-finite sample).

    Returns
    -------
    {FREQUENCIES}
    Pxy : ndarray
        Cross spectral density of x and y; complex64 for float32 inputs.

    See Also
    --------
    multitaper, multitaper_coherence : The auto spectrum and the coherence.
    vantel.csd : Welch's cross spectral density.

    {REFERENCES}

    Examples
    --------
    y lags x by 5 ms: the cross spectrum's phase at 50 Hz is -2 pi 50 0.005
    (Thomson's tapers [1]_):

    >>> import numpy as np
    >>> import vantel
    >>> fs = 1000.0
    >>> t = np.arange(4000) / fs
    >>> x = np.sin(2 * np.pi * 50 * t)
    >>> y = np.sin(2 * np.pi * 50 * (t - 0.005))
    >>> f, pxy = vantel.multitaper_csd(x, y, fs, NW=4)
    >>> k = int(np.argmax(np.abs(pxy)))
    >>> float(f[k]), round(float(np.angle(pxy[k])), 4), round(-2 * np.pi * 50 * 0.005, 4)
    (50.0, -1.5708, -1.5708)
    """
    plan = _plan(x, y, fs, NW, K, low_bias, adaptive, max_iter, nfft, detrend, return_onesided, nperseg, noverlap,
                 axis, threads, nan_policy, warn_complex=True, bandwidth=bandwidth, fmin=fmin, fmax=fmax)
    _, _, pxy, _, _ = _estimate(plan)
    return cut(plan.band, plan.freqs, _shaped(pxy, plan, plan.complex_dtype), axis=plan.out_axis)


@filled(cites=("THOMSON",))
def multitaper_coherence(x, y, fs=1.0, *, NW=None, bandwidth=None, fmin=None, fmax=None, K=None, low_bias=True,
                         adaptive=False, max_iter=150, nfft=None,
                         detrend="constant", nperseg=None, noverlap=None, axis=-1, threads=None,
                         nan_policy="propagate"):
    r"""Estimate the magnitude squared coherence, Cxy, with Thomson's
    multitaper method.

    ``Cxy = abs(Pxy)**2 / (Pxx Pyy)``, all three spectra from the same tapered
    transforms in one pass. With one segment the tapers alone make the
    degrees of freedom (about 2 K). Complex input gives a two-sided
    coherence in FFT order. Parameters as for :func:`multitaper`,
    `nan_policy` as for :func:`multitaper_csd`.

    Returns
    -------
    {FREQUENCIES}
    Cxy : ndarray
        Magnitude squared coherence of x and y; 0/0 gives NaN.

    See Also
    --------
    multitaper, multitaper_csd : The spectra it is made of.
    vantel.coherence : Welch's coherence.

    {REFERENCES}

    Examples
    --------
    Two channels share a 50 Hz sine under independent noise, 2 s in 10
    segments: coherent at 50 Hz, hardly at all elsewhere (Thomson's tapers
    [1]_ in each segment):

    >>> import numpy as np
    >>> import vantel
    >>> fs = 1000.0
    >>> rng = np.random.default_rng(0)
    >>> s = np.sin(2 * np.pi * 50 * np.arange(2000) / fs)
    >>> x, y = s + rng.standard_normal(2000), s + rng.standard_normal(2000)
    >>> f, cxy = vantel.multitaper_coherence(x, y, fs, NW=3, nperseg=200)
    >>> round(float(cxy[f == 50.0][0]), 2), bool(np.median(cxy) < 0.1)
    (0.83, True)
    """
    plan = _plan(x, y, fs, NW, K, low_bias, adaptive, max_iter, nfft, detrend, True, nperseg, noverlap, axis,
                 threads, nan_policy, warn_complex=False, bandwidth=bandwidth, fmin=fmin, fmax=fmax)
    pxx, pyy, pxy, _, _ = _estimate(plan)
    with np.errstate(divide="ignore", invalid="ignore"):
        cxy = (pxy.real**2 + pxy.imag**2) / pxx / pyy
    return cut(plan.band, plan.freqs, _shaped(cxy, plan, plan.real_dtype), axis=plan.out_axis)


@dataclass(frozen=True)
class _Plan:
    """The checked arguments of one call, the signals viewed as (channels, n)."""

    x: np.ndarray
    y: np.ndarray | None
    outer: tuple
    out_axis: int
    tapers: np.ndarray
    ratios: np.ndarray
    nperseg: int
    step: int
    nfft: int
    onesided: bool
    detrend: object
    fs: float
    adaptive: bool
    max_iter: int
    threads: int
    omit: bool
    freqs: np.ndarray
    real_dtype: np.dtype
    complex_dtype: np.dtype
    band: object = None  # the bins kept by fmin/fmax (an index), None for all


def _plan(x, y, fs, NW, K, low_bias, adaptive, max_iter, nfft, detrend, return_onesided, nperseg, noverlap, axis,
          threads, nan_policy, warn_complex, bandwidth=None, fmin=None, fmax=None):
    threads = threads_of(threads)
    detrend = detrend_of(detrend)
    nan_policy = _nan_policy_of(nan_policy, nperseg, adaptive, detrend)
    fs = fs_of(fs)
    x = signal_array(x)  # a masked sample read as a missing one
    axis_x = axis_of(axis, x.ndim)
    n = x.shape[axis_x]
    if y is None:
        outer = x.shape[:axis_x] + x.shape[axis_x + 1:]
        arrays, axes, out_axis = [x], [axis_x], axis_x
    else:
        y = signal_array(y)
        axis_y = axis_of(axis, y.ndim)
        if y.shape[axis_y] != n:
            raise ValueError(f"x and y must have the same length along axis, not {n} and {y.shape[axis_y]}")
        try:
            outer = np.broadcast_shapes(x.shape[:axis_x] + x.shape[axis_x + 1:],
                                        y.shape[:axis_y] + y.shape[axis_y + 1:])
        except ValueError as e:
            raise ValueError("x and y cannot be broadcast together.") from e
        arrays, axes = [x, y], [axis_x, axis_y]
        out_axis = axis if axis >= 0 else len(outer) + 1 + axis  # as SciPy's csd places it

    length, step = _segmenting(nperseg, noverlap, n)
    NW = _nw_of(nw_of(NW, bandwidth, fs, length), length)
    K = _k_of(K, NW, length)
    max_iter = _positive_int(max_iter, "max_iter")
    nfft = length if nfft is None else _positive_int(nfft, "nfft")
    if nfft < length:
        raise ValueError(f"nfft={nfft} must be at least the taper length {length}")

    dtype = compute_dtype(arrays)
    onesided = bool(return_onesided)
    if dtype.kind == "c" and onesided:
        if warn_complex:
            warnings.warn("Input data is complex, switching to return_onesided=False", stacklevel=3)
        onesided = False
    single = dtype in (np.dtype(np.float32), np.dtype(np.complex64))
    # Channels named in the input's own shape, before any broadcasting.
    check_finite([np.moveaxis(a, ax, -1) for a, ax in zip(arrays, axes)], nan_policy)
    tapers, ratios = dpss_tapers(length, NW, K, bool(low_bias))
    if not np.all(ratios > 0):
        # Past about 2 NW tapers the concentration falls to zero, and beyond
        # that rounding leaves it zero or negative: such a taper has no
        # weight (the square root of its ratio) to give.
        usable = int(np.argmin(ratios > 0))
        raise ValueError(f"K={K} asks for more tapers than NW={NW:g} gives over {length} samples: only the first "
                         f"{usable} have a concentration above zero; give K at most {usable} (about 2*NW is usual), "
                         f"or keep low_bias=True")

    # The signal axis last, the other axes broadcast to one outer shape,
    # then flattened to channels (a copy only when the axes cannot merge).
    views = []
    for a, ax in zip(arrays, axes):
        a = a if a.dtype == dtype and a.dtype.isnative and a.flags.aligned else a.astype(dtype)
        v = np.broadcast_to(np.moveaxis(a, ax, -1), outer + (n,))
        views.append(v.reshape(-1, n))
    freqs = np.fft.rfftfreq(nfft, 1 / fs) if onesided else np.fft.fftfreq(nfft, 1 / fs)
    return _Plan(views[0], views[1] if y is not None else None, outer, out_axis, tapers, ratios, length, step, nfft,
                 onesided, detrend, fs, bool(adaptive), max_iter, threads, nan_policy == "omit", freqs,
                 np.dtype(np.float32 if single else np.float64), np.dtype(np.complex64 if single else np.complex128),
                 band_of(freqs, fmin, fmax))


def _estimate(plan, dof=False):
    """(Pxx, Pyy, Pxy, the adaptive estimate's degrees of freedom per
    channel and bin, if asked for and the weights are adaptive, else None,
    the segments each channel kept with 'omit', else None)."""
    if plan.x.shape[0] == 0:  # no channels: an empty result of the right shape
        bins = len(plan.freqs)
        empty = np.zeros((0, bins))
        return empty, empty, empty.astype(np.complex128), None, np.zeros(0, dtype=np.int64)
    omit = dict(omit_nonfinite=True, return_kept=True) if plan.omit else {}
    spectra = taper_average(plan.x, plan.y, plan.tapers, plan.ratios, nperseg=plan.nperseg, step=plan.step,
                            nfft=plan.nfft, onesided=plan.onesided, detrend=plan.detrend, fs=plan.fs,
                            adaptive=plan.adaptive, max_iter=plan.max_iter, threads=plan.threads, adaptive_dof=dof,
                            **omit)
    if not dof:
        spectra = (*spectra[:3], None, *spectra[3:])
    return spectra if plan.omit else (*spectra, None)


def _interval(pxx, adaptive_dof, kept, plan, level):
    """(lower, upper) of the shaped estimate pxx; kept, with 'omit', the
    segments each channel kept."""
    segments = (plan.x.shape[-1] - plan.nperseg) // plan.step + 1
    weights = plan.ratios / plan.ratios.sum()
    if adaptive_dof is not None:
        dof = _shaped(adaptive_dof * taper_overlap(plan.tapers, weights, plan.step, segments), plan, np.float64)
    elif plan.omit:
        # One value per count kept: few distinct counts, each priced once.
        counts, where = np.unique(kept, return_inverse=True)
        per_count = np.array([taper_dof(plan.tapers, plan.ratios, plan.step, int(c)) for c in counts])
        dof = per_count[where.ravel()][:, None] * np.ones(len(plan.freqs))
        dof = _shaped(dof, plan, np.float64)
    else:
        dof = taper_dof(plan.tapers, plan.ratios, plan.step, segments)
    real_samples = plan.x.dtype.kind != "c"
    return multitaper_interval(pxx, dof, plan.freqs, plan.fs, real_samples, level, plan.out_axis)


def _nan_policy_of(nan_policy, nperseg, adaptive, detrend):
    """The policy checked; 'omit' only where segments can be left out."""
    if not (isinstance(nan_policy, str) and nan_policy == "omit"):
        return nan_policy_of(nan_policy)
    if nperseg is None:
        raise ValueError("nan_policy='omit' needs nperseg: the whole signal as one segment cannot leave a sample "
                         "out")
    if adaptive or callable(detrend):
        raise ValueError("nan_policy='omit' works with the fixed weights and detrend 'constant', 'linear' or False, "
                         "not with adaptive=True or a detrend function")
    return "omit"


def _shaped(p, plan, dtype):
    """(channels, bins) -> the caller's shape, the frequency axis at the signal's."""
    p = p.reshape(plan.outer + (p.shape[-1],))
    return np.moveaxis(p, -1, plan.out_axis).astype(dtype, copy=False)


def _segmenting(nperseg, noverlap, n):
    """(taper length, step between segments) for a signal of n samples."""
    if nperseg is None:
        if noverlap is not None and noverlap != 0:
            raise ValueError(f"noverlap={noverlap} needs nperseg: without it the whole signal is one segment")
        return n, max(n, 1)
    nperseg = _positive_int(nperseg, "nperseg")
    if nperseg > n:
        raise ValueError(f"nperseg={nperseg} is greater than the signal length {n}")
    noverlap = 0 if noverlap is None else _int(noverlap, "noverlap")
    if not 0 <= noverlap < nperseg:
        raise ValueError(f"noverlap={noverlap} must be at least 0 and less than nperseg={nperseg}")
    return nperseg, nperseg - noverlap


def _nw_of(NW, length):
    try:
        NW = float(NW)
    except (TypeError, ValueError):
        raise ValueError(f"NW={NW!r} must be a number") from None
    if not (math.isfinite(NW) and 0.5 <= NW < length / 2):
        raise ValueError(f"NW={NW} must be finite, at least 0.5 and less than half the taper length {length}")
    return NW


def _k_of(K, NW, length):
    if K is None:
        K = int(2 * NW)
    K = _int(K, "K")
    if not 1 <= K <= length:
        raise ValueError(f"K={K} must be at least 1 and at most the taper length {length}")
    return K


def _int(value, name):
    if isinstance(value, bool):
        raise ValueError(f"{name}={value!r} must be an integer")
    try:
        return operator.index(value)
    except TypeError:
        raise ValueError(f"{name}={value!r} must be an integer") from None


def _positive_int(value, name):
    value = _int(value, name)
    if value < 1:
        raise ValueError(f"{name}={value} must be a positive integer")
    return value
