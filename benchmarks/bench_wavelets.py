"""Wavelet transforms against their peers, row by row: vantel.mne.tfr_array_morlet
against MNE-Python's, vantel.cwt against scipy.signal.fftconvolve once per
width (what users wrote after SciPy removed cwt) and against fCWT when the
fcwt package is installed.

Each row times vantel and its reference in one process, interleaved (one
call of each per repeat, after two untimed rounds), and reports the medians,
the measured ratio and the target; results are checked against the
reference first. MNE runs on one BLAS thread.

    python benchmarks/bench_wavelets.py [--quick] [--repeats 5]

--quick shrinks every size: a smoke run, not a measurement.
"""

import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"  # before NumPy loads OpenBLAS

import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import scipy.signal  # noqa: E402

import vantel  # noqa: E402
import vantel.mne  # noqa: E402
from vantel import _filter_bank, _morlet  # noqa: E402
from bench_table import check, median_times, quiet_mne, run_options, start_table  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def wavelet_spectra(wavelets, nfft):
    """(wavelets, nfft) whole spectra of the taps placed as the engine places
    them (tap k at (k - shift) mod nfft, 'same' mode), divided by nfft."""
    spectra = np.zeros((len(wavelets), nfft), np.complex128)
    for f, w in enumerate(wavelets):
        placed = np.zeros(nfft, np.complex128)
        placed[(np.arange(len(w)) - _filter_bank.same_shift(len(w))) % nfft] = w
        spectra[f] = np.fft.fft(placed) / nfft
    return spectra


def floor_interleaved(signals, spectra, nfft, ours, repeats):
    """(median seconds of floor_wavelets.cpp on one thread, median seconds
    of ours(), the floor's power (signals, wavelets, samples)): one floor
    run (a process timing its own loop) and one call of ours in turn, so
    that the machine's load falls on both alike."""
    with tempfile.TemporaryDirectory() as directory:
        exe = os.path.join(directory, "floor_wavelets")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "fftw3"], capture_output=True, text=True,
                               check=True).stdout.split()
        subprocess.run(["g++", "-O3", "-march=native", "-o", exe, os.path.join(HERE, "floor_wavelets.cpp"), *flags],
                       check=True)
        signal_path, spectra_path, out_path = (os.path.join(directory, name)
                                               for name in ("signals.f64", "spectra.c128", "out.f64"))
        np.ascontiguousarray(signals, np.float64).tofile(signal_path)
        np.ascontiguousarray(spectra).tofile(spectra_path)
        argv = [exe, signal_path, str(len(signals)), spectra_path, str(len(spectra)), str(nfft), "1", out_path]
        ours()
        floor_times, our_times = [], []
        for _ in range(repeats):
            floor_times.append(float(subprocess.run(argv, capture_output=True, text=True, check=True).stdout))
            start = time.perf_counter()
            ours()
            our_times.append(time.perf_counter() - start)
        power = np.fromfile(out_path).reshape(len(signals), len(spectra), signals.shape[-1])
        return float(np.median(floor_times)), float(np.median(our_times)), power


