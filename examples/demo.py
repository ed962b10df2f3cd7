"""Demonstration: the power spectral density of a long recording with Brelix.

Without arguments it builds a test signal whose spectrum is known (tones of
known amplitude in white noise of known density, several million samples),
estimates its spectrum on all cores, and compares what it finds with what was
put in. Given a WAV file, it analyses that recording instead; for two channels
it also shows their coherence |Sxy|^2 / (Sxx Syy).

Writes psd.png when matplotlib is installed (``make demo`` installs it).

    python examples/demo.py [--samples N] [--nft NFT] [--threads N] [--plot FILE] [recording.wav]
"""

import argparse
import os
import sys
import time

import numpy as np
import scipy.io.wavfile
import scipy.signal

from vantel.brelix import Brelix

RATE = 100_000.0          # samples per second of the test signal
NOISE_DENSITY = 1e-8      # one-sided white-noise density, V^2/Hz
TONES = [                 # (frequency in Hz, amplitude in V)
    (1_000.0, 1.0),
    (12_345.6, 0.1),
    (31_000.0, 0.01),
    (40_404.0, 0.003),
]


def test_signal(samples, seed=2026):
    """Tones plus Gaussian white noise: variance density * rate / 2 gives the
    one-sided density NOISE_DENSITY."""
    rng = np.random.default_rng(seed)
    t = np.arange(samples) / RATE
    x = rng.normal(0.0, np.sqrt(NOISE_DENSITY * RATE / 2), samples)
    for frequency, amplitude in TONES:
        x += amplitude * np.cos(2 * np.pi * frequency * t + rng.uniform(0, 2 * np.pi))
    return x


def db(values):
    return 10 * np.log10(np.maximum(values, 1e-300))


def window_power(window, nft):
    """mean(w^2) of the window scaled to mean 1: the factor by which it raises
    a white-noise floor, and by which a tone's summed bins must be divided."""
    if window == "box":
        return 1.0
    w = scipy.signal.get_window(window, nft)
    w = w / w.mean()
    return float(np.mean(w**2))


def strongest_peaks(f, p, count):
    peaks, _ = scipy.signal.find_peaks(db(p), prominence=10)
    best = peaks[np.argsort(p[peaks])[::-1][:count]]
    return np.sort(best)


def tone_amplitude(p, k, df, gain, floor, half_width=6):
    """A tone spreads over a few bins; their sum above the noise floor, times the
    bin width and divided by the window's power gain, is its power A^2 / 2."""
    lo, hi = max(k - half_width, 0), min(k + half_width + 1, len(p))
    return np.sqrt(2 * np.sum(p[lo:hi] - floor) * df / gain)


def report_synthetic(e, x, p, elapsed, window):
    f = e.f
    df = f[1] - f[0]
    gain = window_power(window, e.Nft)
    print(f"signal: {len(x):,} samples at {RATE:,.0f} Hz, white noise {NOISE_DENSITY:.1e} V^2/Hz "
          f"and {len(TONES)} tones")
    print(f"estimate: Nft {e.Nft}, hop {e.Nstep}, {e.Navg} segments averaged, bins {df:.2f} Hz apart, "
          f"{window} window, computed in {elapsed * 1e3:.1f} ms")
    print()
    found = strongest_peaks(f, p, len(TONES))
    mask = np.ones(len(p), bool)
    for k in found:
        mask[max(k - 50, 0) : k + 51] = False
    mask[:5] = False
    floor = np.median(p[mask])
    print(f"{'tone put in':>24} | {'peak found':>10} {'density':>12} | {'amplitude found':>15}")
    for frequency, amplitude in TONES:
        near = found[np.abs(f[found] - frequency) < 5 * df]
        if len(near) == 0:
            print(f"{frequency:11.1f} Hz, {amplitude:7.3g} V | not found")
            continue
        k = near[0]
        print(f"{frequency:11.1f} Hz, {amplitude:7.3g} V | {f[k]:7.1f} Hz {db(p[k]):8.1f} dB "
              f"| {tone_amplitude(p, k, df, gain, floor):12.4g} V")
    expected = NOISE_DENSITY * gain
    print()
    print(f"noise floor: measured {db(floor):.2f} dB (V^2/Hz), expected {db(expected):.2f} dB "
          f"(density x {gain:.3f}, the mean square of the mean-1 {window} window)")
    return found


