"""
Multitaper against Welch: leakage, resolution and variance
==========================================================

A tone between two bins over a noise floor 70 dB below it, in 8 s at 1 kHz.
Three estimates of the same samples:

- the periodogram of the whole record (one boxcar segment): the finest
  resolution, but the tone's power leaks far into the other bins, and each
  bin of the noise scatters over a chi-square with 2 degrees of freedom;
- Welch's average of Hann segments of 1000 samples: little leakage and little
  scatter, at an eighth of the resolution;
- Thomson's multitaper with ``NW = 4`` on the whole record, which averages
  the periodograms of several DPSS tapers (7 by default: those of the first
  ``2 NW`` whose concentration within ``NW * fs / n = 0.5`` Hz exceeds 0.9):
  the scatter of an average at a resolution near the periodogram's;
- the same with ``K = 5`` tapers: the last tapers are the least concentrated
  and carry the leakage, so fewer of them trade a little scatter for a floor
  that leakage no longer lifts.

The multitaper with its defaults is checked against MNE-Python where it is
installed.
"""

import matplotlib.pyplot as plt
import numpy as np

import vantel

fs, n = 1_000, 8_000
density = 1e-7                                            # the noise's one-sided density, unit²/Hz
rng = np.random.default_rng(6)
t = np.arange(n) / fs
x = np.sin(2 * np.pi * 100.0625 * t) + rng.standard_normal(n) * np.sqrt(density * fs / 2)

estimates = {
    "periodogram (boxcar)": vantel.welch(x, fs=fs, window="boxcar", nperseg=n),
    "Welch, Hann, 1000 samples": vantel.welch(x, fs=fs, nperseg=1_000),
    "multitaper, NW 4": vantel.multitaper(x, fs=fs, NW=4),
    "multitaper, NW 4, K 5": vantel.multitaper(x, fs=fs, NW=4, K=5),
}
print(f"{'':28}{'leakage 10-30 Hz away':>24}{'peak width at -30 dB':>22}{'scatter 300-400 Hz':>20}")
for name, (f, p) in estimates.items():
    near = (np.abs(f - 100) > 10) & (np.abs(f - 100) < 30)
    leakage = 10 * np.log10(np.median(p[near]) / density)
    wide = f[p > p.max() * 1e-3]
    scatter = np.std(10 * np.log10(p[(f > 300) & (f < 400)]))
    print(f"{name:28}{leakage:+20.1f} dB{wide.max() - wide.min():19.2f} Hz{scatter:17.1f} dB")

try:
    from mne.time_frequency import psd_array_multitaper
except ImportError:
    print("MNE-Python is not installed: no comparison")
else:
    p_mne, _ = psd_array_multitaper(x, fs, bandwidth=2 * 4 * fs / n, normalization="full", verbose=False)
    p_mt = estimates["multitaper, NW 4"][1]
    print(f"largest difference from MNE-Python: {np.max(np.abs(p_mt - p_mne)) / p_mne.max():.1e}")

# %%
# Leakage (the periodogram's skirt), resolution (Welch's wide peak) and
# scatter (the periodogram's noise) side by side.
fig, ax = plt.subplots(figsize=(8, 4.5), layout="constrained")
for (name, (f, p)), colour in zip(estimates.items(), ("0.65", "C1", "C0", "C2")):
    ax.semilogy(f, p, color=colour, lw=1, label=name)
ax.axhline(density, color="black", lw=1, ls="--", label="true noise density")
ax.set_xlim(60, 140)
ax.set_ylim(density / 30, 10)
ax.set_xlabel("frequency [Hz]")
ax.set_ylabel("PSD [unit²/Hz]")
ax.legend(loc="upper right", fontsize=8)
plt.show()
