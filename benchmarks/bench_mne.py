"""vantel.mne against MNE-Python itself, row by row: psd_array_welch,
psd_array_multitaper (repeated calls, MNE's reported long-recording case as
a first call, adaptive weights), tfr_array_multitaper and the
cross-spectral densities.

Each row times vantel and MNE in one process, interleaved (one call of each
per repeat, after two untimed rounds), and reports the medians, the
measured ratio and the target; results are checked against MNE's first.
MNE runs on one BLAS thread, vantel on one thread (n_jobs=1). Each row is
followed by its floor: FFTW executing the row's transforms alone (the same
count, length and kind, from one hot buffer; floor_transforms.cpp), and what
MNE's time over that floor would have to be for the target to be met.

    python benchmarks/bench_mne.py [--quick] [--repeats 5] [--skip-reported] [--reported-channels 376]

--quick shrinks every size: a smoke run, not a measurement. The reported
case (376 x 166,200 samples, 277 tapers: DPSS tapers of 166,200 samples, then
104,152 transforms of that length whose factor 277 makes them slow) is
timed once for each side, and takes tens of minutes; --reported-channels
times it on fewer channels (the tapers are made once per call whatever the
count, the transforms are per channel).
"""

import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"  # before NumPy loads OpenBLAS

import argparse  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import vantel  # noqa: E402
import vantel.mne  # noqa: E402
from bench_table import check, median_times, quiet_mne, start_table  # noqa: E402
from bench_welch import TransformFloor  # noqa: E402


def fast_length(n):
    from vantel._filter_bank import fast_length as fl

    return fl(n)


class Rows:
    def __init__(self, table, floor, repeats):
        self.t, self.floor, self.repeats = table, floor, repeats

    def compare(self, case, ours, theirs, target, rel=1e-10, project=lambda r: r, once=False):
        if not once:  # a row timed once is checked by its caller, on a part
            check(project(ours()), project(theirs()), rel)
        if once:
            a, b = self.once(ours), self.once(theirs)
        else:
            a, b = median_times([ours, theirs], self.repeats)
        self.t.add(case, a, b, "MNE", f"{b / a:.1f}x", f">= {target}x", b / a >= target)
        return a, b

    @staticmethod
    def once(call):
        t0 = time.perf_counter()
        call()
        return time.perf_counter() - t0

    def floor_row(self, case, transforms, ours, theirs, target, once=False):
        """transforms: [(nfft, count, complex)], the row's FFTW work. Printed
        under its row, not counted among the targets."""
        calls = [self.floor.call(nfft, count, False, complex_samples) for nfft, count, complex_samples in transforms]
        times = [float(c()) if once else float(np.median([c() for _ in range(max(1, self.repeats))])) for c in calls]
        floor = sum(times)
        allowed = theirs / target
        verdict = "the target is above what the floor allows" if allowed < floor else "the floor allows the target"
        print(f"| {case}: floor, FFTW's transforms alone | {floor * 1e3:.1f} ms | vantel {ours / floor:.2f}x the "
              f"floor | MNE / floor {theirs / floor:.1f}x | target needs <= {allowed * 1e3:.1f} ms | {verdict} |",
              flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="smaller sizes (a smoke run)")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--skip-reported", action="store_true", help="leave out MNE's reported case (minutes)")
    parser.add_argument("--reported-channels", type=int, default=376, help="channels of the reported case")
    parser.add_argument("--only-reported", action="store_true", help="time the reported case alone")
    args = parser.parse_args()
    mne = quiet_mne()
    import mne.time_frequency as mtf

    quick = args.quick
    repeats = 1 if quick else args.repeats
    rng = np.random.default_rng(0)
    t = start_table(f"MNE-Python {mne.__version__}", repeats, ["OPENBLAS_NUM_THREADS=1", "n_jobs=1"])
    with tempfile.TemporaryDirectory() as directory:
        floor = TransformFloor(directory)
        r = Rows(t, floor, repeats)
        try:
            if args.only_reported:
                reported(r, rng, quick, args.reported_channels, mtf)
            else:
                rows(r, rng, quick, None if args.skip_reported else args.reported_channels, mtf)
        finally:
            floor.close()
    t.summary()


