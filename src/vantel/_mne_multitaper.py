"""MNE's ``psd_array_multitaper`` (MNE 1.13) on vantel's multitaper pieces.

MNE's estimate is vantel's with one segment, the whole signal: the tapers
are ``dpss(n, bandwidth * n / (2 sfreq), int(2 NW), sym=False)`` (``_tapers``,
cached), the fixed or adaptive weights are those of ``_taper_average``, and
``normalization='full'`` is vantel's density; 'length' is that times
``sfreq``. Adaptive weights run fused on the engine, each channel's tapered
transforms and Thomson's iteration in one pass. ``output='complex'`` is each
taper's transform (MNE's ``_mt_spectra``: DC and an even length's Nyquist
divided by sqrt 2), computed a block of channels at a time, with the weights
MNE returns.
"""

from __future__ import annotations

import warnings

import numpy as np

from ._mne_arguments import check_option, threads_of_jobs
from ._tapers import tapers as dpss_tapers

# Scratch of one block of tapered copies in the complex output, at most.
_BLOCK_BYTES = 32 << 20


def half_bandwidth(n_times, sfreq, bandwidth):
    """MNE's normalised half-bandwidth NW of a bandwidth in Hz (None: 4),
    with its refusal of NW < 0.5 and a clear one of NW >= n / 2."""
    half_nbw = 4.0 if bandwidth is None else float(bandwidth) * n_times / (2.0 * sfreq)
    if half_nbw < 0.5:
        raise ValueError(f"bandwidth value {bandwidth} yields a normalized half-bandwidth of {half_nbw} < 0.5, use "
                         f"a value of at least {sfreq / n_times}")
    if n_times > 1 and half_nbw >= n_times / 2:
        raise ValueError(f"bandwidth value {bandwidth} yields a normalized half-bandwidth of {half_nbw}, which must "
                         f"be less than half the number of samples ({n_times}): use a value below {sfreq}")
    return half_nbw


def mt_tapers(n_times, half_nbw, low_bias):
    """(tapers (K, n), ratios (K,)) as MNE's ``dpss_windows(n, NW, int(2 NW),
    sym=False, low_bias=...)``, with its warning when no taper is
    concentrated enough for low_bias."""
    if n_times <= 1:
        return np.ones((1, 1)), np.ones(1)
    windows, ratios = dpss_tapers(n_times, half_nbw, int(2 * half_nbw), False)
    if low_bias:
        keep = ratios > 0.9
        if not keep.any():
            warnings.warn("Could not properly use low_bias, keeping lowest-bias taper", RuntimeWarning,
                          stacklevel=4)
            keep = np.zeros(len(ratios), bool)
            keep[np.argmax(ratios)] = True
        windows, ratios = windows[keep], ratios[keep]
    return windows, ratios


def adaptive_of(adaptive, ratios):
    """MNE's fallback from adaptive weights with fewer than three tapers."""
    if adaptive and len(ratios) < 3:
        warnings.warn("Not adaptively combining the spectral estimators due to a low number of tapers "
                      f"({len(ratios)} < 3).", RuntimeWarning, stacklevel=4)
        return False
    return bool(adaptive)


