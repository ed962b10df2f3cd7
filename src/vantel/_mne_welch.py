"""MNE's ``psd_array_welch`` (MNE 1.13) on vantel's Welch engine.

MNE runs ``scipy.signal.spectrogram`` over each block of channels and then
averages the segments (``np.nanmean``, or ``np.nanmedian`` over the median's
bias). Here:

- averaged power ('mean', 'median') is ``vantel.welch``: the engine sums or
  sorts the segments' periodograms and never holds them;
- every segment (``average=None``) and the complex coefficients are
  ``vantel.spectrogram``, then MNE's own aggregation of them;
- non-finite samples as MNE treats them: a channel holding an infinity or an
  unaligned NaN is NaN with MNE's warning; NaNs at the same samples of every
  channel (MNE's bad annotations) cut the data into spans, whose spectra are
  averaged weighted by the samples each analysed. They are looked for only
  when the estimate is not finite (they make it so) or past the last
  segment, where the estimate does not see them.
"""

from __future__ import annotations

import re
import warnings

import numpy as np

from ._mne_arguments import check_option, ensure_int, frequency_slice, threads_of_jobs


def check_nfft(n, n_fft, n_per_seg, n_overlap):
    """(n_fft, n_per_seg, n_overlap) as MNE settles them, with its errors."""
    if n_per_seg is None and n_fft > n:
        raise ValueError("If n_per_seg is None n_fft is not allowed to be > n_times. If you want zero-padding, you "
                         f"have to set n_per_seg to relevant length. Got n_fft of {n_fft} while signal length is "
                         f"{n}.")
    n_per_seg = n_fft if n_per_seg is None or n_per_seg > n_fft else n_per_seg
    n_per_seg = n if n_per_seg > n else n_per_seg
    if n_overlap >= n_per_seg:
        raise ValueError("n_overlap cannot be greater than n_per_seg (or n_fft). Got n_overlap of "
                         f"{n_overlap} while n_per_seg is {n_per_seg}.")
    return n_fft, n_per_seg, n_overlap


def median_biases(n):
    """SciPy's bias of the median of 0 .. n chi-square(2) values (MNE's table)."""
    biases = np.ones(n + 1)
    if n >= 3:
        ii_2 = 2 * np.arange(1, (n - 1) // 2 + 1)
        sums = 1 + np.cumsum(1.0 / (ii_2 + 1) - 1.0 / ii_2)
        biases[3:] = sums[np.arange(2, n) // 2 - 1]
    return biases


def psd_array_welch(x, sfreq, fmin, fmax, n_fft, n_overlap, n_per_seg, n_jobs, average, window, remove_dc, output):
    check_option("average", average, (None, False, "mean", "median"))
    check_option("output", output, ("power", "complex"))
    n_fft = ensure_int(n_fft, "n_fft")
    n_overlap = ensure_int(n_overlap, "n_overlap")
    if n_per_seg is not None:
        n_per_seg = ensure_int(n_per_seg, "n_per_seg")
    if average is False:
        average = None
    threads = threads_of_jobs(n_jobs)
    x = np.asarray(x)
    dshape, n_times = x.shape[:-1], x.shape[-1]
    x = x.reshape(-1, n_times)
    n_fft, n_per_seg, n_overlap = check_nfft(n_times, n_fft, n_per_seg, n_overlap)
    freqs = np.arange(n_fft // 2 + 1, dtype=float) * (sfreq / n_fft)
    bins = frequency_slice(freqs, fmin, fmax)
    if bins is None:
        raise ValueError(f"No frequencies found between fmin={fmin} and fmax={fmax}")
    freqs = freqs[bins]
    settings = dict(fs=sfreq, window=window, noverlap=n_overlap, nfft=n_fft,
                    detrend="constant" if remove_dc else False, threads=threads)

    # Non-finite samples make their channel's spectrum non-finite: a finite
    # result of finite samples past the segments needs no look at the
    # samples (MNE's two passes over them cost as much as the estimate).
    step = max(n_per_seg - n_overlap, 1)
    end = step * ((n_times - n_per_seg) // step) + n_per_seg
    psds = _spectra(x, n_per_seg, average, output, bins, settings)
    if np.isfinite(psds).all() and np.isfinite(x[:, end:]).all():
        return psds.reshape(dshape + (len(freqs),) + (() if average is not None else (-1,))), freqs

    x, bad, spans = _non_finite(x, n_times, n_per_seg, n_overlap)
    if spans is None:
        psds = _spectra(x, n_per_seg, average, output, bins, settings)
    else:
        step = n_per_seg - n_overlap
        lengths = [stop - start for start, stop in spans]
        weights = [w if w < n_per_seg else w - ((w - n_overlap) % step) for w in lengths]
        with warnings.catch_warnings():
            # A span shorter than n_per_seg is analysed with a shorter window (MNE's behaviour, silently).
            warnings.filterwarnings("ignore", message=re.escape("nperseg = ") + r"\d+ is greater than input length",
                                    category=UserWarning)
            parts = [_spectra(x[:, start:stop], min(n_per_seg, stop - start), average, output, bins, settings)
                     for start, stop in spans]
        psds = np.average(parts, axis=0, weights=weights)
    if bad.any():
        psds[bad] = np.nan
    shape = dshape + (len(freqs),) + (() if average is not None else (-1,))
    return psds.reshape(shape), freqs


def _spectra(x, n_per_seg, average, output, bins, settings):
    """(channels, bins[, segments]) of x (channels, n) for MNE's average and
    output."""
    from ._short_time import spectrogram
    from ._spectral import welch

    if output == "power" and average is not None:
        return welch(x, nperseg=n_per_seg, average=average, **settings)[1][:, bins]
    mode = "complex" if output == "complex" else "psd"
    spect = spectrogram(x, nperseg=n_per_seg, mode=mode, **settings)[2][:, bins]
    if average == "mean":
        return np.nanmean(spect, axis=-1)
    if average == "median":
        counts = (~np.isnan(spect)).sum(-1)
        return np.nanmedian(spect, axis=-1) / median_biases(spect.shape[-1])[counts]
    return spect


def _non_finite(x, n_times, n_per_seg, n_overlap):
    """(x with its bad channels zeroed, the bad channels, the spans of good
    samples when NaNs fall on the same samples of every channel, else None):
    MNE's reading of non-finite samples."""
    nan = np.isnan(x)
    if not nan.any():
        bad = np.isinf(x).any(axis=-1)
        if bad.any():
            return _zeroed(x, bad), bad, None
        return x, bad, None
    good = ~nan
    aligned = bool((good == good[:1]).all())
    step = max(n_per_seg - n_overlap, 1)
    end = step * ((n_times - n_per_seg) // step) + n_per_seg
    bad = np.isinf(x[:, :end])
    if not aligned:
        bad |= nan[:, :end]
    bad = bad.any(axis=-1)
    if bad.any():
        x = _zeroed(x, bad)
    if not aligned:
        return x, bad, None
    edges = np.diff(np.concatenate([[0], good[0].astype(np.int8), [0]]))
    spans = list(zip(np.flatnonzero(edges == 1).tolist(), np.flatnonzero(edges == -1).tolist()))
    return x, bad, spans


def _zeroed(x, bad):
    warnings.warn("Non-finite values (NaN/Inf) detected in some channels; PSD for those channels will be NaN.",
                  RuntimeWarning, stacklevel=4)
    x = x.copy()
    x[bad] = 0.0
    return x
