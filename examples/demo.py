"""Demonstration: the power spectral density of a long signal with vantel.welch
and with the vantel command.

Without a recording it builds a test signal whose spectrum is known (tones of
known amplitude in white noise of a known density, five million samples),
estimates its density with ``vantel.welch`` on all cores, and compares what it
finds with what was put in: each tone's frequency and amplitude, and the noise
floor in V^2/Hz. Then the ``vantel`` command analyses the same samples from a
file: its report gives the same levels, and it draws psd.png.

Given a recording (any file the command reads: WAV, FLAC, OGG, ..., or a .npy
with --rate), it runs the command on it instead: ``vantel psd``, and for a
sound file of two channels or more ``vantel coherence`` of the first two, with
their plots, NAME-psd.png and NAME-coherence.png for a recording NAME.xyz (not
psd.png, the demonstration's own). Options after the recording go to the
command.

    python examples/demo.py [--samples N] [--nperseg N] [--plot FILE] [RECORDING [COMMAND OPTIONS...]]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.signal

import vantel

RATE = 100_000.0          # samples per second of the test signal
NOISE_DENSITY = 1e-8      # one-sided white-noise density, V^2/Hz
TONES = [                 # (frequency in Hz, amplitude in V)
    (1_000.0, 1.0),
    (12_345.6, 0.1),
    (31_000.0, 0.01),
    (40_404.0, 0.003),
]
LOBE = 6  # bins either side of a tone's peak that hold its power (Hann: 2, and the leakage beyond)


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


def strongest_peaks(p, count):
    peaks, _ = scipy.signal.find_peaks(db(p), prominence=10)
    return peaks[np.argsort(p[peaks])[::-1][:count]]


def noise_floor(p, peaks):
    """The mean density away from the tones (and from 0 Hz, which the
    detrend empties, and the Nyquist bin): an unbiased estimate of the
    noise's density."""
    away = np.ones(len(p), bool)
    for k in peaks:
        away[max(k - 50, 0): k + 51] = False
    away[:LOBE] = away[-1] = False
    return float(np.mean(p[away]))


def tone_amplitude(p, k, df, floor):
    """A density integrates to power: the bins of a tone's lobe above the
    noise floor, times their width, hold its mean square A^2 / 2."""
    lobe = p[max(k - LOBE, 0): k + LOBE + 1]
    return float(np.sqrt(2 * np.sum(lobe - floor) * df))


def report_signal(x, nperseg):
    start = time.perf_counter()
    f, p = vantel.welch(x, fs=RATE, nperseg=nperseg)
    elapsed = time.perf_counter() - start
    df = f[1] - f[0]
    print(f"signal: {len(x):,} samples at {RATE:,.0f} Hz, white noise of {NOISE_DENSITY:.1e} V^2/Hz and "
          f"{len(TONES)} tones")
    print(f"vantel.welch(x, fs={RATE:g}, nperseg={nperseg}): hann window, half overlap, bins {df:.2f} Hz apart, "
          f"{elapsed * 1e3:.1f} ms")
    print()
    found = strongest_peaks(p, len(TONES))
    floor = noise_floor(p, found)
    print(f"{'tone put in':>24} | {'peak found':>10} {'density':>18} | {'amplitude found':>15}")
    for frequency, amplitude in TONES:
        near = found[np.abs(f[found] - frequency) < 5 * df]
        if len(near) == 0:
            print(f"{frequency:11.1f} Hz, {amplitude:7.3g} V | not found")
            continue
        k = near[0]
        print(f"{frequency:11.1f} Hz, {amplitude:7.3g} V | {f[k]:7.1f} Hz {db(p[k]):6.1f} dB re V^2/Hz "
              f"| {tone_amplitude(p, k, df, floor):13.4g} V")
    print()
    print(f"noise floor: measured {db(floor):.2f} dB re 1 V^2/Hz ({floor:.3e} V^2/Hz), "
          f"expected {db(NOISE_DENSITY):.2f} dB ({NOISE_DENSITY:.3e} V^2/Hz)")


def have_matplotlib():
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print("matplotlib is not installed: no plot written (make demo installs it)")
        return False
    return True


def vantel_command(*arguments, cwd=None):
    """Runs the vantel command of this interpreter, showing what is run."""
    print(f"\n$ vantel {' '.join(arguments)}", flush=True)
    return subprocess.run([sys.executable, "-m", "vantel", *arguments], cwd=cwd).returncode


def analyse_recording(path, plot, options):
    """The command on a recording: its spectra, and the coherence of its
    first two channels when it has two or more."""
    import soundfile

    plots = plot and have_matplotlib()
    status = vantel_command("psd", path, *options, *(["--plot", plot] if plots else []))
    if status:
        return status
    try:
        channels = soundfile.info(path).channels
    except (RuntimeError, TypeError, ValueError, soundfile.SoundFileError):
        return 0  # a .npy or raw file: which axis holds channels is the options' to say
    if channels < 2:
        return 0
    # concert-psd.png beside concert-coherence.png, not concert-psd-coherence.png
    stem = plot[:-len("-psd.png")] if plot.endswith("-psd.png") else os.path.splitext(plot)[0]
    coherence_plot = f"{stem}-coherence{os.path.splitext(plot)[1]}"
    return vantel_command("coherence", path, "--select", "0,1", *options,
                          *(["--plot", coherence_plot] if plots else []))


DEMO_PLOT = "psd.png"


def recording_plot(recording, plot=DEMO_PLOT):
    """Where a recording's spectrum is drawn: beside the demonstration's own
    picture, named after the recording (concert.flac: concert-psd.png), so
    that analysing a file leaves the demonstration's psd.png as it was."""
    stem = os.path.splitext(os.path.basename(recording))[0]
    return os.path.join(os.path.dirname(plot), f"{stem}-psd.png")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("recording", nargs="?", help="a recording to analyse with the command instead")
    parser.add_argument("--samples", type=int, default=5_000_000, help="length of the test signal")
    parser.add_argument("--nperseg", type=int, default=16384, help="samples per segment for the test signal")
    parser.add_argument("--plot", help=f"where to draw the spectrum ('' for no plot; {DEMO_PLOT}, or for a "
                                       "recording NAME-psd.png beside it)")
    args, options = parser.parse_known_args(argv)

    if args.recording:
        plot = recording_plot(args.recording) if args.plot is None else args.plot
        return analyse_recording(args.recording, plot, options)
    args.plot = DEMO_PLOT if args.plot is None else args.plot
    x = test_signal(args.samples)
    report_signal(x, args.nperseg)
    with tempfile.TemporaryDirectory() as directory:
        np.save(os.path.join(directory, "signal.npy"), x)
        plots = args.plot and have_matplotlib()
        return vantel_command("psd", "signal.npy", "--rate", f"{RATE:g}", "--nperseg", str(args.nperseg), "--peaks",
                              str(len(TONES)), *(["--plot", os.path.abspath(args.plot)] if plots else []),
                              cwd=directory)


if __name__ == "__main__":
    sys.exit(main())
