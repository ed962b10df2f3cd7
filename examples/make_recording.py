"""Writes a long four-channel recording for the `vantel` command to analyse.

Two microphones hear one source (noise in the 300-3000 Hz band, reaching the
second 2 ms later) over their own noise, plus a 1 kHz test tone in the first
and a 3.15 kHz whistle in the second; a third channel is a vibration sensor
(a 50 Hz machine with harmonics); the fourth is noise alone. Written block by
block, like a recorder would, so that a long one needs little memory.

    python examples/make_recording.py build/recording.wav [--seconds 90] [--rate 48000]
"""

import argparse
import os

import numpy as np
import scipy.signal
import soundfile

BLOCK = 1 << 16
DELAY = 0.002  # seconds from the first microphone to the second
TONES = {  # channel: [(frequency in Hz, amplitude in full scale)]
    0: [(1000.0, 0.05)],
    1: [(3150.0, 0.02)],
    2: [(50.0, 0.2), (100.0, 0.05), (150.0, 0.08), (250.0, 0.03)],
    3: [],
}
NOISE = [0.002, 0.002, 0.001, 0.01]  # each channel's own white noise, rms
SOURCE = 0.05  # rms of the common source


def write(path, seconds, rate):
    rng = np.random.default_rng(2026)
    band = scipy.signal.butter(4, [300, 3000], btype="bandpass", fs=rate, output="sos")
    state = scipy.signal.sosfilt_zi(band) * 0.0
    delay = round(DELAY * rate)
    history = np.zeros(delay)  # the source's last samples, heard late by the second microphone
    frames = round(seconds * rate)
    gain = SOURCE / np.sqrt(np.mean(scipy.signal.sosfilt(band, rng.standard_normal(1 << 16)) ** 2))
    with soundfile.SoundFile(path, "w", samplerate=int(rate), channels=4, subtype="PCM_24") as f:
        for start in range(0, frames, BLOCK):
            n = min(BLOCK, frames - start)
            t = (start + np.arange(n)) / rate
            source, state = scipy.signal.sosfilt(band, gain * rng.standard_normal(n), zi=state)
            late = np.concatenate([history, source])[:n]
            history = np.concatenate([history, source])[n:]
            block = np.stack([NOISE[c] * rng.standard_normal(n) for c in range(4)], axis=1)
            block[:, 0] += source
            block[:, 1] += 0.7 * late
            for channel, tones in TONES.items():
                for frequency, amplitude in tones:
                    block[:, channel] += amplitude * np.sin(2 * np.pi * frequency * t)
            f.write(block)
    return frames


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("path")
    parser.add_argument("--seconds", type=float, default=90.0)
    parser.add_argument("--rate", type=float, default=48000.0)
    args = parser.parse_args()
    os.makedirs(os.path.dirname(os.path.abspath(args.path)), exist_ok=True)
    frames = write(args.path, args.seconds, args.rate)
    print(f"wrote {args.path}: {frames:,} frames x 4 channels at {args.rate:g} Hz ({args.seconds:g} s, 24-bit WAV)")
    print("  channel 0: common source (300-3000 Hz) + 1 kHz tone; channel 1: the source 2 ms later + 3.15 kHz;")
    print("  channel 2: 50 Hz and harmonics 100, 150, 250 Hz; channel 3: noise alone")


if __name__ == "__main__":
    main()
