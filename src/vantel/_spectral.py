"""vantel.welch, vantel.csd and vantel.coherence: SciPy's functions on the
general engine.

The arguments, defaults, output shapes, dtypes and frequencies are SciPy's
(``scipy.signal.welch``, ``csd``, ``coherence``), so that changing the import is
all a caller does. Beyond SciPy: ``average="max"``/``"min"`` (peak and minimum
hold per bin), the keyword ``threads``, and ``coherence`` from one pass over the
data. The flow is one way: arguments (``_welch_arguments``, ``_checks``) -> arrays viewed
with the signal axis last (no copy) -> the engine's state -> spectra moved back
to the signal's axis.
"""

from __future__ import annotations

from ._confidence import confidence_of, welch_interval
from ._nan_policy import check_finite, kept_counts, nan_policy_of, warn_unkept
from ._coherence import coherence_of
from ._signals import prepare
from ._welch_arguments import WelchArguments, check_alone_bins
from ._docstrings import filled

__all__ = ["welch", "csd", "coherence"]


@filled(cites=("WELCH", "PERCIVAL_WALDEN", "HARRIS"))
def welch(x, fs=1.0, window="hann", nperseg=None, noverlap=None, nfft=None, detrend="constant",
          return_onesided=True, scaling="density", axis=-1, average="mean", *, threads=None, confidence=None,
          nan_policy="propagate"):
    r"""Estimate power spectral density using Welch's method.

    The same as ``scipy.signal.welch``, many times faster, in little memory
    and on several cores.

    Parameters
    ----------
    {SERIES}
    fs : float, optional
        Sampling frequency of the `x` time series (finite, positive).
        Defaults to 1.0.
    window : str or tuple or array_like, optional
        Desired window to use. A string or tuple is passed to
        ``scipy.signal.get_window``; an array is used directly, and its length
        is nperseg. Defaults to a periodic Hann window.
    nperseg : int, optional
        Length of each segment. Defaults to 256 for a named window, to the
        window's length for an array (and to the signal's length, with a
        warning, when longer than the signal).
    {HALF_OVERLAP}
    {NFFT}
    {DETREND}
    return_onesided : bool, optional
        One-sided spectrum for real data (default); complex data always gets
        a two-sided spectrum in FFT order.
    scaling : {'density', 'spectrum'}, optional
        V**2/Hz (default) or V**2.
    axis : int, optional
        Axis along which the spectrum is computed; the last by default.
    average : {'mean', 'median', 'max', 'min'}, optional
        How the segments' periodograms are combined: their mean (default),
        their median (bias-corrected as SciPy does), or the per-bin maximum
        or minimum (peak and minimum hold).
    threads : int or None, keyword-only
        Threads to compute on: None for every core this process may use, 1
        for the calling thread only. The result does not depend on it beyond
        rounding.
    confidence : float or None, keyword-only
        A level strictly between 0 and 1 (0.9 for 90 %): also return a
        chi-square confidence interval of each bin. Its equivalent degrees
        of freedom are Percival and Walden's for K overlapping segments,
        ``nu = 2K / (1 + 2 sum_{m=1}^{K-1} (1 - m/K) rho(m step)**2)``,
        ``rho(l) = sum w[n] w[n+l] / sum w[n]**2``, halved at 0 and Nyquist
        for real signals. The interval is exact for Gaussian noise in
        segments that do not overlap and are not tapered, and holds for a
        spectrum smooth over a bin's width. For ``average='median'`` the
        interval is that of the middle order statistic of K independent
        chi-square values (a beta quantile mapped through the chi-square's),
        exact for an odd number of segments that do not overlap; otherwise
        with K = nu/2, the independent segments the mean would be worth.
        ``'max'`` and ``'min'`` have no interval. With ``nan_policy='omit'``,
        K is the number of segments each channel kept, reckoned as if they
        were consecutive (which errs on the wide side where gaps part them).
    nan_policy : {'propagate', 'omit', 'raise'}, keyword-only
        'propagate' (default, as SciPy): a NaN or infinite sample makes its
        channel's spectrum NaN. 'omit': a segment holding one is left out of
        its channel's estimate, each channel averaged over the segments it
        kept (the median's bias and the confidence interval's K too); a
        channel that kept none is NaN, with one RuntimeWarning saying how
        many channels. 'raise': ValueError naming the channel and sample
        index of the first one, before anything is computed.

    Returns
    -------
    {FREQUENCIES}
    Pxx : ndarray
        Power spectral density or power spectrum of x.
    (lower, upper) : tuple of ndarray
        Only with `confidence`: the interval's bounds, shaped as Pxx.

    See Also
    --------
    Welch : The same estimate of a signal fed block by block.
    csd : Cross spectral density by Welch's method.
    coherence : Magnitude squared coherence by Welch's method.
    multitaper : Thomson's multitaper estimate, with less leakage.
    spectrogram : Each segment's periodogram instead of their average.
    scipy.signal.welch : The function this one computes.

    Notes
    -----
    Welch's method [1]_ cuts the signal into overlapping segments, tapers
    each with the window [3]_, and averages their periodograms; the variance
    falls with the number of segments, the resolution with their length.
    The confidence interval's degrees of freedom are those of Percival and
    Walden [2]_.

    {REFERENCES}

    Examples
    --------
    A 100 Hz sine in white noise of unit variance, 8 seconds at 1024 Hz:

    >>> import numpy as np
    >>> import scipy.signal
    >>> import vantel
    >>> rng = np.random.default_rng(0)
    >>> fs = 1024.0
    >>> t = np.arange(8192) / fs
    >>> x = np.sin(2 * np.pi * 100.0 * t) + rng.standard_normal(t.size)
    >>> f, pxx = vantel.welch(x, fs=fs, nperseg=256)
    >>> f.shape, pxx.shape
    ((129,), (129,))
    >>> float(f[np.argmax(pxx)])
    100.0

    The noise floor is the one-sided density of unit variance, ``2 / fs``:

    >>> round(float(np.median(pxx)) * fs / 2, 2)
    1.0

    SciPy gives the same spectrum:

    >>> bool(np.allclose(pxx, scipy.signal.welch(x, fs=fs, nperseg=256)[1]))
    True

    A 90 % confidence interval of each bin, and channels along the other
    axes:

    >>> f, pxx, (lower, upper) = vantel.welch(x, fs=fs, nperseg=256, confidence=0.9)
    >>> bool(np.all((lower < pxx) & (pxx < upper)))
    True
    >>> vantel.welch(np.stack([x, x[::-1]]), fs=fs, nperseg=256)[1].shape
    (2, 129)

    A NaN spoils its channel's spectrum, unless the segments holding it are
    left out:

    >>> x[1000] = np.nan
    >>> bool(np.isnan(vantel.welch(x, fs=fs, nperseg=256)[1]).all())
    True
    >>> f, pxx = vantel.welch(x, fs=fs, nperseg=256, nan_policy="omit")
    >>> float(f[np.argmax(pxx)])
    100.0
    """
    level = confidence_of(confidence, average)
    freqs, pxx, *rest = _estimate("psd", x, None, axis, confidence=level, nan_policy=nan_policy, fs=fs,
                                  window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft, detrend=detrend,
                                  return_onesided=return_onesided, scaling=scaling, average=average, threads=threads)
    return (freqs, pxx) if level is None else (freqs, pxx, rest[-1])