def rows(r, rng, quick, reported_channels, mtf):
    V = vantel.mne
    # psd_array_welch: 64 channels x 600,000 samples at 1 kHz, n_fft 2048.
    channels, n = (8, 60_000) if quick else (64, 600_000)
    x = rng.standard_normal((channels, n))
    case = f"psd_array_welch {channels} x {n} at 1 kHz, n_fft 2048"
    a, b = r.compare(case, lambda: V.psd_array_welch(x, 1000.0, n_fft=2048)[0],
                     lambda: mtf.psd_array_welch(x, 1000.0, n_fft=2048)[0], 10)
    r.floor_row(case, [(2048, channels * (n // 2048), False)], a, b, 10)
    del x

    # psd_array_multitaper: 16 x 60,000 at 600 Hz, bandwidth 1 Hz (NW 50), a repeated call.
    channels, n = (4, 6_000) if quick else (16, 60_000)
    bandwidth = 10.0 if quick else 1.0
    x = rng.standard_normal((channels, n))
    case = f"psd_array_multitaper {channels} x {n} at 600 Hz, bandwidth {bandwidth:g} Hz, repeated call"
    K = len(vantel._tapers.tapers(n, bandwidth * n / 1200, int(bandwidth * n / 600), True)[1])
    a, b = r.compare(case + f" ({K} tapers)", lambda: V.psd_array_multitaper(x, 600.0, bandwidth=bandwidth)[0],
                     lambda: mtf.psd_array_multitaper(x, 600.0, bandwidth=bandwidth)[0], 10)
    r.floor_row(case, [(n, channels * K, False)], a, b, 10)

    if reported_channels is not None:
        reported(r, rng, quick, reported_channels, mtf)

    # Adaptive weights: 40 epochs x 16 channels x 3,000 samples at 600 Hz, bandwidth 2 Hz (NW 5).
    epochs = 8 if quick else 40
    x = rng.standard_normal((epochs, 16, 3000))
    case = f"psd_array_multitaper adaptive, {epochs} x 16 x 3000 at 600 Hz, bandwidth 2 Hz"
    a, b = r.compare(case, lambda: V.psd_array_multitaper(x, 600.0, bandwidth=2.0, adaptive=True)[0],
                     lambda: mtf.psd_array_multitaper(x, 600.0, bandwidth=2.0, adaptive=True)[0], 8)
    r.floor_row(case, [(3000, epochs * 16 * 9, False)], a, b, 8)

    # tfr_array_multitaper power: 12 x 29 x 1921 at 500 Hz, 40 log-spaced frequencies 4-100 Hz.
    epochs = 2 if quick else 12
    x = rng.standard_normal((epochs, 29, 1921))
    freqs = np.logspace(np.log10(4), np.log10(100), 40)
    case = f"tfr_array_multitaper power, {epochs} x 29 x 1921 at 500 Hz, 40 frequencies 4-100 Hz, n_cycles freqs/2"
    a, b = r.compare(case, lambda: V.tfr_array_multitaper(x, 500.0, freqs, n_cycles=freqs / 2, output="power"),
                     lambda: mtf.tfr_array_multitaper(x, 500.0, freqs, n_cycles=freqs / 2, output="power"), 6)
    wavelets, _ = vantel._mne_tfr_multitaper.make_dpss(500.0, freqs, freqs / 2, 4.0, True)
    nfft = fast_length(1921 + max(len(w) for w in sum(wavelets, [])))
    signals = epochs * 29
    r.floor_row(case, [(nfft, signals * 3, False), (nfft, signals * 3 * 40, True)], a, b, 6)

    # csd_array_morlet: 20 epochs x 32 channels x 2,000 samples at 1 kHz, 4 frequencies.
    epochs = 4 if quick else 20
    x = rng.standard_normal((epochs, 32, 2000))
    freqs = [8.0, 13.0, 30.0, 70.0]
    case = f"csd_array_morlet {epochs} x 32 x 2000 at 1 kHz, 4 frequencies"
    a, b = r.compare(case, lambda: V.csd_array_morlet(x, 1000.0, freqs), lambda: mtf.csd_array_morlet(x, 1000.0, freqs),
                     8, project=lambda c: c._data)
    nfft = fast_length(2000 + len(vantel._morlet.morlet(1000.0, [8.0])[0]))
    r.floor_row(case, [(nfft, epochs * 32, False), (nfft, epochs * 32 * 4, True)], a, b, 8)

    # csd_array_fourier: 20 epochs x 64 channels x 2,000 samples at 1 kHz, 1-100 Hz.
    epochs = 4 if quick else 20
    x = rng.standard_normal((epochs, 64, 2000))
    case = f"csd_array_fourier {epochs} x 64 x 2000 at 1 kHz, 1-100 Hz"
    a, b = r.compare(case, lambda: V.csd_array_fourier(x, 1000.0, fmin=1.0, fmax=100.0),
                     lambda: mtf.csd_array_fourier(x, 1000.0, fmin=1.0, fmax=100.0), 8, project=lambda c: c._data)
    r.floor_row(case, [(2000, epochs * 64, False)], a, b, 8)


def reported(r, rng, quick, channels, mtf):
    """MNE's reported case: 376 x 166,200 at 600 Hz, bandwidth 1 Hz, a first
    call (the tapers made again), timed once."""
    V = vantel.mne
    channels, n = (8, 16_620) if quick else (channels, 166_200)
    bandwidth = 10.0 if quick else 1.0
    x = rng.standard_normal((channels, n))
    case = f"psd_array_multitaper {channels} x {n} at 600 Hz, bandwidth {bandwidth:g} Hz, first call, once"

    def ours():
        vantel.clear_caches()  # the tapers too: a first call
        return V.psd_array_multitaper(x, 600.0, bandwidth=bandwidth)[0]

    check(V.psd_array_multitaper(x[:2], 600.0, bandwidth=bandwidth)[0],
          mtf.psd_array_multitaper(x[:2], 600.0, bandwidth=bandwidth)[0], 1e-10)
    K = len(vantel._tapers.tapers(n, bandwidth * n / 1200, int(bandwidth * n / 600), True)[1])
    a, b = r.compare(case, ours, lambda: mtf.psd_array_multitaper(x, 600.0, bandwidth=bandwidth)[0], 20,
                     once=True)
    r.floor_row(case, [(n, channels * K, False)], a, b, 20, once=True)


if __name__ == "__main__":
    main()
