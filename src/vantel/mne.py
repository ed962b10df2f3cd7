"""vantel.mne: MNE-Python's array functions on vantel's engine.

Change the import and nothing else::

    from vantel.mne import psd_array_welch, psd_array_multitaper
    from vantel.mne import tfr_array_morlet, tfr_array_multitaper
    from vantel.mne import csd_array_fourier, csd_array_multitaper, csd_array_morlet

The arguments, defaults, shapes, dtypes, warnings and messages are MNE's
(1.13), and the results equal MNE's within 1e-10 of the largest value;
``n_jobs`` is the engine's threads and ``verbose`` is accepted and ignored.
MNE itself is imported only by functions that must return one of MNE's
objects (the cross-spectral densities). Each function's work is in a file of
its own (``_mne_welch``, ``_mne_multitaper``, ``_morlet`` and ``_tfr``,
``_mne_tfr_multitaper``, ``_mne_csd``); this module only delegates.
"""

from __future__ import annotations

import warnings

import numpy as np

from . import _mne_csd, _mne_multitaper, _mne_tfr_multitaper, _mne_welch, _morlet, _tfr
from ._docstrings import filled
from ._mne_arguments import kept_times, threads_of_jobs

__all__ = ["psd_array_welch", "psd_array_multitaper", "tfr_array_morlet", "tfr_array_multitaper", "csd_array_fourier",
           "csd_array_multitaper", "csd_array_morlet"]

# The parameters (and the result) that several of these functions document
# alike, as a Parameters section holds them: the Welch and multitaper
# spectra's, the time-frequency transforms', the cross-spectral densities'.
_PARAMETERS = dict(
    PSD_X='''\
x : array, shape (..., n_times)
    The data to compute PSD from.''',
    PSD_SFREQ='''\
sfreq : float
    The sampling frequency.''',
    TFR_DATA='''\
data : array of shape (n_epochs, n_channels, n_times)
    The epochs.''',
    TFR_FREQS='''\
freqs : array-like of float, shape (n_freqs,)
    The frequencies of interest in Hz (each above 0 and at most Nyquist).''',
    USE_FFT='''\
use_fft : bool
    Accepted as MNE accepts it; the convolutions run by FFT either way
    (False keeps MNE's refusal of wavelets longer than the signal).''',
    DECIM='''\
decim : int | slice
    Decimation after the transform: an int keeps every decim-th time, a
    slice the times it selects. Only the kept times are computed.''',
    CSD_X='''\
X : array-like, shape (n_epochs, n_channels, n_times)
    The epochs (as float).''',
    CSD_SFREQ='''\
sfreq : float
    Sampling frequency of observations.''',
    T0='''\
t0 : float
    Time of the first sample relative to the onset of the epoch, in
    seconds. Defaults to 0.''',
    CSD_FMIN_FMAX='''\
fmin, fmax : float
    The frequencies of interest, in Hz (0 Hz is never included).''',
    CH_NAMES='''\
ch_names : list of str | None
    A name for each time series; None: 'SERIES001', ...''',
    CSD_N_FFT='''\
n_fft : int | None
    Length of the FFT; None: the samples between tmin and tmax.''',
    PROJS='''\
projs : list of Projection | None
    Projectors stored in the result.''',
    N_JOBS='''\
n_jobs : int | None
    Threads (None: 1; -1: every core).''',
    VERBOSE='''\
verbose : bool | str | int | None
    Accepted for MNE's signature; nothing is logged.''',
    CSD_RESULT='''\
csd : mne.time_frequency.CrossSpectralDensity
    MNE's object, the upper triangle of each frequency's matrix.''',
)


