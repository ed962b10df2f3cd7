"""vantel.mne: MNE-Python's array functions on vantel's engine.

Change the import and nothing else::

    from vantel.mne import tfr_array_morlet

The arguments, defaults, shapes, dtypes and messages are MNE's (1.13);
``n_jobs`` is the engine's threads. MNE itself is imported only by functions
that must return one of MNE's objects (none here yet).
"""

from __future__ import annotations

import warnings

import numpy as np

from . import _morlet, _tfr
from ._mne_arguments import kept_times, threads_of_jobs

__all__ = ["tfr_array_morlet"]


def tfr_array_morlet(data, sfreq, freqs, n_cycles=7.0, zero_mean=True, use_fft=True, decim=1, output="complex",
                     n_jobs=None, *, verbose=None):
    """Compute a time-frequency representation with Morlet wavelets, as
    ``mne.time_frequency.tfr_array_morlet`` does, on the engine.

    Parameters
    ----------
    data : array of shape (n_epochs, n_channels, n_times)
        The epochs.
    sfreq : float | int
        Sampling frequency of the data.
    freqs : array-like of float, shape (n_freqs,)
        The frequencies of interest in Hz (each above 0 and at most Nyquist).
    n_cycles : float | array-like of float, shape (n_freqs,)
        Number of cycles in the wavelet, fixed or one per frequency.
    zero_mean : bool
        If True, make sure the wavelets have a mean of zero. Default True.
    use_fft : bool
        Accepted as MNE accepts it; the convolutions run by FFT either way
        (False keeps MNE's refusal of wavelets longer than the signal).
    decim : int | slice
        Decimation after the transform: an int keeps every decim-th time, a
        slice the times it selects. Only the kept times are computed.
    output : str
        'complex', 'power', 'phase' (per epoch), 'avg_power', 'itc' or
        'avg_power_itc' (across epochs, summed as the epochs are computed).
    n_jobs : int | None
        Threads (None: 1; -1: every core).
    verbose : bool | str | int | None
        Accepted for MNE's signature; nothing is logged.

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