@filled(cites=("WELCH", "HARRIS"))
def csd(x, y, fs=1.0, window="hann", nperseg=None, noverlap=None, nfft=None, detrend="constant",
        return_onesided=True, scaling="density", axis=-1, average="mean", *, threads=None, nan_policy="propagate"):
    r"""Estimate the cross power spectral density, Pxy, using Welch's method.

    The same as ``scipy.signal.csd``: ``Pxy = conj(X) Y`` averaged over the
    segments. x and y broadcast against each other on every axis but `axis`,
    and the shorter of the two is zero-padded along `axis`. Parameters as for
    :func:`welch`; ``average`` of a cross spectrum holds, per bin, the value of
    largest (``'max'``) or smallest (``'min'``) magnitude. ``nan_policy='raise'``
    names the input (x or y), channel and sample of the first non-finite value;
    ``'omit'`` leaves out the segments where x or y holds one.

    Returns
    -------
    {FREQUENCIES}
    Pxy : ndarray
        Cross spectral density or cross power spectrum of x, y.

    See Also
    --------
    welch : Power spectral density by Welch's method.
    coherence : Magnitude squared coherence by Welch's method.
    CrossWelch : The same estimate of two signals fed block by block.
    multitaper_csd : Thomson's multitaper cross spectrum.
    scipy.signal.csd : The function this one computes.

    Notes
    -----
    Welch's method [1]_ applied to the products of two signals' segments,
    each tapered with the window [2]_.

    {REFERENCES}

    Examples
    --------
    y is x delayed by 3 samples, with a little noise of its own:

    >>> import numpy as np
    >>> import scipy.signal
    >>> import vantel
    >>> rng = np.random.default_rng(0)
    >>> x = rng.standard_normal(4096)
    >>> y = np.roll(x, 3) + 0.1 * rng.standard_normal(4096)
    >>> f, pxy = vantel.csd(x, y, nperseg=256)
    >>> pxy.dtype, pxy.shape
    (dtype('complex128'), (129,))
    >>> bool(np.allclose(pxy, scipy.signal.csd(x, y, nperseg=256)[1]))
    True

    The phase of Pxy falls by 3 radians per radian of frequency: the delay.

    >>> phase = np.unwrap(np.angle(pxy[1:60]))
    >>> round(float(-np.polyfit(2 * np.pi * f[1:60], phase, 1)[0]), 1)
    3.0
    """
    kind = "psd" if y is x else "csd"
    freqs, pxx, _, pxy = _estimate(kind, x, None if y is x else y, axis, nan_policy=nan_policy, fs=fs, window=window, nperseg=nperseg,
                                   noverlap=noverlap, nfft=nfft, detrend=detrend, return_onesided=return_onesided,
                                   scaling=scaling, average=average, threads=threads)
    return freqs, (pxx if kind == "psd" else pxy)


