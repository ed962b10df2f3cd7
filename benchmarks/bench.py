"""Side-by-side benchmark of Brelix against the peers a user would reach for.

For every signal length N and FFT length Nft (Hann window, hop Nft/2), on the
same float64 signal, in one process, interleaved, the median of several repeats:

  brelix psd    Brelix(Nft, threads=t).psd(x) for t = 1, 2 and the core count
  brelix cross  Brelix(Nft).cross(x, y), on 1 thread and on all cores
  scipy welch   scipy.signal.welch with the same segments and window, detrend=False
  scipy csd     scipy.signal.csd likewise
  numpy welch   a strided NumPy Welch: sliding_window_view over the hop, one
                batched numpy.fft.rfft, windowed and averaged
  floor         benchmarks/floor.cpp: the engine's work in a bare C++ loop on
                one thread (timed by itself, in its own process)

Every variant's result is checked against Brelix psd on one thread (cross
against cross) before anything is timed. Then, in a fresh process per case, the
peak resident memory that one call adds beyond its input and results.

    python benchmarks/bench.py [--quick] [--sizes 1e5,1e6,1e7] [--nfts 256,1024,4096,65536]
"""

import argparse
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy
import scipy.signal
from numpy.lib.stride_tricks import sliding_window_view

from vantel.brelix import Brelix

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CORES = os.cpu_count() or 1


# --- the peers, each returning a spectrum on Brelix's scale -----------------


def mean_one_hann(nft):
    w = scipy.signal.get_window("hann", nft)
    return w / w.mean()


def from_scipy_density(p, w, nft):
    """SciPy divides by sum(w^2) and does not double the Nyquist bin; Brelix
    uses a mean-1 window and doubles every bin but 0."""
    p = p * np.mean(w**2) / np.mean(w) ** 2
    if nft % 2 == 0:
        p[-1] *= 2
    return p


def numpy_welch(x, nft, step, w):
    segments = sliding_window_view(x, nft)[::step]
    spectra = np.fft.rfft(segments * w, axis=1)
    p = (spectra.real**2 + spectra.imag**2).mean(axis=0) * (2.0 / nft)
    p[0] *= 0.5
    return p


def scipy_welch(x, nft, step, w):
    _, p = scipy.signal.welch(x, window=w, nperseg=nft, noverlap=nft - step, detrend=False)
    return from_scipy_density(p, w, nft)


def scipy_csd(x, y, nft, step, w):
    # SciPy's cross spectrum is conj(X)·Y; Brelix's is X·conj(Y).
    _, p = scipy.signal.csd(x, y, window=w, nperseg=nft, noverlap=nft - step, detrend=False)
    return np.conj(from_scipy_density(p, w, nft))


# --- the floor ---------------------------------------------------------------


def build_floor(directory):
    exe = os.path.join(directory, "floor")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "fftw3"], capture_output=True, text=True,
                           check=True).stdout.split()
    subprocess.run(["g++", "-O3", "-o", exe, os.path.join(HERE, "floor.cpp"), *flags], check=True)
    return exe


def run_floor(exe, x, nft, step, repeats, directory):
    signal_path = os.path.join(directory, "signal.f64")
    out_path = os.path.join(directory, "floor.f64")
    x.tofile(signal_path)
    seconds = float(subprocess.run([exe, signal_path, str(nft), str(step), str(repeats), out_path],
                                   capture_output=True, text=True, check=True).stdout)
    return seconds, np.fromfile(out_path)


# --- timing ------------------------------------------------------------------


def check(name, got, want, rel=1e-9):
    err = np.max(np.abs(np.asarray(got) - want)) / np.max(np.abs(want))
    if not err <= rel:
        raise SystemExit(f"{name} disagrees with Brelix psd on one thread: relative error {err:.3g}")


def time_case(n, nft, repeats, floor_exe, directory):
    rng = np.random.default_rng(n + nft)
    x = rng.standard_normal(n)
    y = 0.5 * x + rng.standard_normal(n)
    step = nft // 2
    w = mean_one_hann(nft)
    thread_counts = sorted({1, 2, CORES})
    estimators = {t: Brelix(nft, threads=t) for t in thread_counts}

    want = estimators[1].psd(x)
    want_cross = estimators[1].cross(x, y)
    variants = {f"psd t={t}": (lambda e=e: e.psd(x)) for t, e in estimators.items()}
    variants["cross t=1"] = lambda: estimators[1].cross(x, y)
    variants[f"cross t={CORES}"] = lambda: estimators[CORES].cross(x, y)
    variants["scipy welch"] = lambda: scipy_welch(x, nft, step, w)
    variants["scipy csd"] = lambda: scipy_csd(x, y, nft, step, w)
    variants["numpy welch"] = lambda: numpy_welch(x, nft, step, w)

    for name, run in variants.items():
        got = run()
        if name.startswith("cross"):
            for g, expected in zip(got, want_cross):
                check(name, g, expected)
        elif name == "scipy csd":
            check(name, got, want_cross[2])
        else:
            check(name, got, want)

    times = {name: [] for name in variants}
    for _ in range(repeats):
        for name, run in variants.items():
            start = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - start)
    medians = {name: float(np.median(t)) for name, t in times.items()}

    floor_seconds, floor_result = run_floor(floor_exe, x, nft, step, repeats, directory)
    check("floor", floor_result, want)
    medians["floor"] = floor_seconds
    return medians


