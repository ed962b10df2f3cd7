"""vantel's short-time spectra (spectrogram, stft, istft, ShortTimeFFT and the
streaming Spectrogram) against scipy.signal, row by row.

Each row times vantel and its reference in one process, interleaved (one call
of each per repeat, after two warm-up rounds), and reports the medians, the
measured ratio and the target. Results are checked against the reference
before anything is timed. Peak memory is measured in a fresh process.

    python benchmarks/bench_short_time.py [--quick] [--repeats 5]

--quick shrinks every size a hundredfold: a smoke run, not a measurement.
"""

import os
import subprocess
import sys
import tempfile

import numpy as np
import scipy.signal

import vantel
from bench_table import Table, check, median_times, run_options

BLOCK = 65_536
HERE = os.path.dirname(os.path.abspath(__file__))


def floor_seconds(x, nperseg, step, repeats):
    """(median seconds, spectrogram) of floor_short_time.cpp: FFTW's
    transforms and one write of the output, in a bare C++ loop."""
    with tempfile.TemporaryDirectory() as directory:
        exe = os.path.join(directory, "floor_short_time")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "fftw3"], capture_output=True, text=True,
                               check=True).stdout.split()
        subprocess.run(["g++", "-O3", "-o", exe, os.path.join(HERE, "floor_short_time.cpp"), *flags], check=True)
        signal_path, out_path = os.path.join(directory, "signal.f64"), os.path.join(directory, "out.f64")
        x.tofile(signal_path)
        seconds = float(subprocess.run([exe, signal_path, str(nperseg), str(step), str(repeats + 2), out_path],
                                       capture_output=True, text=True, check=True).stdout)
        return seconds, np.fromfile(out_path).reshape(nperseg // 2 + 1, -1)


def peak_memory_mib(n):
    """Peak resident memory one default spectrogram adds beyond its input
    and its result, in a fresh process, after a warm-up call."""
    code = f"""
import numpy as np, vantel
def peak():  # VmHWM, the peak resident size, in MiB
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM")) / 1024
x = np.random.default_rng(0).standard_normal({n})
vantel.spectrogram(x[:1 << 16], nperseg=1024, noverlap=512, threads=1)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak starts again from the present resident size
before = peak()
f, t, s = vantel.spectrogram(x, nperseg=1024, noverlap=512, threads=1)
print(peak() - before - s.nbytes / 2**20)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout)


def main():
    quick, repeats = run_options(__doc__, "a hundred times smaller")
    scale = 100 if quick else 1
    n = 10_000_000 // scale
    x = np.random.default_rng(0).standard_normal(n)
    print(f"\nShort-time spectra, float64 N={n:.0e}, threads=1 unless said; {len(os.sched_getaffinity(0))} cores; "
          f"medians of {repeats} interleaved repeats; load average {os.getloadavg()[0]:.2f} at start")
    Table.header()
    t = Table()

    def row(case, ours, ref, ref_name, target):
        check(ours(), ref(), 1e-10)
        t_ours, t_ref = median_times([ours, ref], repeats)
        t.add(case, t_ours, t_ref, ref_name, f"{t_ref / t_ours:.1f}x", f">= {target}x", t_ref / t_ours >= target)

    row("spectrogram, default arguments", lambda: vantel.spectrogram(x, threads=1)[2],
        lambda: scipy.signal.spectrogram(x)[2], "scipy.signal.spectrogram", 8)
    hann = dict(window="hann", nperseg=1024, noverlap=512)
    row("spectrogram, Hann 1024, overlap 512", lambda: vantel.spectrogram(x, **hann, threads=1)[2],
        lambda: scipy.signal.spectrogram(x, **hann)[2], "scipy.signal.spectrogram", 8)
    win = scipy.signal.get_window("hann", 1024)
    ours_class = vantel.ShortTimeFFT(win, 512, 1.0, scale_to="psd", fft_mode="onesided2X", threads=1)
    theirs_class = scipy.signal.ShortTimeFFT(win, 512, 1.0, scale_to="psd", fft_mode="onesided2X")
    row("ShortTimeFFT.spectrogram, Hann 1024, hop 512", lambda: ours_class.spectrogram(x),
        lambda: theirs_class.spectrogram(x), "scipy.signal.ShortTimeFFT", 15)
    # SciPy's default phase_shift=0: a per-frequency rotation as the rows are written.
    ours_default = vantel.ShortTimeFFT(win, 512, 1.0, threads=1)
    theirs_default = scipy.signal.ShortTimeFFT(win, 512, 1.0)
    row("ShortTimeFFT.stft, Hann 1024, hop 512, default arguments", lambda: ours_default.stft(x),
        lambda: theirs_default.stft(x), "scipy.signal.ShortTimeFFT", 4)
    row("stft, nperseg 1024", lambda: vantel.stft(x, nperseg=1024, threads=1)[2],
        lambda: scipy.signal.stft(x, nperseg=1024)[2], "scipy.signal.stft", 6)
    z = scipy.signal.stft(x, nperseg=1024)[2]
    row("istft, nperseg 1024", lambda: vantel.istft(z, nperseg=1024, threads=1)[1],
        lambda: scipy.signal.istft(z, nperseg=1024)[1], "scipy.signal.istft", 4)

    bare = dict(hann, detrend=False)
    floor, floor_result = floor_seconds(x, 1024, 512, repeats)
    check(vantel.spectrogram(x, **bare, threads=1)[2], floor_result, 1e-10)
    (ours,) = median_times([lambda: vantel.spectrogram(x, **bare, threads=1)], repeats)
    t.add("spectrogram Hann 1024, no detrend, over the floor (FFTW + one write)", ours, floor,
          "floor_short_time.cpp", f"{ours / floor:.2f}x", "<= 1.5x", ours / floor <= 1.5)

    one = lambda: vantel.spectrogram(x, **hann, threads=1)[2]  # noqa: E731
    two = lambda: vantel.spectrogram(x, **hann, threads=2)[2]  # noqa: E731
    check(two(), one(), 1e-12)
    t_one, t_two = median_times([one, two], repeats)
    t.add("spectrogram Hann 1024, threads=2 vs 1", t_two, t_one, "vantel threads=1", f"{t_one / t_two:.2f}x",
          ">= 1.6x", t_one / t_two >= 1.6)

    def streamed():
        s = vantel.Spectrogram(**hann, threads=1)
        return [s.update(x[i:i + BLOCK])[1] for i in range(0, n, BLOCK)]

    check(np.concatenate(streamed(), axis=-1), one(), 1e-12)
    t_one, t_stream = median_times([one, streamed], repeats)
    t.add(f"Spectrogram.update in blocks of {BLOCK} vs one call", t_stream, t_one, "vantel.spectrogram",
          f"{t_one / t_stream:.2f}x", ">= 0.8x", t_one / t_stream >= 0.8)

    extra = peak_memory_mib(n)
    t.add("memory beyond input and output (spectrogram Hann 1024)", None, None, "", f"{extra:.1f} MiB", "<= 8 MiB",
          extra <= 8)
    t.summary()


if __name__ == "__main__":
    main()
