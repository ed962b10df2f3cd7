"""MNE's ``tfr_array_multitaper`` (MNE 1.13) on the wavelet filter bank.

The wavelets are MNE's (``_make_dpss``): per frequency, a complex exponential
of ``n_cycles / f`` seconds under each of ``floor(time_bandwidth - 1)``
periodic DPSS tapers of half-bandwidth ``time_bandwidth / 2``, less its mean
(``zero_mean``), normalised; each taper's weight is the square root of its
concentration ratio. The filter bank convolves every epoch and channel with
them, one call per taper so that the sums are the sink's:

- 'complex' and 'phase': rows (epochs, channels, tapers, freqs, times);
- 'power': each (epoch, channel) is a group of the sink, whose power sums
  add the tapers' |c z|**2 (the weights and MNE's 2 / sum c**2 folded into
  the taps), so that no taper's rows are held;
- 'avg_power': the same sums over the epochs of each channel;
- 'itc': per taper the sums of z / |z| over the epochs, whose magnitudes
  are added over the tapers (MNE's per-taper coherence, summed for 'itc'
  and averaged for 'avg_power_itc').
"""

from __future__ import annotations

import numpy as np

from . import _filter_bank
from ._mne_arguments import kept_times, threads_of_jobs
from ._morlet import tfr_parameters


def make_dpss(sfreq, freqs, n_cycles=7.0, time_bandwidth=4.0, zero_mean=False):
    """(wavelets[taper][freq] as complex arrays, weights (tapers, freqs)):
    MNE's ``_make_dpss`` with ``return_weights=True``."""
    from scipy.signal.windows import dpss

    freqs = np.array(freqs)
    if np.any(freqs <= 0):
        raise ValueError("all frequencies in 'freqs' must be greater than 0.")
    if time_bandwidth < 2.0:
        raise ValueError("time_bandwidth should be >= 2.0 for good tapers")
    n_taps = int(np.floor(time_bandwidth - 1))
    n_cycles = np.atleast_1d(n_cycles)
    if n_cycles.size != 1 and n_cycles.size != len(freqs):
        raise ValueError("n_cycles should be fixed or defined for each frequency.")
    wavelets = [[] for _ in range(n_taps)]
    weights = np.empty((n_taps, len(freqs)))
    for k, f in enumerate(freqs):
        cycles = n_cycles[k] if len(n_cycles) != 1 else n_cycles[0]
        t_win = cycles / float(f)
        t = np.arange(0.0, t_win, 1.0 / sfreq)
        # Centred before tapering.
        oscillation = np.exp(2.0 * 1j * np.pi * f * (t - t_win / 2.0))
        if t.shape[0] <= 1:
            tapers, ratios = np.ones((1, 1)), np.ones(1)
        else:
            if time_bandwidth / 2.0 >= t.shape[0] / 2:
                raise ValueError(f"The wavelet of {f} Hz has {t.shape[0]} samples, too few for time_bandwidth="
                                 f"{time_bandwidth}: use more cycles or a smaller time_bandwidth")
            tapers, ratios = dpss(t.shape[0], time_bandwidth / 2.0, n_taps, sym=False, return_ratios=True)
            keep = ratios > 0.9
            if not keep.any():
                keep = np.zeros(len(ratios), bool)
                keep[np.argmax(ratios)] = True
            tapers, ratios = tapers[keep], ratios[keep]
        if len(tapers) < n_taps:
            raise ValueError(f"The wavelet of {f} Hz ({t.shape[0]} samples) has {len(tapers)} of the {n_taps} "
                             f"tapers time_bandwidth={time_bandwidth} asks for concentrated above 0.9: use more "
                             "cycles or a smaller time_bandwidth")
        for m in range(n_taps):
            w = oscillation * tapers[m]
            if zero_mean:
                w -= w.mean()
            w /= np.sqrt(0.5) * np.linalg.norm(w.ravel())
            wavelets[m].append(w)
            weights[m, k] = np.sqrt(ratios[m])
    return wavelets, weights