# --- memory --------------------------------------------------------------------

def _status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) * 1024


def memory_probe(n, nft, variant, threads):
    """Prints the peak memory one call of `variant` adds beyond its result; run
    in a fresh interpreter, so that nothing else has raised the peak."""
    import gc

    rng = np.random.default_rng(1)
    x = rng.standard_normal(n)
    y = rng.standard_normal(n)
    w = mean_one_hann(nft)
    step = nft // 2
    e = Brelix(nft, threads=threads)
    calls = {
        "psd": lambda: e.psd(x),
        "cross": lambda: e.cross(x, y),
        "scipy welch": lambda: scipy_welch(x, nft, step, w),
        "scipy csd": lambda: scipy_csd(x, y, nft, step, w),
        "numpy welch": lambda: numpy_welch(x, nft, step, w),
    }
    result_bytes = {"psd": 8, "cross": 32}.get(variant, 8) * (nft // 2 + 1)
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # reset the peak to the current resident size
    before = _status("VmRSS:")
    calls[variant]()
    print(json.dumps(max(_status("VmHWM:") - before - result_bytes, 0)))


def added_memory(n, nft, variant, threads=1):
    code = f"import bench\nbench.memory_probe{(n, nft, variant, threads)!r}\n"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, cwd=HERE).stdout
    return json.loads(out)


# --- report --------------------------------------------------------------------


def machine():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    fftw = subprocess.run(["pkg-config", "--modversion", "fftw3"], capture_output=True, text=True).stdout.strip()
    return (f"{cpu}, {CORES} cores; Python {platform.python_version()}, NumPy {np.__version__}, "
            f"SciPy {scipy.__version__}, FFTW {fftw}")


def fmt_time(seconds):
    return f"{seconds * 1e3:.3g} ms" if seconds >= 1e-3 else f"{seconds * 1e6:.3g} µs"


def fmt_bytes(count):
    return f"{count / 2**20:.1f} MiB"


def print_header(*columns):
    print("| " + " | ".join(columns) + " |")
    print("|" + "---|" * len(columns))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1e5,1e6,1e7")
    parser.add_argument("--nfts", default="256,1024,4096,65536")
    parser.add_argument("--quick", action="store_true", help="one small case, one repeat (a smoke run)")
    parser.add_argument("--no-memory", action="store_true")
    args = parser.parse_args(argv)
    sizes = [int(float(s)) for s in args.sizes.split(",")]
    nfts = [int(s) for s in args.nfts.split(",")]
    if args.quick:
        sizes, nfts = [20_000], [256]

    print(f"machine: {machine()}")
    print("times: median of interleaved repeats; ratios: how many times longer the peer takes than brelix psd t=1")
    print()
    workdir = tempfile.mkdtemp(prefix="vantel-bench-")
    try:
        floor_exe = build_floor(workdir)
        cases = [(n, nft) for n in sizes for nft in nfts if nft <= n]
        print_header("N", "Nft", "psd t=1", "psd t=2", "cross t=1", f"cross t={CORES}", "scipy welch", "scipy csd",
                     "numpy welch", "floor", "welch/psd", "numpy/psd", "psd/floor", "t=1/t=2", "cross/psd")
        for n, nft in cases:
            repeats = 1 if args.quick else (7 if n >= 10**7 else 11 if n >= 10**6 else 25)
            m = time_case(n, nft, repeats, floor_exe, workdir)
            t1, t2 = m["psd t=1"], m["psd t=2"]
            print(f"| {n:.0e} | {nft} | {fmt_time(t1)} | {fmt_time(t2)} | {fmt_time(m['cross t=1'])} "
                  f"| {fmt_time(m[f'cross t={CORES}'])} | {fmt_time(m['scipy welch'])} | {fmt_time(m['scipy csd'])} "
                  f"| {fmt_time(m['numpy welch'])} | {fmt_time(m['floor'])} "
                  f"| {m['scipy welch'] / t1:.1f}× | {m['numpy welch'] / t1:.1f}× | {t1 / m['floor']:.2f} "
                  f"| {t1 / t2:.2f} | {m['cross t=1'] / t1:.2f} |", flush=True)
            if CORES > 2:
                print(f"|   | psd on all {CORES} cores: {fmt_time(m[f'psd t={CORES}'])} |", flush=True)
        if args.no_memory:
            return 0
        print()
        print("peak resident memory added by one call, beyond its input and results")
        print()
        print_header("N", "Nft", "psd t=1", "psd t=2", "cross t=1", "cross t=2", "scipy welch", "scipy csd",
                     "numpy welch")
        for n, nft in cases:
            cells = [added_memory(n, nft, "psd", 1), added_memory(n, nft, "psd", 2),
                     added_memory(n, nft, "cross", 1), added_memory(n, nft, "cross", 2),
                     added_memory(n, nft, "scipy welch"), added_memory(n, nft, "scipy csd"),
                     added_memory(n, nft, "numpy welch")]
            print(f"| {n:.0e} | {nft} | " + " | ".join(fmt_bytes(c) for c in cells) + " |", flush=True)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