@filled(_PARAMETERS)
def psd_array_welch(x, sfreq, fmin=0, fmax=np.inf, n_fft=256, n_overlap=0, n_per_seg=None, n_jobs=None,
                    average="mean", window="hamming", remove_dc=True, *, output="power", verbose=None):
    """Compute power spectral density (PSD) using Welch's method, as
    ``mne.time_frequency.psd_array_welch`` does, on the engine.

    Parameters
    ----------
    {PSD_X}
    {PSD_SFREQ}
    fmin, fmax : float
        The lower and upper frequency of interest (bins outside are dropped).
    n_fft : int
        The length of FFT used, must be ``>= n_per_seg`` (default: 256). The
        segments are zero-padded if ``n_fft > n_per_seg``.
    n_overlap : int
        The number of points of overlap between segments (default 0).
    n_per_seg : int | None
        Length of each Welch segment; None sets it to n_fft (and one longer
        than the signal is the signal's length).
    {N_JOBS}
    average : 'mean' | 'median' | None
        How the segments' spectra are combined: their mean, their median
        (bias-corrected), or None (or False) to return every segment.
    window : str | tuple | array
        The window, as ``scipy.signal.get_window`` takes it (default
        'hamming').
    remove_dc : bool
        Subtract each segment's mean before windowing (default True).
    output : 'power' | 'complex'
        Power spectral densities, or the segments' complex Fourier
        coefficients (averaged as `average` says, as MNE does).
    {VERBOSE}

    Returns
    -------
    psds : ndarray, shape (..., n_freqs) or (..., n_freqs, n_segments)
        The spectra; the segments' axis last with ``average=None``.
    freqs : ndarray, shape (n_freqs,)
        The frequencies.

    Notes
    -----
    Samples that are not finite are read as MNE reads them: a channel with
    an infinity or a NaN of its own is NaN (with MNE's RuntimeWarning); NaNs
    at the same samples of every channel (bad annotations) are left out, the
    spans between them analysed apart and averaged by their lengths.

    Examples
    --------
    >>> import numpy as np
    >>> from vantel.mne import psd_array_welch
    >>> x = np.random.default_rng(0).standard_normal((4, 10_000))
    >>> psds, freqs = psd_array_welch(x, 1000.0, fmin=1.0, fmax=100.0, n_fft=512)
    >>> psds.shape, float(freqs[0]), float(freqs[-1])
    ((4, 51), 1.953125, 99.609375)
    >>> psd_array_welch(x, 1000.0, n_fft=512, average=None)[0].shape
    (4, 257, 19)
    """
    return _mne_welch.psd_array_welch(x, sfreq, fmin, fmax, n_fft, n_overlap, n_per_seg, n_jobs, average, window,
                                      remove_dc, output)


@filled(_PARAMETERS)
def psd_array_multitaper(x, sfreq, fmin=0.0, fmax=np.inf, bandwidth=None, adaptive=False, low_bias=True,
                         normalization="length", remove_dc=True, output="power", n_jobs=None, *, max_iter=150,
                         verbose=None):
    r"""Compute power spectral density (PSD) using a multi-taper method, as
    ``mne.time_frequency.psd_array_multitaper`` does, on vantel's multitaper
    engine.

    Parameters
    ----------
    {PSD_X}
    {PSD_SFREQ}
    fmin, fmax : float
        The lower and upper frequency of interest.
    bandwidth : float | None
        Frequency bandwidth of the tapers in Hz: the normalised half-bandwidth
        is ``NW = bandwidth * n_times / (2 * sfreq)`` and ``int(2 * NW)``
        tapers are computed. None: ``8 * sfreq / n_times`` (NW = 4).
    adaptive : bool
        Thomson's adaptive weights instead of the concentration ratios (with
        fewer than three tapers the ratios, and MNE's warning).
    low_bias : bool
        Only use tapers with more than 90 % spectral concentration within
        the bandwidth.
    normalization : 'length' | 'full'
        'full' is a density per Hz; 'length' is that times ``sfreq`` (MNE's
        default).
    remove_dc : bool
        Subtract the signal's mean before tapering.
    output : 'power' | 'complex'
        The power spectral density, or each taper's complex Fourier
        coefficients.
    {N_JOBS}
    max_iter : int
        Most steps of the adaptive iteration (a RuntimeWarning when it did
        not converge).
    {VERBOSE}

    Returns
    -------
    psds : ndarray, shape (..., n_freqs) or (..., n_tapers, n_freqs)
        The spectra, float64 (complex128 for 'complex').
    freqs : ndarray
        The frequencies.
    weights : ndarray, shape (1, n_tapers, 1)
        The square roots of the tapers' concentration ratios; only for
        ``output='complex'``.

    Examples
    --------
    >>> import numpy as np
    >>> from vantel.mne import psd_array_multitaper
    >>> x = np.random.default_rng(0).standard_normal((4, 6000))
    >>> psds, freqs = psd_array_multitaper(x, 600.0, fmax=100.0, bandwidth=1.0)
    >>> psds.shape
    (4, 1001)
    >>> coefs, freqs, weights = psd_array_multitaper(x, 600.0, fmax=100.0, bandwidth=1.0, output="complex")
    >>> coefs.shape, weights.shape
    ((4, 9, 1001), (1, 9, 1))
    """
    return _mne_multitaper.psd_array_multitaper(x, sfreq, fmin, fmax, bandwidth, adaptive, low_bias, normalization,
                                                remove_dc, output, n_jobs, max_iter)


