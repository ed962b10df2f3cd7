"""
A Morlet scalogram of an evoked burst
=====================================

``vantel.mne.tfr_array_morlet`` is MNE-Python's Morlet transform on the
engine: the same arguments, shapes and outputs, used by changing the import.
Twenty epochs of noise each carry a 40 Hz burst 0.5 s after their start; the
average power across epochs ('avg_power', summed on the engine without
holding every epoch's complex transform) shows it, and the inter-trial
coherence ('itc') shows that its phase is locked to the epochs' start.
"""

import matplotlib.pyplot as plt
import mne.time_frequency
import numpy as np

import vantel.mne

sfreq = 500.0
times = np.arange(-0.5, 1.5, 1 / sfreq)
rng = np.random.default_rng(7)
epochs = rng.standard_normal((20, 1, times.size))
epochs += np.exp(-((times - 0.5) / 0.08) ** 2) * np.sin(2 * np.pi * 40 * times)  # the evoked burst
freqs = np.geomspace(8, 90, 30)

# MNE's 'avg_power_itc' packs both in one complex array: power + 1j * itc.
both = vantel.mne.tfr_array_morlet(epochs, sfreq, freqs, n_cycles=freqs / 4, output="avg_power_itc")
power, itc = both.real, both.imag
peak = np.unravel_index(power[0].argmax(), power[0].shape)
print(f"strongest power at {freqs[peak[0]]:.0f} Hz, {times[peak[1]]:.2f} s")

reference = mne.time_frequency.tfr_array_morlet(epochs, sfreq, freqs, n_cycles=freqs / 4, output="avg_power",
                                                verbose="error")
print(f"largest difference from MNE: {np.max(np.abs(power - reference)) / reference.max():.1e}")

# %%
fig, axes = plt.subplots(1, 2, figsize=(9, 3.5), sharey=True, layout="constrained")
for ax, values, title in ((axes[0], 10 * np.log10(power[0]), "average power (dB)"),
                          (axes[1], itc[0], "inter-trial coherence")):
    mesh = ax.pcolormesh(times, freqs, values, shading="auto", cmap="magma")
    ax.set_yscale("log")
    ax.set_title(title)
    ax.set_xlabel("time (s)")
    fig.colorbar(mesh, ax=ax)
axes[0].set_ylabel("frequency (Hz)")
plt.show()