@filled(cites=("WELCH",))
def coherence(x, y, fs=1.0, window="hann", nperseg=None, noverlap=None, nfft=None, detrend="constant", axis=-1,
              *, threads=None, nan_policy="propagate"):
    r"""Estimate the magnitude squared coherence, Cxy, using Welch's method.

    The same as ``scipy.signal.coherence``, ``Cxy = abs(Pxy)**2 / (Pxx Pyy)``,
    with all three spectra computed in one pass over the data. Complex input
    gives a two-sided coherence in FFT order. Parameters as for :func:`welch`
    and :func:`csd`; with ``nan_policy='omit'`` all three spectra come from
    the segments where both x and y are finite.

    Returns
    -------
    {FREQUENCIES}
    Cxy : ndarray
        Magnitude squared coherence of x and y.

    See Also
    --------
    csd : Cross spectral density by Welch's method.
    welch : Power spectral density by Welch's method.
    CrossWelch : The coherence of two signals fed block by block.
    multitaper_coherence : The coherence from multitaper spectra.
    scipy.signal.coherence : The function this one computes.

    Notes
    -----
    Pxx, Pyy and Pxy are Welch estimates [1]_; coherence needs averaging over
    several segments, since the coherence of one segment is 1 at every
    frequency.

    {REFERENCES}

    Examples
    --------
    Two channels share a 100 Hz sine; their noises are independent:

    >>> import numpy as np
    >>> import scipy.signal
    >>> import vantel
    {COHERENT_PAIR}
    >>> f, cxy = vantel.coherence(x, y, fs=fs, nperseg=256)
    >>> round(float(cxy[f == 100.0][0]), 2), round(float(np.median(cxy)), 2)
    (0.96, 0.01)
    >>> bool(np.allclose(cxy, scipy.signal.coherence(x, y, fs=fs, nperseg=256)[1]))
    True
    """
    freqs, pxx, pyy, pxy = _estimate("coherence", x, y, axis, nan_policy=nan_policy, fs=fs, window=window, nperseg=nperseg,
                                     noverlap=noverlap, nfft=nfft, detrend=detrend, return_onesided=True,
                                     scaling="density", average="mean", threads=threads)
    if pxx.size == 0:
        return freqs, pxx
    return freqs, coherence_of(pxx, pyy, pxy)


def _estimate(kind, x, y, axis, *, nan_policy="propagate", confidence=None, **given):
    """(freqs, Pxx, Pyy, Pxy) in the output dtypes, the frequency axis at
    `axis`; for one input (y None) Pyy and Pxy are None. With a confidence
    level, Pxx's (lower, upper) follow."""
    checked = WelchArguments.check(**given)
    nan_policy = nan_policy_of(nan_policy)
    signals = prepare(x, y, axis)
    if signals.empty:
        empty = signals.empty_result()
        spectra = signals.empty_result(), empty, *((None, None) if y is None else (empty, empty))
        return spectra if confidence is None else (*spectra, (empty, empty.copy()))
    check_finite(signals.views, nan_policy)
    omit = nan_policy == "omit"
    # Warnings point at the caller of welch, csd or coherence: two frames up.
    arguments = checked.fit(signals.n, signals.complex_samples, stacklevel=3, warn_complex=kind != "coherence")
    state = arguments.new_state(kind, signals.channels, signals.complex_samples, omit_nonfinite=omit)
    arguments.accumulate(state, signals.engine_views(), signals.n)
    spectra = signals.results(state.finish(threads=arguments.threads))
    # Per channel with 'omit' (channels keep different segments), else one count.
    segments = kept_counts([state.kept], signals.outer) if omit else state.segments
    if omit:
        warn_unkept(segments, stacklevel=3)
    if kind == "coherence":
        spectra = _auto_spectra_alone(spectra, checked, signals, len(arguments.freqs), omit)
    spectra = arguments.freqs, *spectra
    if confidence is None:
        return spectra
    return *spectra, welch_interval(spectra[1], arguments, segments, not signals.complex_samples, confidence,
                                    signals.axis)


def _auto_spectra_alone(spectra, checked, signals, bins, omit=False):
    """(Pxx, Pyy, Pxy) with the shorter input's auto spectrum estimated from
    its own samples. SciPy's coherence takes each auto spectrum from its input
    alone (welch of x, welch of y) and only the cross spectrum from the
    zero-padded pair; the one pass padded both, which changes the shorter
    input's spectrum (more segments, some partly zero)."""
    spectra = list(spectra)
    for i, view in enumerate(signals.views):
        n = view.shape[-1]
        if n == signals.n:
            continue
        # SciPy's welch on the shorter input alone: nperseg falls back to its
        # length (with SciPy's warning) when longer.
        alone = checked.fit(n, signals.complex_samples, stacklevel=4, warn_complex=False)
        check_alone_bins(n, len(alone.freqs), bins)
        state = alone.new_state("psd", signals.channels, signals.complex_samples, omit_nonfinite=omit)
        alone.accumulate(state, [signals.engine_views()[i]], n)
        spectra[i] = signals.results(state.finish(threads=alone.threads))[0]
    return tuple(spectra)