@filled(_PARAMETERS)
def tfr_array_morlet(data, sfreq, freqs, n_cycles=7.0, zero_mean=True, use_fft=True, decim=1, output="complex",
                     n_jobs=None, *, verbose=None):
    """Compute a time-frequency representation with Morlet wavelets, as
    ``mne.time_frequency.tfr_array_morlet`` does, on the engine.

    Parameters
    ----------
    {TFR_DATA}
    sfreq : float | int
        Sampling frequency of the data.
    {TFR_FREQS}
    n_cycles : float | array-like of float, shape (n_freqs,)
        Number of cycles in the wavelet, fixed or one per frequency.
    zero_mean : bool
        If True, make sure the wavelets have a mean of zero. Default True.
    {USE_FFT}
    {DECIM}
    output : str
        'complex', 'power', 'phase' (per epoch), 'avg_power', 'itc' or
        'avg_power_itc' (across epochs, summed as the epochs are computed).
    {N_JOBS}
    {VERBOSE}

    Returns
    -------
    out : array
        (n_epochs, n_chans, n_freqs, n_times) for 'complex', 'phase' and
        'power', else (n_chans, n_freqs, n_times); 'avg_power_itc' holds the
        average power in its real part and the ITC in its imaginary part.

    Examples
    --------
    >>> import numpy as np
    >>> from vantel.mne import tfr_array_morlet
    >>> data = np.random.default_rng(0).standard_normal((4, 2, 1000))
    >>> freqs = np.array([8.0, 12.0, 20.0])
    >>> power = tfr_array_morlet(data, 250.0, freqs, n_cycles=freqs / 2, output="power", n_jobs=2)
    >>> power.shape
    (4, 2, 3, 1000)
    >>> tfr_array_morlet(data, 250.0, freqs, output="avg_power_itc", decim=4).shape
    (2, 3, 250)
    """
    data = np.asarray(data)
    if data.ndim != 3:
        raise ValueError(f"epoch_data must be of shape (n_epochs, n_chans, n_times), got {data.shape}")
    freqs, sfreq, n_cycles, decim = _morlet.tfr_parameters(freqs, sfreq, zero_mean, n_cycles, use_fft, decim, output)
    if (freqs > sfreq / 2.0).any():
        raise ValueError(f"Cannot compute freq above Nyquist freq of the data ({sfreq / 2.0:0.1f} Hz), got "
                         f"{freqs.max():0.1f} Hz")
    wavelets = _morlet.morlet(sfreq, freqs, n_cycles=n_cycles, zero_mean=zero_mean)
    check_lengths(wavelets, data.shape[2], use_fft)
    threads = threads_of_jobs(n_jobs)
    x3 = np.asarray(data, dtype=np.complex128 if np.iscomplexobj(data) else np.float64)
    return _tfr.wavelet_tfr(x3, wavelets, output, *kept_times(decim, data.shape[2]), threads)


