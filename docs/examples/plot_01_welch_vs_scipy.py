"""
A drop-in welch, against SciPy's
=================================

``vantel.welch`` takes ``scipy.signal.welch``'s arguments and returns its
results: here both run on the same noisy recording of two tones, and the
largest difference between the two spectra is printed beside the spectra.
"""

import time

import matplotlib.pyplot as plt
import numpy as np
import scipy.signal

import vantel

fs = 48_000
rng = np.random.default_rng(1)
t = np.arange(4_000_000) / fs
x = 0.5 * np.sin(2 * np.pi * 1_000 * t) + 0.05 * np.sin(2 * np.pi * 7_500 * t) + rng.standard_normal(t.size)

start = time.perf_counter()
f, p = vantel.welch(x, fs=fs, nperseg=2048)
vantel_s = time.perf_counter() - start
start = time.perf_counter()
f_ref, p_ref = scipy.signal.welch(x, fs=fs, nperseg=2048)
scipy_s = time.perf_counter() - start

assert np.array_equal(f, f_ref)
difference = np.max(np.abs(p - p_ref)) / p_ref.max()
print(f"largest difference: {difference:.1e} of the largest value")
print(f"vantel {vantel_s * 1e3:.1f} ms, SciPy {scipy_s * 1e3:.1f} ms on this machine, now")

# %%
# The two spectra lie on each other; the tone at 7.5 kHz stands 20 dB above
# the noise's floor.
fig, ax = plt.subplots(figsize=(8, 4), layout="constrained")
ax.semilogy(f_ref, p_ref, lw=3, color="0.75", label="scipy.signal.welch")
ax.semilogy(f, p, lw=1, color="C0", label="vantel.welch")
ax.set_xlabel("frequency [Hz]")
ax.set_ylabel("power spectral density [V²/Hz]")
ax.set_title(f"largest difference {difference:.1e} of the largest value")
ax.legend()
plt.show()
