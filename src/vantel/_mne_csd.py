"""MNE's ``csd_array_fourier``, ``csd_array_multitaper`` and
``csd_array_morlet`` (MNE 1.13): the channel x channel cross-spectral
matrices in one pass over the data.

Each epoch's transforms are taken once: its tapered spectra (Fourier,
multitaper) or its wavelet coefficients (Morlet, on the filter bank, written
straight into the layout below), each channel's scaled, and laid out per
frequency as a matrix A_f (channels x terms: the tapers or times of a block
of epochs). One Hermitian rank-k update per frequency, ``A_f A_f^H``, then
sums every pair's terms over the block, and its upper triangle is added into the one
output, MNE's vector of ``n (n + 1) / 2`` pairs per frequency. Blocks of
epochs bound the memory; threads take the transforms and blocks of
frequencies. MNE forms the pairs one epoch at a time by copying both
channels' spectra for each pair. Only the result is MNE's
``CrossSpectralDensity``: MNE is imported there alone.
"""

from __future__ import annotations

import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from ._mne_arguments import decim_slice, kept_times, threads_of_jobs
from ._mne_multitaper import adaptive_of, half_bandwidth, mt_tapers

# The transforms of one block of epochs, at most (they are held to be
# multiplied).
_BLOCK_BYTES = 32 << 20


def prepare(X, sfreq, t0, tmin, tmax, fmin=None, fmax=None):
    """MNE's ``_prepare_csd_array``: (X as float, times, tmin, tmax)."""
    X = np.asarray(X, dtype=float)
    if X.ndim != 3:
        raise ValueError("X must be n_epochs x n_channels x n_times.")
    n_times = X.shape[2]
    tstep = 1.0 / sfreq
    times = np.arange(n_times) * tstep + t0
    tmax = times.max() if tmax is None else tmax
    tmin = times.min() if tmin is None else tmin
    if tmax <= tmin:
        raise ValueError("tmax must be larger than tmin")
    if tmin < times[0] - tstep:
        raise ValueError("tmin should be larger than the smallest data time point")
    if tmax > times[-1] + tstep:
        raise ValueError("tmax should be smaller than the largest data time point")
    if fmax is not None and fmin is not None and fmax <= fmin:
        raise ValueError("fmax must be larger than fmin")
    return X, times, tmin, tmax


def _window(X, times, tmin, tmax):
    tstart = None if tmin is None else np.searchsorted(times, tmin - 1e-10)
    tstop = None if tmax is None else np.searchsorted(times, tmax + 1e-10)
    return X[:, :, tstart:tstop], times[tstart:tstop]


def _frequencies(n_fft, sfreq, fmin, fmax):
    freqs = np.fft.rfftfreq(n_fft, 1.0 / sfreq)
    mask = (freqs > 0) & (freqs >= fmin) & (freqs <= fmax)
    if not mask.any():
        raise ValueError("No discrete fourier transform results within the given frequency window. Please widen "
                         "either the frequency window or the time window")
    return freqs[mask], mask


def result(data, X, times, frequencies, n_fft, ch_names, projs):
    from mne.time_frequency import CrossSpectralDensity

    if ch_names is None:
        ch_names = [f"SERIES{i + 1:03}" for i in range(X.shape[1])]
    return CrossSpectralDensity(data, ch_names=ch_names, tmin=times[0], tmax=times[-1], frequencies=frequencies,
                                n_fft=n_fft, projs=projs)