def read_wav(path):
    rate, data = scipy.io.wavfile.read(path)
    if np.issubdtype(data.dtype, np.integer):
        data = data / float(np.iinfo(data.dtype).max)
    data = np.asarray(data, dtype=np.float64)
    if data.ndim == 1:
        data = data[:, None]
    return float(rate), np.ascontiguousarray(data.T)


def report_recording(path, nft, threads, window):
    rate, channels = read_wav(path)
    nft = min(nft, channels.shape[1])
    e = Brelix(nft, rate=rate, window=window, threads=threads)
    start = time.perf_counter()
    if len(channels) >= 2:
        sxx, syy, sxy = e.cross(channels[0], channels[1])
        coherence = np.abs(sxy) ** 2 / np.maximum(sxx * syy, 1e-300)
    else:
        sxx, coherence = e.psd(channels[0]), None
    elapsed = time.perf_counter() - start
    f = e.f
    print(f"{path}: {channels.shape[1]:,} samples at {rate:g} Hz, {len(channels)} channel(s); "
          f"Nft {e.Nft}, {e.Navg} segments, {elapsed * 1e3:.1f} ms")
    found = strongest_peaks(f, sxx, 8)
    print(f"{'peak':>12} {'density':>12}" + ("  coherence" if coherence is not None else ""))
    for k in found:
        extra = f"  {coherence[k]:9.3f}" if coherence is not None else ""
        print(f"{f[k]:9.1f} Hz {db(sxx[k]):9.1f} dB{extra}")
    return e, sxx, found, coherence


def plot(path, f, p, found, coherence=None, title=""):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plot written (make demo installs it)")
        return
    rows = 2 if coherence is not None else 1
    fig, axes = plt.subplots(rows, 1, figsize=(10, 4 * rows), sharex=True, squeeze=False)
    ax = axes[0, 0]
    ax.plot(f, db(p), lw=0.7)
    ax.plot(f[found], db(p[found]), "v", color="C3", label="peaks")
    for k in found:
        ax.annotate(f"{f[k]:.0f} Hz", (f[k], db(p[k])), textcoords="offset points", xytext=(4, 6), fontsize=8)
    ax.set_ylabel("density (dB/Hz)")
    ax.set_title(title)
    ax.grid(alpha=0.3)
    ax.legend(loc="upper right")
    if coherence is not None:
        axes[1, 0].plot(f, coherence, lw=0.7, color="C2")
        axes[1, 0].set_ylabel("coherence")
        axes[1, 0].set_ylim(0, 1.05)
        axes[1, 0].grid(alpha=0.3)
    axes[-1, 0].set_xlabel("frequency (Hz)")
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    print(f"plot written to {path}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("recording", nargs="?", help="a WAV file to analyse instead of the test signal")
    parser.add_argument("--samples", type=int, default=5_000_000, help="length of the test signal")
    parser.add_argument("--nft", type=int, default=16384, help="FFT length (samples per segment)")
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--window", default="hann")
    parser.add_argument("--plot", default="psd.png", help="where to write the plot ('' for none)")
    args = parser.parse_args(argv)

    if args.recording:
        e, p, found, coherence = report_recording(args.recording, args.nft, args.threads, args.window)
        title = os.path.basename(args.recording)
    else:
        x = test_signal(args.samples)
        e = Brelix(args.nft, rate=RATE, window=args.window, threads=args.threads)
        start = time.perf_counter()
        p = e.psd(x)
        elapsed = time.perf_counter() - start
        found = report_synthetic(e, x, p, elapsed, args.window)
        coherence = None
        title = f"{len(x):,} samples, Nft {e.Nft}, {e.Navg} segments"
    if args.plot:
        plot(args.plot, e.f, p, found, coherence, title)
    return 0


if __name__ == "__main__":
    sys.exit(main())