def tfr_array_multitaper(data, sfreq, freqs, n_cycles, zero_mean, time_bandwidth, use_fft, decim, output, n_jobs,
                         return_weights):
    from .mne import check_lengths

    data = np.asarray(data)
    if data.ndim != 3:
        raise ValueError(f"epoch_data must be of shape (n_epochs, n_chans, n_times), got {data.shape}")
    freqs, sfreq, n_cycles, decim = tfr_parameters(freqs, sfreq, zero_mean, n_cycles, use_fft, decim, output)
    time_bandwidth = 4.0 if time_bandwidth is None else float(time_bandwidth)
    return_weights = return_weights and output in ("complex", "phase")
    if (freqs > sfreq / 2.0).any():
        raise ValueError(f"Cannot compute freq above Nyquist freq of the data ({sfreq / 2.0:0.1f} Hz), got "
                         f"{freqs.max():0.1f} Hz")
    wavelets, weights = make_dpss(sfreq, freqs, n_cycles=n_cycles, time_bandwidth=time_bandwidth,
                                  zero_mean=zero_mean)
    n_times = data.shape[2]
    if len(wavelets[0][0]) > n_times:
        raise ValueError(f"At least one of the wavelets is longer than the signal ({len(wavelets[0][0])} > "
                         f"{n_times} samples). Use a longer signal or shorter wavelets.")
    check_lengths(sum(wavelets, []), n_times, use_fft)
    threads = threads_of_jobs(n_jobs)
    x3 = np.asarray(data, dtype=np.complex128 if np.iscomplexobj(data) else np.float64)
    start, step, count = kept_times(decim, n_times)
    out = taper_tfr(x3, wavelets, weights, output, start, step, count, threads)
    return (out, weights) if return_weights else out


def taper_tfr(x3, wavelets, weights, output, start, step, count, threads):
    """MNE's output of x3 (epochs, channels, times) by the tapered wavelets."""
    epochs, channels, _ = x3.shape
    tapers, n_freqs = weights.shape
    lengths = [len(w) for w in sum(wavelets, [])]
    nfft = _filter_bank.transform_length(x3.shape[-1], lengths, [_filter_bank.same_shift(m) for m in lengths])
    run = dict(start=start, step=step, columns=count, nfft=nfft, threads=threads)
    if output in ("complex", "phase"):
        dtype = np.complex128 if output == "complex" else np.float64
        rows = np.empty((epochs, channels, tapers * n_freqs, count), dtype)
        _filter_bank.convolve(x3, sum(wavelets, []), output=output, rows=rows, **run)
        return rows.reshape(epochs, channels, tapers, n_freqs, count)
    # The weights and MNE's normalisation 2 / sum_m c_m**2 in the taps.
    scale = weights * np.sqrt(2.0 / (weights**2).sum(axis=0)) if tapers > 1 else weights
    if output == "power":
        power = np.zeros((epochs * channels, n_freqs, count))
        signals = x3.reshape(1, epochs * channels, -1)  # each signal its own group of one
        for m in range(tapers):
            _filter_bank.convolve(signals, _scaled(wavelets[m], scale[m]), output="sums", power_sums=power, **run)
        return power.reshape(epochs, channels, n_freqs, count)
    power = np.zeros((channels, n_freqs, count)) if "power" in output else None
    itc = np.zeros((channels, n_freqs, count)) if "itc" in output else None
    units = np.empty((channels, n_freqs, count), np.complex128) if itc is not None else None
    for m in range(tapers):
        if units is not None:
            units[:] = 0
        _filter_bank.convolve(x3, _scaled(wavelets[m], scale[m]), output="sums", power_sums=power, unit_sums=units,
                              **run)
        if units is not None:
            itc += np.abs(units)
    if output == "avg_power":
        return power / epochs
    if output == "itc":
        return itc / epochs
    out = np.empty(power.shape, np.complex128)
    out.real = power / epochs
    out.imag = itc / epochs / tapers if tapers > 1 else itc / epochs
    return out


def _scaled(wavelets, scale):
    return [w * c for w, c in zip(wavelets, scale)]
