"""
Streaming a long WAV file
=========================

A recording larger than memory is read block by block with SoundFile and fed
to ``vantel.Welch``, which holds one spectrum per channel and fewer than
``nperseg`` samples between blocks. Fed the whole signal, it gives what
``vantel.welch`` gives on it at once, as the check below shows.
"""

import tempfile
from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np
import soundfile

import vantel

# %%
# A two-channel minute at 48 kHz, written as a 16-bit WAV file: a hum with
# its harmonics on the left channel, a whistle at 3.15 kHz on the right.
fs = 48_000
rng = np.random.default_rng(2)
t = np.arange(60 * fs) / fs
left = sum(0.2 / k * np.sin(2 * np.pi * 50 * k * t) for k in (1, 2, 3)) + 0.01 * rng.standard_normal(t.size)
right = 0.05 * np.sin(2 * np.pi * 3_150 * t) + 0.01 * rng.standard_normal(t.size)
folder = Path(tempfile.mkdtemp())
path = folder / "recording.wav"
soundfile.write(path, np.column_stack([left, right]), fs, subtype="PCM_16")
print(f"{path.name}: {path.stat().st_size / 1e6:.1f} MB")

# %%
# Read it in blocks of 2**16 frames; each block is frames x channels, so the
# signal's axis is 0.
estimator = vantel.Welch(fs=fs, nperseg=8192)
with soundfile.SoundFile(path) as wav:
    for block in wav.blocks(blocksize=1 << 16, dtype="float64"):
        estimator.update(block, axis=0)
f, p = estimator.result()
print(estimator.count, "segments from", estimator.samples, "samples")

whole, _ = soundfile.read(path, dtype="float64")
f_all, p_all = vantel.welch(whole, fs=fs, nperseg=8192, axis=0)
print(f"largest difference from one call: {np.max(np.abs(p - p_all)) / p_all.max():.1e}")

# %%
fig, ax = plt.subplots(figsize=(8, 4), layout="constrained")
for channel, name in enumerate(("left", "right")):
    ax.semilogy(f, p[:, channel], label=name)
ax.set_xscale("log")
ax.set_xlim(20, fs / 2)
ax.set_xlabel("frequency [Hz]")
ax.set_ylabel("PSD [full scale²/Hz]")
ax.set_title("vantel.Welch fed 2**16 frames at a time")
ax.legend()
plt.show()