class PairSums:
    """The upper triangles of sum A_f A_f^H, A_f (channels, terms) per
    frequency f, as MNE's vector: (pairs, frequencies) complex128. Each
    block of terms (tapers or times of many epochs) is one Hermitian rank-k
    update per frequency (BLAS zherk: the triangle alone, and no conjugated
    copy of A); threads take runs of frequencies."""

    def __init__(self, channels, frequencies, threads):
        self.rows, self.cols = np.triu_indices(channels)
        # Per frequency its pairs' conjugated sums, contiguous: see `sums`.
        self.conjugated = np.zeros((frequencies, len(self.rows)), np.complex128)
        self.threads = threads

    @property
    def sums(self):
        """(pairs, frequencies): MNE's layout."""
        return np.conj(self.conjugated.T)

    def add(self, A):
        """A: (frequencies, channels, terms), C-contiguous."""
        from scipy.linalg.blas import zherk

        frequencies = A.shape[0]
        parts = max(1, min(self.threads, frequencies))

        def run(part):
            for f in range(part * frequencies // parts, (part + 1) * frequencies // parts):
                # A_f.T is A_f in Fortran order (no copy): zherk's A^H A of it
                # is conj(A_f A_f^H), in its upper triangle.
                upper = zherk(1.0, A[f].T, trans=2, lower=0)
                self.conjugated[f] += upper[self.rows, self.cols]

        if parts > 1:
            with ThreadPoolExecutor(max_workers=parts) as pool:
                list(pool.map(run, range(parts)))
        else:
            run(0)


def _over_epochs(X, frequencies, terms, threads, fill, scratch=0):
    """The sum of every epoch's pair products. fill(first, stop, out) writes
    epochs first .. stop - 1's terms into out (frequencies, channels,
    epochs x terms); blocks of epochs bound the memory, with `scratch` bytes
    per epoch that fill takes on the way."""
    epochs, channels, _ = X.shape
    sums = PairSums(channels, frequencies, threads)
    per_block = max(1, _BLOCK_BYTES // (16 * max(1, frequencies * channels * terms) + scratch))
    for first in range(0, epochs, per_block):
        stop = min(epochs, first + per_block)
        out = np.empty((frequencies, channels, (stop - first) * terms), np.complex128)
        fill(first, stop, out)
        sums.add(out)
    return sums.sums


def _tapered(epochs, tapers, n_fft, threads):
    """MNE's ``_mt_spectra`` of epochs (E, channels, n) (remove_dc): (E,
    channels, K, bins), DC and an even n_fft's Nyquist divided by sqrt 2."""
    import scipy.fft

    if len(tapers) == 1:  # one copy, the taper applied in place
        x = np.subtract(epochs, epochs.mean(axis=-1, keepdims=True))
        x *= tapers[0]
        x = x[:, :, np.newaxis, :]
    else:
        x = (epochs - epochs.mean(axis=-1, keepdims=True))[:, :, np.newaxis, :] * tapers
    # NumPy's FFT on one thread (measured faster than SciPy's here), SciPy's workers on more.
    if threads == 1:
        spectra = np.fft.rfft(x, n=n_fft, axis=-1)
    else:
        spectra = scipy.fft.rfft(x, n=n_fft, axis=-1, workers=threads, overwrite_x=True)
    spectra[..., 0] /= np.sqrt(2.0)
    if n_fft % 2 == 0:
        spectra[..., -1] /= np.sqrt(2.0)
    return spectra


def _tapered_bytes(channels, tapers, n, n_fft):
    """The scratch of _tapered per epoch: the tapered copies and their spectra."""
    return channels * tapers * (8 * n + 16 * (n_fft // 2 + 1))


def _as_terms(spectra, out):
    """(E, channels, K, F) into out (F, channels, E x K)."""
    E, channels, K, F = spectra.shape
    out.reshape(F, channels, E, K)[:] = spectra.transpose(3, 1, 0, 2)


def csd_array_fourier(X, sfreq, t0, fmin, fmax, tmin, tmax, ch_names, n_fft, projs, n_jobs):
    X, times, tmin, tmax = prepare(X, sfreq, t0, tmin, tmax, fmin, fmax)
    X, times = _window(X, times, tmin, tmax)
    n_times = len(times)
    n_fft = n_times if n_fft is None else n_fft
    frequencies, mask = _frequencies(n_fft, sfreq, fmin, fmax)
    taper = np.hanning(n_times)[np.newaxis]
    # MNE's 2 |X|**2, over the samples, for the window's power (8 / 3), per Hz.
    scale = np.sqrt(2.0 / n_times * 8 / 3.0 / sfreq)
    threads = threads_of_jobs(n_jobs)

    def fill(first, stop, out):
        _as_terms(_tapered(X[first:stop], taper, n_fft, threads)[..., mask] * scale, out)

    sums = _over_epochs(X, len(frequencies), 1, threads, fill, _tapered_bytes(X.shape[1], 1, n_times, n_fft))
    return result(sums / X.shape[0], X, times, frequencies, n_fft, ch_names, projs)


def csd_array_multitaper(X, sfreq, t0, fmin, fmax, tmin, tmax, ch_names, n_fft, bandwidth, adaptive, low_bias, projs,
                         n_jobs, max_iter):
    from ._taper_average import spectrum_variance, thomson

    X, times, tmin, tmax = prepare(X, sfreq, t0, tmin, tmax, fmin, fmax)
    X, times = _window(X, times, tmin, tmax)
    n_times = len(times)
    n_fft = n_times if n_fft is None else n_fft
    tapers, ratios = mt_tapers(n_times, half_bandwidth(n_times, sfreq, bandwidth), low_bias)
    adaptive = adaptive_of(adaptive, ratios)
    frequencies, mask = _frequencies(n_fft, sfreq, fmin, fmax)
    fixed = np.sqrt(2.0 * ratios / ratios.sum() / sfreq)[:, np.newaxis]
    threads = threads_of_jobs(n_jobs)
    unconverged = []

    def fill(first, stop, out):
        spectra = _tapered(X[first:stop], tapers, n_fft, threads)
        if not adaptive:
            _as_terms(spectra[..., mask] * fixed, out)
            return
        E, channels, K, bins = spectra.shape
        spectra = spectra.reshape(E * channels, K, bins)
        power = 2.0 * (spectra.real**2 + spectra.imag**2)  # MNE's units
        var = spectrum_variance(np.einsum("k,rkf->rf", ratios, power) / ratios.sum(), True)
        _, d, missed = thomson(np.ascontiguousarray(power[:, :, mask]), ratios, True, max_iter, weights=True,
                               var=var)
        unconverged.append(len(missed))
        d *= np.sqrt(2.0 / sfreq / (d * d).sum(axis=1, keepdims=True))
        _as_terms((spectra[..., mask] * d).reshape(E, channels, K, -1), out)

    scratch = _tapered_bytes(X.shape[1], len(ratios), n_times, n_fft) * (3 if adaptive else 1)
    sums = _over_epochs(X, len(frequencies), len(ratios), threads, fill, scratch)
    if any(unconverged):
        warnings.warn("Iterative multi-taper PSD computation did not converge.", RuntimeWarning, stacklevel=3)
    return result(sums / X.shape[0], X, times, frequencies, n_fft, ch_names, projs)


def csd_array_morlet(X, sfreq, frequencies, t0, tmin, tmax, ch_names, n_cycles, use_fft, decim, projs, n_jobs):
    from . import _filter_bank
    from ._morlet import morlet

    X, times, tmin, tmax = prepare(X, sfreq, t0, tmin, tmax)
    n_times = len(times)
    wavelets = morlet(sfreq, frequencies, n_cycles)
    wave_length = len(wavelets[np.argmin(frequencies)]) // 2
    tstart = max(0, np.searchsorted(times, tmin) - wave_length)
    tstop = min(n_times, np.searchsorted(times, tmax) + wave_length)
    X = X[:, :, tstart:tstop]
    times = times[tstart:tstop]
    # tmin and tmax are never None from here (prepare sets them), as in MNE.
    csd_tstart = int(np.searchsorted(times, tmin - 1e-10))
    csd_tstop = int(np.searchsorted(times, tmax + 1e-10))
    times = times[csd_tstart:csd_tstop]
    n = X.shape[2]
    longest = max(w.size for w in wavelets)
    if longest > n:  # MNE's warning, or refusal without use_fft
        message = (f"At least one of the wavelets ({longest}) is longer than the signal ({n}). Consider using a "
                   "longer signal or shorter wavelets.")
        if not use_fft:
            raise ValueError(message)
        warnings.warn(message, UserWarning, stacklevel=3)
    # The kept columns: decimated, then MNE's window in decimated units
    # (MNE divides the window's samples by decim, which must be an int).
    if isinstance(decim, slice):
        raise TypeError("decim must be an int for the cross-spectral density (MNE divides the time window by it), "
                        "got a slice")
    start, step, count = kept_times(decim_slice(decim), n)
    first, _, count = kept_times(slice(csd_tstart // step, csd_tstop // step), count)
    start += first * step
    if count == 0:
        raise ValueError("No time samples are left between tmin and tmax after decimation")
    lengths = [len(w) for w in wavelets]
    nfft = _filter_bank.transform_length(n, lengths, [_filter_bank.same_shift(m) for m in lengths])
    # MNE's mean over the times, per Hz, folded into the taps.
    scaled = [w / np.sqrt(count * sfreq) for w in wavelets]
    threads = threads_of_jobs(n_jobs)

    def fill(first, stop, out):
        F, channels, _ = out.shape
        rows = out.reshape(F, channels, stop - first, count).transpose(2, 1, 0, 3)  # (epochs, channels, F, times)
        _filter_bank.convolve(X[first:stop], scaled, output="complex", start=start, step=step, columns=count,
                              rows=rows, nfft=nfft, threads=threads)

    sums = _over_epochs(X, len(wavelets), count, threads, fill)
    return result(sums / X.shape[0], X, times, frequencies, 1, ch_names, projs)
