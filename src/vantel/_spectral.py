"""vantel.welch, vantel.csd and vantel.coherence: SciPy's functions on the
general engine.

The arguments, defaults, output shapes, dtypes and frequencies are SciPy's
(``scipy.signal.welch``, ``csd``, ``coherence``), so that changing the import is
all a caller does. Beyond SciPy: ``average="max"``/``"min"`` (peak and minimum
hold per bin), the keyword ``threads``, and ``coherence`` from one pass over the
data. The flow is one way: arguments (``_welch_arguments``) -> arrays viewed
with the signal axis last (no copy) -> the engine's state -> spectra moved back
to the signal's axis.
"""

from __future__ import annotations

import numpy as np

from . import _welch
from ._welch_arguments import (
    average_of,
    axis_of,
    coherence_of,
    compute_dtype,
    detrend_of,
    engine_array,
    fs_of,
    plan_of,
    scaling_of,
    shaped_spectrum,
    spectrum_axis,
    threads_of,
)
from ._custom_detrend import accumulate_custom

__all__ = ["welch", "csd", "coherence"]


def welch(x, fs=1.0, window="hann", nperseg=None, noverlap=None, nfft=None, detrend="constant",
          return_onesided=True, scaling="density", axis=-1, average="mean", *, threads=None):
    r"""Estimate power spectral density using Welch's method.

    The same as ``scipy.signal.welch``, many times faster, in little memory
    and on several cores.

    Parameters
    ----------
    x : array_like
        Time series of measurement values.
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
    noverlap : int, optional
        Number of points to overlap between segments; ``nperseg // 2`` if None.
    nfft : int, optional
        Length of the FFT (zero padding); nperseg if None.
    detrend : str or function or False, optional
        ``'constant'`` (default) or ``'linear'``, removed from each segment;
        a function is called on each segment (a 1-D array) and returns the
        detrended segment; False for none.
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

    Returns
    -------
    f : ndarray
        Array of sample frequencies.
    Pxx : ndarray
        Power spectral density or power spectrum of x.
    """
    freqs, pxx, _, _ = _estimate("psd", x, None, fs, window, nperseg, noverlap, nfft, detrend, return_onesided,
                                 scaling, axis, average, threads)
    return freqs, pxx


def csd(x, y, fs=1.0, window="hann", nperseg=None, noverlap=None, nfft=None, detrend="constant",
        return_onesided=True, scaling="density", axis=-1, average="mean", *, threads=None):
    r"""Estimate the cross power spectral density, Pxy, using Welch's method.

    The same as ``scipy.signal.csd``: ``Pxy = conj(X) Y`` averaged over the
    segments. x and y broadcast against each other on every axis but `axis`,
    and the shorter of the two is zero-padded along `axis`. Parameters as for
    :func:`welch`; ``average`` of a cross spectrum holds, per bin, the value of
    largest (``'max'``) or smallest (``'min'``) magnitude.

    Returns
    -------
    f : ndarray
        Array of sample frequencies.
    Pxy : ndarray
        Cross spectral density or cross power spectrum of x, y.
    """
    kind = "psd" if y is x else "csd"
    freqs, pxx, _, pxy = _estimate(kind, x, None if y is x else y, fs, window, nperseg, noverlap, nfft, detrend,
                                   return_onesided, scaling, axis, average, threads)
    return freqs, (pxx if kind == "psd" else pxy)


def coherence(x, y, fs=1.0, window="hann", nperseg=None, noverlap=None, nfft=None, detrend="constant", axis=-1,
              *, threads=None):
    r"""Estimate the magnitude squared coherence, Cxy, using Welch's method.

    The same as ``scipy.signal.coherence``, ``Cxy = abs(Pxy)**2 / (Pxx Pyy)``,
    with all three spectra computed in one pass over the data. Complex input
    gives a two-sided coherence in FFT order. Parameters as for :func:`welch`.

    Returns
    -------
    f : ndarray
        Array of sample frequencies.
    Cxy : ndarray
        Magnitude squared coherence of x and y.
    """
    freqs, pxx, pyy, pxy = _estimate("coherence", x, y, fs, window, nperseg, noverlap, nfft, detrend, True,
                                     "density", axis, "mean", threads)
    if pxx.size == 0:
        return freqs, pxx
    return freqs, coherence_of(pxx, pyy, pxy)


def _estimate(kind, x, y, fs, window, nperseg, noverlap, nfft, detrend, return_onesided, scaling, axis, average,
              threads):
    """(freqs, Pxx, Pyy, Pxy) in the output dtype, the frequency axis at `axis`."""
    threads = threads_of(threads)
    average = average_of(average)
    detrend = detrend_of(detrend)
    scaling_of(scaling)
    fs_of(fs)
    x = np.asarray(x)
    axis_x = axis_of(axis, x.ndim)
    if y is None:
        if x.size == 0:
            return np.empty(x.shape), np.empty(x.shape), None, None
        out_dtype = np.result_type(x, np.complex64)
        n = x.shape[axis_x]
        outer = x.shape[:axis_x] + x.shape[axis_x + 1:]
        arrays = [x]
    else:
        y = np.asarray(y)
        axis_y = axis_of(axis, y.ndim)
        try:
            outer = np.broadcast_shapes(x.shape[:axis_x] + x.shape[axis_x + 1:], y.shape[:axis_y] + y.shape[axis_y + 1:])
        except ValueError as e:
            raise ValueError("x and y cannot be broadcast together.") from e
        if x.size == 0 or y.size == 0:
            out_shape = outer + (min(x.shape[axis_x], y.shape[axis_y]),)
            empty = np.moveaxis(np.empty(out_shape), -1, axis)
            return empty, empty, empty, empty
        out_dtype = np.result_type(x, y, np.complex64)
        n = max(x.shape[axis_x], y.shape[axis_y])
        arrays = [x, y]

    dtype = compute_dtype(arrays)
    complex_input = dtype.kind == "c"
    plan = plan_of(n=n, complex_input=complex_input, fs=fs, window=window, nperseg=nperseg, noverlap=noverlap,
                   nfft=nfft, detrend=detrend, return_onesided=return_onesided, scaling=scaling, average=average,
                   threads=threads, stacklevel=4, warn_complex=kind != "coherence")

    # The signal axis last, the other axes broadcast to one outer shape: views.
    views = [np.moveaxis(engine_array(a, dtype), ax, -1) for a, ax in zip(arrays, [axis_x] + ([axis_y] if y is not None else []))]
    views = [np.broadcast_to(v, outer + v.shape[-1:]) for v in views]
    channels = int(np.prod(outer, dtype=np.int64))
    if callable(plan.detrend):
        pxx, pyy, pxy = accumulate_custom(kind, views, n, plan, complex_input, channels)
    else:
        state = _welch.State(kind=kind, average=average, detrend=plan.detrend, scaling=plan.scaling,
                             nperseg=plan.nperseg, noverlap=plan.noverlap, nfft=plan.nfft, fs=plan.fs,
                             onesided=plan.onesided, complex_samples=complex_input, window=plan.window,
                             channels=channels)
        state.accumulate(views[0], views[1] if len(views) > 1 else None, length=n, threads=threads)
        pxx, pyy, pxy = state.finish(threads=threads)

    real_dtype = np.empty(0, out_dtype).real.dtype
    out_axis = spectrum_axis(axis, axis_x, outer, y is not None)
    return (plan.freqs, shaped_spectrum(pxx, outer, out_axis, real_dtype),
            shaped_spectrum(pyy, outer, out_axis, real_dtype), shaped_spectrum(pxy, outer, out_axis, out_dtype))