@filled(_PARAMETERS)
def tfr_array_multitaper(data, sfreq, freqs, n_cycles=7.0, zero_mean=True, time_bandwidth=4.0, use_fft=True,
                         decim=1, output="complex", n_jobs=None, *, return_weights=False, verbose=None):
    """Compute a time-frequency representation with DPSS-tapered wavelets, as
    ``mne.time_frequency.tfr_array_multitaper`` does, on the engine.

    Parameters
    ----------
    {TFR_DATA}
    sfreq : float | int
        Sampling frequency of the data in Hz.
    {TFR_FREQS}
    n_cycles : float | array-like of float, shape (n_freqs,)
        Number of cycles in each wavelet (its length is n_cycles / freq
        seconds), fixed or one per frequency.
    zero_mean : bool
        If True (default), make sure the wavelets have a mean of zero.
    time_bandwidth : float
        Time x (full) bandwidth product, at least 2: ``floor(time_bandwidth
        - 1)`` tapers of half-bandwidth ``time_bandwidth / 2``. Default 4.0
        (3 tapers).
    {USE_FFT}
    {DECIM}
    output : str
        'complex' and 'phase' (per epoch and taper), 'power' (per epoch, the
        tapers combined), 'avg_power', 'itc' or 'avg_power_itc' (across
        epochs, summed as the epochs are computed).
    {N_JOBS}
    return_weights : bool
        Also return the tapers' weights (with 'complex' and 'phase' only).
    {VERBOSE}

    Returns
    -------
    out : array
        (n_epochs, n_chans, n_tapers, n_freqs, n_times) for 'complex' and
        'phase', (n_epochs, n_chans, n_freqs, n_times) for 'power', else
        (n_chans, n_freqs, n_times); 'avg_power_itc' holds the average power
        in its real part and the ITC in its imaginary part. The ITC is MNE's:
        each taper's, summed over the tapers for 'itc' and averaged for
        'avg_power_itc'.
    weights : array of shape (n_tapers, n_freqs)
        The square roots of the tapers' concentration ratios; only with
        `return_weights` and 'complex' or 'phase'.

    Examples
    --------
    >>> import numpy as np
    >>> from vantel.mne import tfr_array_multitaper
    >>> data = np.random.default_rng(0).standard_normal((4, 2, 1000))
    >>> freqs = np.array([8.0, 12.0, 20.0])
    >>> tfr_array_multitaper(data, 250.0, freqs, n_cycles=freqs / 2, output="power").shape
    (4, 2, 3, 1000)
    >>> z, weights = tfr_array_multitaper(data, 250.0, freqs, n_cycles=7.0, return_weights=True, decim=5)
    >>> z.shape, weights.shape
    ((4, 2, 3, 3, 200), (3, 3))
    """
    return _mne_tfr_multitaper.tfr_array_multitaper(data, sfreq, freqs, n_cycles, zero_mean, time_bandwidth, use_fft,
                                                    decim, output, n_jobs, return_weights)


@filled(_PARAMETERS)
def csd_array_fourier(X, sfreq, t0=0, fmin=0, fmax=np.inf, tmin=None, tmax=None, ch_names=None, n_fft=None,
                      projs=None, n_jobs=None, *, verbose=None):
    """Estimate the cross-spectral density from an array with one Hann-windowed
    Fourier transform per epoch, as ``mne.time_frequency.csd_array_fourier``
    does, in one pass.

    Parameters
    ----------
    {CSD_X}
    {CSD_SFREQ}
    {T0}
    {CSD_FMIN_FMAX}
    tmin, tmax : float | None
        The time window to use, in seconds; None: from the first or to the
        last sample.
    {CH_NAMES}
    {CSD_N_FFT}
    {PROJS}
    {N_JOBS}
    {VERBOSE}

    Returns
    -------
    csd : mne.time_frequency.CrossSpectralDensity
        MNE's object (MNE is imported to make it), holding for each
        frequency the upper triangle of the channel x channel matrix
        ``X_i conj(X_j)``, averaged over the epochs.

    Examples
    --------
    >>> import numpy as np
    >>> from vantel.mne import csd_array_fourier
    >>> X = np.random.default_rng(0).standard_normal((10, 4, 500))
    >>> csd = csd_array_fourier(X, 250.0, fmin=8.0, fmax=12.0)
    >>> csd.get_data(index=0).shape, len(csd.frequencies)
    ((4, 4), 9)
    """
    return _mne_csd.csd_array_fourier(X, sfreq, t0, fmin, fmax, tmin, tmax, ch_names, n_fft, projs, n_jobs)


