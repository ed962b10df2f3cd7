"""Writes the two-channel sound of the README's spectrogram picture.

The first channel sweeps from 50 Hz to 7 kHz in 12 seconds (a logarithmic
chirp) over a steady 1 kHz tone; the second warbles 100 Hz either side of 2.5 kHz and clicks
twice a second. Both over faint noise.

    python examples/make_sweep.py sweep.wav
    vantel spectrogram sweep.wav --nperseg 1024 --overlap 0.75 --logf --range 70 --dpi 60 --plot docs/spectrogram.png
"""

import argparse

import numpy as np
import scipy.signal
import soundfile

RATE = 16000
SECONDS = 12.0
WARBLE = 100.0  # Hz either side of 2.5 kHz


def sweep(rate=RATE, seconds=SECONDS):
    """(frames, 2) samples in full-scale units."""
    t = np.arange(round(seconds * rate)) / rate
    rng = np.random.default_rng(1)
    chirp = 0.3 * scipy.signal.chirp(t, 50, seconds, 7000, method="logarithmic")
    tone = 0.02 * np.sin(2 * np.pi * 1000 * t)
    clicks = np.zeros_like(t)
    clicks[:: rate // 2] = 0.5
    # 2.5 kHz +- WARBLE Hz, once every two seconds: the phase swings by WARBLE / 0.5 radians
    warble = 0.1 * np.sin(2 * np.pi * 2500 * t + (WARBLE / 0.5) * np.sin(2 * np.pi * 0.5 * t))
    noise = 1e-4 * rng.standard_normal((2, t.size))
    return np.stack([chirp + tone + noise[0], warble + clicks + noise[1]], axis=1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("path")
    args = parser.parse_args()
    soundfile.write(args.path, sweep(), RATE, subtype="PCM_16")
    print(f"wrote {args.path}: {SECONDS:g} s, 2 channels at {RATE} Hz")


if __name__ == "__main__":
    main()
