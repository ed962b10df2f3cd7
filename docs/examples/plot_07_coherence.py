"""
Coherence between two channels
==============================

Two sensors pick up the same vibration at 40 to 80 Hz, each with its own
noise. ``vantel.coherence`` computes both auto spectra and the cross spectrum
in one pass; it equals SciPy's. The coherence is near 1 in the shared band and
near 0 elsewhere.
"""

import matplotlib.pyplot as plt
import numpy as np
import scipy.signal

import vantel

fs = 1_000
rng = np.random.default_rng(7)
shared = scipy.signal.sosfilt(scipy.signal.butter(4, (40, 80), "bandpass", fs=fs, output="sos"),
                              rng.standard_normal(600_000))
x = shared + 0.1 * rng.standard_normal(shared.size)
y = 0.5 * np.roll(shared, 3) + 0.1 * rng.standard_normal(shared.size)   # 3 ms later, weaker

f, cxy = vantel.coherence(x, y, fs=fs, nperseg=1024)
_, reference = scipy.signal.coherence(x, y, fs=fs, nperseg=1024)
print(f"largest difference from SciPy: {np.max(np.abs(cxy - reference)):.1e}")
band = (f > 45) & (f < 75)
print(f"mean coherence 45-75 Hz: {cxy[band].mean():.3f}; above 150 Hz: {cxy[f > 150].mean():.3f}")

_, pxy = vantel.csd(x, y, fs=fs, nperseg=1024)
delay = -np.polyfit(2 * np.pi * f[band], np.unwrap(np.angle(pxy[band])), 1)[0]
print(f"delay from the cross spectrum's phase: {delay * 1e3:.2f} ms")

# %%
fig, ax = plt.subplots(figsize=(8, 4), layout="constrained")
ax.plot(f, cxy)
ax.axhline(0.5, color="0.6", lw=0.8, ls="--")
ax.set_xlim(0, 200)
ax.set_ylim(0, 1.05)
ax.set_xlabel("frequency [Hz]")
ax.set_ylabel("magnitude-squared coherence")
plt.show()
