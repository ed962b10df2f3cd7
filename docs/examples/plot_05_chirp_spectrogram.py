"""
A spectrogram of a chirp
========================

``vantel.spectrogram`` is ``scipy.signal.spectrogram`` on the engine: each
segment's power is written straight into its column. The ridge of a linear
chirp rises with time; the same columns come from ``vantel.Spectrogram`` fed
block by block.
"""

import matplotlib.pyplot as plt
import numpy as np
import scipy.signal

import vantel

fs = 8_000
t = np.arange(10 * fs) / fs
x = np.sin(2 * np.pi * (200 + 150 * t) * t)          # 200 Hz rising at 300 Hz per second
f, times, sxx = vantel.spectrogram(x, fs, nperseg=512)
print("ridge every 40 columns [Hz]:", np.round(f[sxx.argmax(axis=0)][::40]).astype(int))

_, _, reference = scipy.signal.spectrogram(x, fs, nperseg=512)
print(f"largest difference from SciPy: {np.max(np.abs(sxx - reference)) / reference.max():.1e}")

stream = vantel.Spectrogram(fs=fs, nperseg=512)
columns = [stream.update(block)[1] for block in np.array_split(x, 37)]
print("streamed columns equal:", np.allclose(np.concatenate(columns, axis=-1), sxx))

# %%
fig, ax = plt.subplots(figsize=(8, 4), layout="constrained")
mesh = ax.pcolormesh(times, f, 10 * np.log10(sxx + 1e-20), vmin=-90, shading="auto")
ax.plot(times, 200 + 300 * times, color="white", lw=0.8, ls="--", label="200 + 300 t Hz")
ax.set_xlabel("time [s]")
ax.set_ylabel("frequency [Hz]")
ax.legend(loc="upper left")
fig.colorbar(mesh, label="dB re 1/Hz")
plt.show()