@filled(_PARAMETERS)
def csd_array_multitaper(X, sfreq, t0=0, fmin=0, fmax=np.inf, tmin=None, tmax=None, ch_names=None, n_fft=None,
                         bandwidth=None, adaptive=False, low_bias=True, projs=None, n_jobs=None, max_iter=250, *,
                         verbose=None):
    """Estimate the cross-spectral density from an array with DPSS tapers, as
    ``mne.time_frequency.csd_array_multitaper`` does, in one pass.

    Parameters
    ----------
    {CSD_X}
    {CSD_SFREQ}
    {T0}
    {CSD_FMIN_FMAX}
    tmin, tmax : float | None
        The time window to use, in seconds.
    {CH_NAMES}
    {CSD_N_FFT}
    bandwidth : float | None
        The tapers' bandwidth in Hz (as for :func:`psd_array_multitaper`).
    adaptive : bool
        Thomson's adaptive weights, each channel's own (as MNE combines them).
    low_bias : bool
        Only use tapers with more than 90 % spectral concentration.
    {PROJS}
    {N_JOBS}
    max_iter : int
        Most steps of the adaptive iteration (default 250, MNE's here).
    {VERBOSE}

    Returns
    -------
    {CSD_RESULT}

    Examples
    --------
    >>> import numpy as np
    >>> from vantel.mne import csd_array_multitaper
    >>> X = np.random.default_rng(0).standard_normal((10, 4, 500))
    >>> csd = csd_array_multitaper(X, 250.0, fmin=8.0, fmax=12.0, bandwidth=2.0)
    >>> csd.get_data(index=0).shape
    (4, 4)
    """
    return _mne_csd.csd_array_multitaper(X, sfreq, t0, fmin, fmax, tmin, tmax, ch_names, n_fft, bandwidth, adaptive,
                                         low_bias, projs, n_jobs, max_iter)


@filled(_PARAMETERS)
def csd_array_morlet(X, sfreq, frequencies, t0=0, tmin=None, tmax=None, ch_names=None, n_cycles=7, use_fft=True,
                     decim=1, projs=None, n_jobs=None, *, verbose=None):
    """Estimate the cross-spectral density from an array with Morlet wavelets,
    as ``mne.time_frequency.csd_array_morlet`` does, in one pass on the
    wavelet filter bank.

    Parameters
    ----------
    {CSD_X}
    {CSD_SFREQ}
    frequencies : list of float
        The frequencies of interest, in Hz.
    {T0}
    tmin, tmax : float | None
        The time window over which the coefficients' products are averaged
        (the transform sees half the longest wavelet more either side).
    {CH_NAMES}
    n_cycles : float | list of float
        Cycles of each wavelet, fixed or one per frequency (default 7).
    use_fft : bool
        Accepted as MNE accepts it; the convolutions run by FFT either way.
    decim : int | slice
        Decimation of the coefficients before they are averaged; only the
        kept times are computed. With tmin or tmax, an int.
    {PROJS}
    {N_JOBS}
    {VERBOSE}

    Returns
    -------
    {CSD_RESULT}

    Examples
    --------
    >>> import numpy as np
    >>> from vantel.mne import csd_array_morlet
    >>> X = np.random.default_rng(0).standard_normal((10, 4, 500))
    >>> csd = csd_array_morlet(X, 250.0, [10.0, 20.0], n_cycles=5, decim=2)
    >>> csd.get_data(frequency=20.0).shape
    (4, 4)
    """
    return _mne_csd.csd_array_morlet(X, sfreq, frequencies, t0, tmin, tmax, ch_names, n_cycles, use_fft, decim,
                                     projs, n_jobs)


def check_lengths(wavelets, n_times, use_fft):
    """MNE's refusal of a first wavelet longer than the signal, and its
    warning (with use_fft, else refusal) when another one is."""
    if len(wavelets[0]) > n_times:
        raise ValueError(f"At least one of the wavelets is longer than the signal ({len(wavelets[0])} > {n_times} "
                         "samples). Use a longer signal or shorter wavelets.")
    longest = max(w.size for w in wavelets)
    if longest > n_times:
        message = (f"At least one of the wavelets ({longest}) is longer than the signal ({n_times}). Consider using "
                   "a longer signal or shorter wavelets.")
        if not use_fft:
            raise ValueError(message)
        warnings.warn(message, UserWarning, stacklevel=3)
