"""
Dask on a chunked array
=======================

``vantel.dask.welch`` takes ``vantel.welch``'s arguments on a Dask array of
any chunking. One task per chunk adds up the segments that start in it (with
the ``nperseg - 1`` samples after the chunk's end), and Dask's tree reduction
merges those states: no task holds the whole time axis. Computed, it equals
the in-memory estimate.
"""

import dask
import dask.array as da
import matplotlib.pyplot as plt
import numpy as np

import vantel
import vantel.dask as vd

# %%
# Four channels of 3 million samples in chunks of 400,000: a signal of two
# resonances (white noise through a filter) plus a tone on channel 2.
fs = 10_000
rng = np.random.default_rng(3)
noise = rng.standard_normal((4, 3_000_000))
kernel = np.sin(2 * np.pi * 1_200 * np.arange(64) / fs) * np.hanning(64)
signal = np.apply_along_axis(lambda row: np.convolve(row, kernel, mode="same"), -1, noise)
signal[2] += 0.3 * np.sin(2 * np.pi * 3_000 * np.arange(signal.shape[-1]) / fs)
x = da.from_array(signal, chunks=(4, 400_000))
print(x)

f, lazy = vd.welch(x, fs=fs, nperseg=2048)
with dask.config.set(scheduler="threads", num_workers=2):
    p = lazy.compute()

_, p_memory = vantel.welch(signal, fs=fs, nperseg=2048)
print(f"largest difference from vantel.welch: {np.max(np.abs(p - p_memory)) / p_memory.max():.1e}")

# %%
fig, ax = plt.subplots(figsize=(8, 4), layout="constrained")
for channel in range(4):
    ax.semilogy(f, p[channel], label=f"channel {channel}")
ax.set_xlabel("frequency [Hz]")
ax.set_ylabel("PSD [unit²/Hz]")
ax.set_title(f"vantel.dask.welch over {x.numblocks[-1]} chunks")
ax.legend()
plt.show()