def main():
    quick, repeats = run_options(__doc__, "smaller")
    mne = quiet_mne(DeprecationWarning)
    from mne.time_frequency import tfr_array_morlet

    rng = np.random.default_rng(0)
    t = start_table(f"MNE-Python {mne.__version__}, SciPy {scipy.__version__}", repeats, ["OPENBLAS_NUM_THREADS=1"])

    # MNE's Morlet transform: epochs x 29 channels x 1921 samples at 500 Hz,
    # 40 log-spaced frequencies 4-100 Hz, n_cycles = freqs / 2.
    epochs = 4 if quick else 48
    x = rng.standard_normal((epochs, 29, 1921))
    freqs = np.logspace(np.log10(4), np.log10(100), 40)
    case = f"tfr_array_morlet {epochs} x 29 x 1921 at 500 Hz, 40 frequencies 4-100 Hz"
    for output, target in (("power", 6), ("avg_power", 20)):
        def ours(output=output, n_jobs=1):
            return vantel.mne.tfr_array_morlet(x, 500.0, freqs, n_cycles=freqs / 2, output=output, n_jobs=n_jobs)

        def theirs(output=output):
            return tfr_array_morlet(x, 500.0, freqs, n_cycles=freqs / 2, output=output, n_jobs=1)

        check(ours(), theirs(), 1e-10)
        a, b = median_times([ours, theirs], repeats)
        t.add(f"{case}, output='{output}'", a, b, "MNE n_jobs=1", f"{b / a:.1f}x", f">= {target}x", b / a >= target)
    a, b = median_times([lambda: ours("power", 2), lambda: ours("power", 1)], repeats)
    t.add(f"{case}, output='power', threads=2", a, b, "threads=1", f"{b / a:.2f}x", ">= 1.7x", b / a >= 1.7)

    # The same 'power' over the floor: FFTW's transforms, the products with
    # the wavelets' spectra and one write of the output, in bare C++.
    wavelets = _morlet.morlet(500.0, freqs, n_cycles=freqs / 2, zero_mean=True)
    nfft = _filter_bank.transform_length(1921, [len(w) for w in wavelets],
                                         [_filter_bank.same_shift(len(w)) for w in wavelets])
    floor, a, floor_power = floor_interleaved(x.reshape(-1, 1921), wavelet_spectra(wavelets, nfft), nfft,
                                              lambda: ours("power"), repeats)
    check(ours("power"), floor_power.reshape(epochs, 29, len(freqs), 1921), 1e-10)
    t.add(f"{case}, output='power', over the floor (FFTW + products + one write)", a, floor, "floor_wavelets.cpp",
          f"{a / floor:.2f}x", "<= 1.5x", a / floor <= 1.5)

    # cwt with morlet2: 100,000 samples x 200 widths from 2 to 400.
    n = 10_000 if quick else 100_000
    z = rng.standard_normal(n)
    widths = np.linspace(2, 400, 20 if quick else 200)

    def per_width():
        out = np.empty((len(widths), n), np.complex128)
        for i, w in enumerate(widths):
            h = np.conj(vantel.morlet2(min(10 * w, n), w)[::-1])
            out[i] = scipy.signal.fftconvolve(z, h, mode="same")
        return out

    def cwt():
        return vantel.cwt(z, vantel.morlet2, widths)

    check(cwt(), per_width(), 1e-10)
    a, b = median_times([cwt, per_width], repeats)
    t.add(f"cwt morlet2, {n} samples x {len(widths)} widths 2-400", a, b, "fftconvolve per width",
          f"{b / a:.1f}x", ">= 5x", b / a >= 5)

    try:
        import fcwt
    except ImportError:
        print("# fcwt is not installed: the fCWT row is left out")
    else:
        f32 = z.astype(np.float32)
        fs, f0, f1, count = 1000.0, 1.0, 101.0, 100 if quick else 1000
        w = 6.0
        f_axis = np.linspace(f0, f1, count)
        scales = w * fs / (2 * np.pi * f_axis)

        def ours_single():
            return vantel.cwt(f32, vantel.morlet2, scales, dtype=np.complex64, w=w)

        a, b = median_times([ours_single, lambda: fcwt.cwt(f32, int(fs), f0, f1, count)], repeats)
        t.add(f"cwt {n} float32 samples x {count} frequencies, complex64", a, b, "fcwt.cwt", f"{b / a:.2f}x",
              ">= 1.0x", b / a >= 1.0)

    print(f"# load average {os.getloadavg()[0]:.2f} at the end")
    missed = [r[0] for r in t.rows if not r[6]]
    print(f"# {len(t.rows) - len(missed)} of {len(t.rows)} targets met" + (f"; missed: {missed}" if missed else ""))


if __name__ == "__main__":
    main()