def psd_array_multitaper(x, sfreq, fmin, fmax, bandwidth, adaptive, low_bias, normalization, remove_dc, output,
                         n_jobs, max_iter):
    from ._taper_average import taper_average

    check_option("normalization", normalization, ["length", "full"])
    check_option("output", output, ["power", "complex"])
    threads = threads_of_jobs(n_jobs)
    x = np.asarray(x)
    if np.iscomplexobj(x):
        raise TypeError("x must be real: the multitaper spectra are one-sided (MNE's rfft refuses complex data)")
    ndim_in = x.ndim
    x = np.atleast_2d(x)
    n_times = x.shape[-1]
    dshape = x.shape[:-1]
    x = np.ascontiguousarray(x.reshape(-1, n_times), dtype=np.float64)
    half_nbw = half_bandwidth(n_times, sfreq, bandwidth)
    windows, ratios = mt_tapers(n_times, half_nbw, low_bias)
    adaptive = adaptive_of(adaptive, ratios)
    weights = np.sqrt(ratios)[np.newaxis, :, np.newaxis]

    freqs = np.fft.rfftfreq(n_times, 1.0 / sfreq)
    mask = (freqs >= fmin) & (freqs <= fmax)
    freqs = freqs[mask]
    if output == "complex":
        psd = tapered_spectra(x, windows, mask, remove_dc, threads)
        if normalization == "full":
            psd /= sfreq
        psd = psd.reshape(dshape + psd.shape[1:])
        return (psd[0] if ndim_in == 1 else psd), freqs, weights
    if x.shape[0] == 0:
        psd = np.zeros((0, len(freqs)))
    elif adaptive:
        psd = adaptive_psd(x, windows, ratios, mask, remove_dc, max_iter, threads) / sfreq
    else:
        psd = taper_average(x, None, windows, ratios, nperseg=n_times, step=n_times, nfft=n_times, onesided=True,
                            detrend="constant" if remove_dc else "none", fs=sfreq, adaptive=adaptive,
                            max_iter=max_iter, threads=threads)[0][:, mask]
    if normalization == "length":
        psd *= sfreq
    psd = psd.reshape(dshape + (len(freqs),))
    return (psd[0] if ndim_in == 1 else psd), freqs


def adaptive_psd(x, windows, ratios, mask, remove_dc, max_iter, threads):
    """MNE's ``_psd_from_mt_adaptive`` of each channel of x (channels, n), in
    its units, fused on the engine (``_engine.adaptive_multitaper``): per
    channel its tapered transforms, the variance from the whole spectrum and
    Thomson's iteration on the bins in mask only (where MNE's convergence
    test looks), without the channels' complex spectra ever held."""
    from . import _engine

    channels, n = x.shape
    bins = np.flatnonzero(mask)
    if len(bins) == 0:
        return np.zeros((channels, 0))
    psd = np.empty((channels, len(bins)))
    missed = _engine.adaptive_multitaper(x, np.ascontiguousarray(windows, dtype=np.float64),
                                         np.ascontiguousarray(ratios, dtype=np.float64), nfft=n,
                                         remove_dc=bool(remove_dc), first_bin=int(bins[0]),
                                         last_bin=int(bins[-1]) + 1, max_iter=int(max_iter), psd=psd,
                                         threads=threads)
    if missed:
        warnings.warn("Iterative multi-taper PSD computation did not converge.", RuntimeWarning, stacklevel=4)
    return psd


def tapered_spectra(x, windows, mask, remove_dc, threads, scaled=True):
    """(channels, K, bins in mask) complex128: MNE's ``_mt_spectra`` of x
    (channels, n) with its DC and Nyquist scaled by 1 / sqrt 2 (unless not
    `scaled`)."""
    import scipy.fft

    channels, n = x.shape
    K = len(windows)
    bins = np.flatnonzero(mask)
    out = np.empty((channels, K, len(bins)), np.complex128)
    if len(bins) == 0 or channels == 0:
        return out
    last = int(bins[-1]) + 1
    per_block = max(1, _BLOCK_BYTES // (16 * K * n))
    scale = np.ones(last)
    if scaled:
        scale[0] = 1 / np.sqrt(2.0)
        if n % 2 == 0 and last == n // 2 + 1:
            scale[-1] = 1 / np.sqrt(2.0)
    scale = scale[bins]
    for first in range(0, channels, per_block):
        block = x[first:first + per_block]
        if remove_dc:
            block = block - block.mean(axis=-1, keepdims=True)
        tapered = block[:, np.newaxis, :] * windows
        # NumPy's FFT on one thread: a tenth faster than SciPy's on these lengths.
        spectra = np.fft.rfft(tapered, axis=-1) if threads == 1 else scipy.fft.rfft(tapered, axis=-1, workers=threads)
        del tapered
        if not scaled and len(bins) == spectra.shape[-1]:
            out[first:first + per_block] = spectra
        else:
            out[first:first + per_block] = spectra[..., bins] * scale
    return out
