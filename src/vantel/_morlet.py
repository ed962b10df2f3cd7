"""MNE's Morlet wavelets and the checks of its time-frequency arguments
(``mne.time_frequency.morlet`` and ``_check_tfr_param``, MNE 1.13), with
MNE's messages: the wavelets are made by MNE's formulas to the bit, so that
only the convolution differs (it runs on the engine)."""

from __future__ import annotations

import numpy as np

from ._mne_arguments import check_option, decim_slice

OUTPUTS = ("complex", "power", "phase", "avg_power_itc", "avg_power", "itc")


def morlet(sfreq, freqs, n_cycles=7.0, sigma=None, zero_mean=False):
    """Morlet wavelets, one per frequency (a list of complex arrays of odd
    length, a sample at t = 0), normalised as MNE normalises them."""
    wavelets = []
    n_cycles = np.array(n_cycles, float).ravel()
    freqs = np.array(freqs, float)
    if np.any(freqs <= 0):
        raise ValueError("all frequencies in 'freqs' must be greater than 0.")
    if n_cycles.size != 1 and n_cycles.size != len(freqs):
        raise ValueError("n_cycles should be fixed or defined for each frequency.")
    check_option("freqs.ndim", freqs.ndim, [0, 1])
    singleton = freqs.ndim == 0
    if singleton:
        freqs = freqs[np.newaxis]
    for k, f in enumerate(freqs):
        cycles = n_cycles[k] if len(n_cycles) != 1 else n_cycles[0]
        # The Gaussian's standard deviation in time: scale-dependent, or fixed by sigma.
        sigma_t = cycles / (2.0 * np.pi * (f if sigma is None else sigma))
        # Five standard deviations either side, with a sample at t = 0.
        t = np.arange(0.0, 5.0 * sigma_t, 1.0 / sfreq)
        t = np.r_[-t[::-1], t[1:]]
        oscillation = np.exp(2.0 * 1j * np.pi * f * t)
        if zero_mean:
            # The admissibility offset: the wavelet's mean becomes zero.
            oscillation -= np.exp(-2 * (np.pi * f * sigma_t) ** 2)
        w = oscillation * np.exp(-(t**2) / (2.0 * sigma_t**2))
        w /= np.sqrt(0.5) * np.linalg.norm(w.ravel())
        wavelets.append(w)
    return wavelets[0] if singleton else wavelets


def tfr_parameters(freqs, sfreq, zero_mean, n_cycles, use_fft, decim, output):
    """(freqs, sfreq, n_cycles, decim as a slice) after MNE's checks, in
    MNE's order and with its messages."""
    if not isinstance(freqs, list | np.ndarray):
        raise ValueError(f"freqs must be an array-like, got {type(freqs)} instead.")
    freqs = np.asarray(freqs, dtype=float)
    if freqs.ndim != 1:
        raise ValueError(f"freqs must be of shape (n_freqs,), got {np.array(freqs.shape)} instead.")
    if not isinstance(sfreq, float | int):
        raise ValueError(f"sfreq must be a float or an int, got {type(sfreq)} instead.")
    sfreq = float(sfreq)
    if not isinstance(zero_mean, bool):
        raise ValueError(f"zero_mean should be of type bool, got {type(zero_mean)}. instead")
    if isinstance(n_cycles, int | float):
        n_cycles = float(n_cycles)
    elif isinstance(n_cycles, list | np.ndarray):
        n_cycles = np.array(n_cycles)
        if len(n_cycles) != len(freqs):
            raise ValueError(f"n_cycles must be a float or an array of length {len(freqs)} frequencies, got "
                             f"{len(n_cycles)} cycles instead.")
    else:
        raise ValueError(f"n_cycles must be a float or an array, got {type(n_cycles)} instead.")
    if not isinstance(use_fft, bool):
        raise ValueError(f"use_fft must be a boolean, got {type(use_fft)} instead.")
    if isinstance(decim, int):
        decim = slice(None, None, decim)
    if not isinstance(decim, slice):
        raise ValueError(f"decim must be an integer or a slice, got {type(decim)} instead.")
    check_option("output", output, list(OUTPUTS))
    return freqs, sfreq, n_cycles, decim_slice(decim)
