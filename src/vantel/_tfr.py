"""Time-frequency transforms of epochs by a bank of wavelets, on the engine:
MNE's outputs of (epochs, channels, times) data.

- 'complex', 'power' and 'phase' are one row per epoch, channel and
  wavelet: (epochs, channels, wavelets, times), written by the engine;
- 'avg_power', 'itc' and 'avg_power_itc' come from sums over the epochs,
  which the engine adds per channel (|z|**2 and z / |z|), so that no epoch's
  complex rows are ever held: ``tfr_sums`` then ``finish_sums``.

Decimation keeps the times start, start + step, ... (``kept_times``); only
those are written. The wavelets are MNE's filters as they stand: MNE
convolves with them unreversed, centred ('same').
"""

from __future__ import annotations

import numpy as np

from . import _filter_bank

ROWS = ("complex", "power", "phase")
SUMS = ("avg_power", "itc", "avg_power_itc")


def tfr_rows(x3, wavelets, output, start, step, count, threads, nfft=None):
    """(epochs, channels, wavelets, count) rows of x3 (epochs, channels,
    times; float64 or complex128)."""
    epochs, channels, _ = x3.shape
    dtype = np.complex128 if output == "complex" else np.float64
    out = np.empty((epochs, channels, len(wavelets), count), dtype)
    _filter_bank.convolve(x3, wavelets, output=output, start=start, step=step, columns=count, rows=out,
                          threads=threads, nfft=nfft)
    return out


def tfr_sums(x3, wavelets, output, start, step, count, threads, nfft=None):
    """(power sums or None, unit sums or None) over the epochs of x3, each
    (channels, wavelets, count): what ``output`` needs."""
    _, channels, _ = x3.shape
    shape = (channels, len(wavelets), count)
    power = np.zeros(shape) if "power" in output else None
    units = np.zeros(shape, np.complex128) if "itc" in output else None
    _filter_bank.convolve(x3, wavelets, output="sums", start=start, step=step, columns=count, power_sums=power,
                          unit_sums=units, threads=threads, nfft=nfft)
    return power, units


def finish_sums(output, power, units, epochs):
    """MNE's averages from the sums over `epochs` epochs: the mean power,
    the inter-trial coherence |mean of z / |z||, or power + 1j * itc."""
    if output == "avg_power":
        return power / epochs
    if output == "itc":
        return np.abs(units) / epochs
    out = np.empty(power.shape, np.complex128)
    out.real = power
    out.imag = np.abs(units)
    out /= epochs
    return out


def wavelet_tfr(x3, wavelets, output, start, step, count, threads):
    """MNE's output of x3 by the wavelets."""
    if output in ROWS:
        return tfr_rows(x3, wavelets, output, start, step, count, threads)
    power, units = tfr_sums(x3, wavelets, output, start, step, count, threads)
    return finish_sums(output, power, units, x3.shape[0])
