"""vantel.multitaper against MNE-Python's psd_array_multitaper, row by row.

Each row times vantel and its reference in one process, interleaved (one
call of each per repeat, after two untimed rounds), and reports the medians,
the measured ratio and the target. Results are checked against the reference
before anything is timed. LAPACK (SciPy's dpss under MNE, and our tapers)
runs on one BLAS thread: with OpenBLAS's default threads on a busy machine
SciPy's dpss took ten to fifty times longer, which would flatter us.

    python benchmarks/bench_multitaper.py [--quick] [--repeats 5]

--quick shrinks every size about a tenfold: a smoke run, not a measurement.
"""

import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"  # before NumPy loads OpenBLAS


import numpy as np  # noqa: E402

import vantel  # noqa: E402
from bench_table import check, median_times, quiet_mne, run_options, start_table  # noqa: E402
from vantel import _tapers  # noqa: E402


def main():
    quick, repeats = run_options(__doc__, "about ten times smaller")
    mne = quiet_mne(DeprecationWarning)
    from mne.time_frequency import psd_array_multitaper

    rng = np.random.default_rng(0)

    t = start_table(f"MNE-Python {mne.__version__}, NumPy {np.__version__}", repeats, ["OPENBLAS_NUM_THREADS=1"])

    # 8 channels x 15,000 samples at 250 Hz, bandwidth 2 Hz: NW 60, 120 tapers.
    fs = 250.0
    channels, n = (8, 1500) if quick else (8, 15_000)
    x = rng.standard_normal((channels, n))
    bandwidth = 2.0 if not quick else 20.0
    NW = bandwidth * n / (2 * fs)  # MNE's half bandwidth, to the last bit

    def ours(**kw):
        return vantel.multitaper(x, fs, NW=NW, **kw)[1]

    def theirs(**kw):
        return psd_array_multitaper(x, fs, bandwidth=bandwidth, normalization="full", **kw)[0]

    check(ours(), theirs(), 1e-10)
    check(ours(adaptive=True), theirs(adaptive=True), 1e-6)
    K = len(_tapers.tapers(n, NW, int(2 * NW), True)[1])

    def first_call():
        _tapers.CACHE.clear()
        return ours()

    case = f"{channels} x {n} at 250 Hz, bandwidth {bandwidth:g} Hz (NW {NW:g}, {K} tapers)"
    a, b = median_times([first_call, theirs], repeats)
    t.add(f"{case}, first call (tapers computed)", a, b, "MNE", f"{b / a:.1f}x", ">= 5x", b / a >= 5)
    a, b = median_times([ours, theirs], repeats)
    t.add(f"{case}, repeated call (tapers cached)", a, b, "MNE", f"{b / a:.1f}x", ">= 20x", b / a >= 20)
    a, b = median_times([lambda: ours(adaptive=True), lambda: theirs(adaptive=True)], repeats)
    t.add(f"{case}, adaptive, repeated call", a, b, "MNE adaptive", f"{b / a:.1f}x", ">= 10x", b / a >= 10)

    # 64 channels x 60,000 samples, NW 4, two threads each.
    channels, n = (64, 6000) if quick else (64, 60_000)
    y = rng.standard_normal((channels, n))
    bandwidth = 2 * 4.0 * fs / n
    NW = bandwidth * n / (2 * fs)

    def ours_many():
        return vantel.multitaper(y, fs, NW=NW, threads=2)[1]

    def theirs_many():
        return psd_array_multitaper(y, fs, bandwidth=bandwidth, normalization="full", n_jobs=2)[0]

    check(ours_many(), theirs_many(), 1e-10)
    a, b = median_times([ours_many, theirs_many], repeats)
    t.add(f"{channels} x {n}, NW {NW:g}, threads=2 vs n_jobs=2", a, b, "MNE", f"{b / a:.1f}x", ">= 6x", b / a >= 6)

    # The segmented form on a long recording against Welch on the same segments.
    N = 10_000_000 // (100 if quick else 1)
    z = rng.standard_normal(N)
    nperseg, NW = 1024, 3.0
    K = len(_tapers.tapers(nperseg, NW, int(2 * NW), True)[1])
    epochs = z[:64 * nperseg].reshape(64, nperseg)
    want = psd_array_multitaper(epochs, fs, bandwidth=2 * NW * fs / nperseg, normalization="full")[0].mean(axis=0)
    check(vantel.multitaper(z[:64 * nperseg], fs, NW=NW, nperseg=nperseg)[1], want, 1e-10)
    a, b = median_times([lambda: vantel.multitaper(z, fs, NW=NW, nperseg=nperseg),
                         lambda: vantel.welch(z, fs, nperseg=nperseg, noverlap=0)], repeats)
    t.add(f"segmented multitaper, N={N:.0e}, nperseg {nperseg}, NW {NW:g} ({K} tapers)", a, b,
          "vantel.welch, same segments", f"{a / b:.1f}x welch's time", f"<= {K * 1.2:.1f}x", a / b <= K * 1.2)

    print(f"# load average {os.getloadavg()[0]:.2f} at the end")
    missed = [r[0] for r in t.rows if not r[6]]
    print(f"# {len(t.rows) - len(missed)} of {len(t.rows)} targets met" + (f"; missed: {missed}" if missed else ""))


if __name__ == "__main__":
    main()
