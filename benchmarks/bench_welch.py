"""vantel.welch, csd and coherence against scipy.signal, row by row.

Each row times vantel and its reference in one process, interleaved (one call
of each per repeat), and reports the medians, the measured ratio and the
target. Results are checked against the reference before anything is timed.
Rows without a thread count use vantel's default (every core this process may
use); SciPy always runs on one. Peak memory is measured in a fresh process.

    python benchmarks/bench_welch.py [--quick] [--repeats 3]

--quick shrinks every size a hundredfold: a smoke run, not a measurement.
"""

import ctypes
import json
import os
import subprocess
import sys
import tempfile
import threading
import warnings

import numpy as np
import scipy
import scipy.signal

import vantel
from vantel import _engine
from bench_table import check, median_times, run_options, start_table


def peak_memory_mib(n, axis):
    """Peak resident memory one mean estimate adds beyond its input and
    result, in a fresh process, after a warm-up call."""
    code = f"""
import resource, numpy as np, vantel
x = np.random.default_rng(0).standard_normal({n})
x = x[:, None] if {axis} == 0 else x
vantel.welch(x[:4096], nperseg=1024, axis={axis})
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
f, p = vantel.welch(x, nperseg=1024, axis={axis})
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout)


HERE = os.path.dirname(os.path.abspath(__file__))


class TransformFloor:
    """floor_transforms.cpp, built into a shared library in `directory` and
    loaded into this process: FFTW's transforms alone, from a hot buffer."""

    def __init__(self, directory):
        lib = os.path.join(directory, "floor_transforms.so")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "fftw3", "fftw3f"], capture_output=True,
                               text=True, check=True).stdout.split()
        subprocess.run(["g++", "-O3", "-shared", "-fPIC", "-o", lib, os.path.join(HERE, "floor_transforms.cpp"),
                        *flags], check=True)
        self.lib = ctypes.CDLL(lib)
        self.lib.floor_open.restype = ctypes.c_void_p
        self.lib.floor_open.argtypes = [ctypes.c_int] * 4
        self.lib.floor_run.restype = ctypes.c_double
        self.lib.floor_run.argtypes = [ctypes.c_void_p, ctypes.c_int64]
        self.lib.floor_close.argtypes = [ctypes.c_void_p]
        self.handles = []

    @staticmethod
    def measured(nfft):
        """Whether vantel's steady plan for this length is a measured one:
        lengths up to 16384 made of the primes 2, 3, 5 and 7."""
        if nfft > 16384:
            return False
        for p in (2, 3, 5, 7):
            while nfft % p == 0:
                nfft //= p
        return nfft == 1

    def call(self, nfft, count, single, complex_samples=False):
        """A call that executes `count` transforms of nfft points, like an
        estimate with that many segments, on a plan made once here."""
        handle = self.lib.floor_open(nfft, int(single), int(complex_samples), int(self.measured(nfft)))
        if not handle:
            raise SystemExit(f"FFTW could not plan {nfft} points")
        self.handles.append(handle)
        return lambda: self.lib.floor_run(handle, count)

    def close(self):
        for h in self.handles:
            self.lib.floor_close(h)
        self.handles = []


# The imports a first call makes are paid once, at another length (whose plan
# is not the one timed): the row is about planning.
FIRST_CALLS = """
import json, sys, time, numpy as np, vantel
x = np.random.default_rng(1).standard_normal({n})
vantel.welch(x[:10000], nperseg=1000, threads=1)
def timed():
    t0 = time.perf_counter()
    vantel.welch(x, nperseg={nperseg}, threads=1)
    return time.perf_counter() - t0
first = [timed(), timed()]
time.sleep(1.5)  # a measurement started by the second call ends meanwhile
print(json.dumps([first, [timed() for _ in range(5)]]))
"""


def first_calls(n, nperseg, cache):
    """(slower of the first two calls, median of five steady calls after
    them) of welch at `nperseg` in a fresh process whose wisdom lives in
    `cache`."""
    env = dict(os.environ, XDG_CACHE_HOME=cache)
    env.pop("VANTEL_WISDOM", None)
    out = subprocess.run([sys.executable, "-c", FIRST_CALLS.format(n=n, nperseg=nperseg)], capture_output=True,
                         text=True, check=True, env=env)
    first, steady = json.loads(out.stdout)
    return max(first), float(np.median(steady))


def main():
    quick, repeats = run_options(__doc__, "a hundred times smaller")
    scale = 100 if quick else 1
    N = 10_000_000 // scale
    rng = np.random.default_rng(0)
    x = rng.standard_normal(N)
    y = rng.standard_normal(N)
    x32 = x.astype(np.float32)

    t = start_table(f"SciPy {scipy.__version__}, NumPy {np.__version__}", repeats,
                    [f"engine built for {_engine.simd_level()}"],
                    note="(rows with threads=2 need a core nothing else is using)")

    # welch, default arguments, one thread.
    for nperseg in (1024, 256):
        check(vantel.welch(x, nperseg=nperseg, threads=1)[1], scipy.signal.welch(x, nperseg=nperseg)[1], 1e-10)
        ours, ref = median_times([lambda: vantel.welch(x, nperseg=nperseg, threads=1),
                                  lambda: scipy.signal.welch(x, nperseg=nperseg)], repeats)
        t.add(f"welch float64 N={N:.0e} nperseg {nperseg} threads=1", ours, ref, "scipy.signal.welch",
              f"{ref / ours:.1f}x", ">= 30x", ref / ours >= 30)
        if nperseg == 1024:
            t64 = ours

    ours32, ours64 = median_times([lambda: vantel.welch(x32, nperseg=1024, threads=1),
                                   lambda: vantel.welch(x, nperseg=1024, threads=1)], repeats + 4)
    t.add("welch float32 input, same case", ours32, ours64, "vantel float64", f"{ours32 / ours64:.2f}x",
          "<= 0.8x", ours32 / ours64 <= 0.8)

    # complex64 IQ samples.
    nc = 2_000_000 // scale
    c = (rng.standard_normal(nc) + 1j * rng.standard_normal(nc)).astype(np.complex64)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        check(vantel.welch(c, nperseg=1024)[1], scipy.signal.welch(c, nperseg=1024)[1], 1e-5)
        ours, ref = median_times([lambda: vantel.welch(c, nperseg=1024),
                                  lambda: scipy.signal.welch(c, nperseg=1024)], repeats)
    t.add(f"welch complex64 N={nc:.0e} nperseg 1024", ours, ref, "scipy.signal.welch", f"{ref / ours:.1f}x",
          ">= 15x", ref / ours >= 15)

    # 64 channels along the last axis.
    X = rng.standard_normal((64, 1_000_000 // scale))
    check(vantel.welch(X, nperseg=1024, threads=1)[1], scipy.signal.welch(X, nperseg=1024)[1], 1e-10)
    ours1, ref = median_times([lambda: vantel.welch(X, nperseg=1024, threads=1),
                               lambda: scipy.signal.welch(X, nperseg=1024)], repeats)
    t.add(f"welch 64 x {X.shape[1]:.0e} channels, axis -1, threads=1", ours1, ref, "scipy.signal.welch",
          f"{ref / ours1:.1f}x", ">= 30x", ref / ours1 >= 30)
    ours2, ours1b = median_times([lambda: vantel.welch(X, nperseg=1024, threads=2),
                                  lambda: vantel.welch(X, nperseg=1024, threads=1)], repeats + 4)
    t.add("same, threads=2", ours2, ours1b, "vantel threads=1", f"{ours1b / ours2:.2f}x", ">= 1.75x",
          ours1b / ours2 >= 1.75)
    del X

    # median
    check(vantel.welch(x, nperseg=1024, average="median")[1],
          scipy.signal.welch(x, nperseg=1024, average="median")[1], 1e-10)
    ours, ref = median_times([lambda: vantel.welch(x, nperseg=1024, average="median"),
                              lambda: scipy.signal.welch(x, nperseg=1024, average="median")], repeats)
    t.add(f"welch average='median' N={N:.0e} nperseg 1024", ours, ref, "scipy.signal.welch", f"{ref / ours:.1f}x",
          ">= 12x", ref / ours >= 12)

    # coherence and csd
    check(vantel.coherence(x, y, nperseg=1024)[1], scipy.signal.coherence(x, y, nperseg=1024)[1], 1e-8)
    coh, ref, csd = median_times([lambda: vantel.coherence(x, y, nperseg=1024),
                                  lambda: scipy.signal.coherence(x, y, nperseg=1024),
                                  lambda: vantel.csd(x, y, nperseg=1024)], repeats)
    t.add(f"coherence N={N:.0e} nperseg 1024", coh, ref, "scipy.signal.coherence", f"{ref / coh:.1f}x", ">= 10x",
          ref / coh >= 10)
    t.add("coherence vs csd", coh, csd, "vantel.csd", f"{coh / csd:.2f}x", "<= 1.2x", coh / csd <= 1.2)
    csd1, welch1 = median_times([lambda: vantel.csd(x, y, nperseg=1024, threads=1),
                                 lambda: vantel.welch(x, nperseg=1024, threads=1)], repeats + 4)
    t.add(f"csd vs welch N={N:.0e}, threads=1", csd1, welch1, "vantel.welch", f"{csd1 / welch1:.2f}x", "<= 1.9x",
          csd1 / welch1 <= 1.9)

    # A short signal: a second thread must not cost.
    xs = x[: 100_000 // min(scale, 10)]
    reps = 200 if not quick else 5

    def many(threads):
        for _ in range(reps):
            vantel.welch(xs, threads=threads)

    two, one = median_times([lambda: many(2), lambda: many(1)], repeats + 4)
    t.add(f"threads=2 at N={xs.size:.0e} (x{reps} calls)", two, one, "threads=1", f"{one / two:.2f}x", ">= 0.95x",
          one / two >= 0.95)

    # Two Python threads, each on its own data, one engine thread each.
    def pair():
        ts = [threading.Thread(target=vantel.welch, args=(d,), kwargs=dict(nperseg=1024, threads=1)) for d in (x, y)]
        for th in ts:
            th.start()
        for th in ts:
            th.join()

    both, single = median_times([pair, lambda: vantel.welch(x, nperseg=1024, threads=1)], repeats + 4)
    throughput = 2 * single / both
    t.add("two Python threads, welch(threads=1) each on its own data", both, single, "one call",
          f"{throughput:.2f}x throughput", ">= 1.8x", throughput >= 1.8)

    # The floor: FFTW's transforms alone, as many as the estimate makes.
    with tempfile.TemporaryDirectory(prefix="vantel-floor-") as directory:
        floor = TransformFloor(directory)
        for data, name in ((x, "float64"), (x32, "float32")):
            for nperseg in (256, 1024, 4096):
                count = _engine.segments_in(N, nperseg, nperseg // 2)
                transforms = floor.call(nperseg, count, single=data.dtype == np.float32)
                ours, fft = median_times([lambda: vantel.welch(data, nperseg=nperseg, threads=1), transforms],
                                         repeats + 4)
                t.add(f"welch {name} N={N:.0e} nperseg {nperseg} threads=1 over the transforms alone", ours, fft,
                      "FFTW", f"{ours / fft:.2f}x", "<= 1.3x", ours / fft <= 1.3)
        floor.close()

    # Planning paid by the caller: a fresh process's first two calls against
    # its steady calls, before any wisdom is kept and with the wisdom the
    # first process left.
    with tempfile.TemporaryDirectory(prefix="vantel-cache-") as cache:
        for when in ("no wisdom yet", "wisdom kept"):
            first, steady = first_calls(N, 4096, cache)
            t.add(f"first two calls of a process, nperseg 4096, {when}", first, steady, "steady call",
                  f"{first / steady:.2f}x", "<= 1.5x", first / steady <= 1.5)

    # Memory: the short-time transform would be 4x the input; ours is buffers.
    for axis in (-1, 0):
        mib = peak_memory_mib(N, axis)
        t.add(f"peak memory beyond input and result, mean, N={N:.0e}, axis {axis}", None, None, "", f"{mib:.1f} MiB",
              "<= 8 MiB", mib <= 8)

    # nan_policy='omit' on finite samples: the check is part of each segment's load.
    check(vantel.welch(x, nperseg=1024, threads=1, nan_policy="omit")[1], vantel.welch(x, nperseg=1024, threads=1)[1],
          1e-12)
    omit, propagate = median_times([lambda: vantel.welch(x, nperseg=1024, threads=1, nan_policy="omit"),
                                    lambda: vantel.welch(x, nperseg=1024, threads=1)], repeats + 4)
    t.add(f"welch nan_policy='omit' on finite samples, N={N:.0e} nperseg 1024, threads=1", omit, propagate,
          "nan_policy='propagate'", f"{omit / propagate:.2f}x", "<= 1.1x", omit / propagate <= 1.1)

    # confidence=: chi-square quantiles once per distinct nu (two here: the edges' half and the rest).
    short = x[:89_344 // scale]
    interval, plain = median_times([lambda: vantel.welch(short, nperseg=4096, threads=1, confidence=0.95),
                                    lambda: vantel.welch(short, nperseg=4096, threads=1)], repeats + 10)
    t.add(f"welch confidence=0.95, N={len(short)} nperseg 4096, threads=1", interval, plain, "without confidence",
          f"{interval / plain:.2f}x", "<= 1.2x", interval / plain <= 1.2)

    t.summary()
    if os.environ.get("VANTEL_BENCH_JSON"):
        with open(os.environ["VANTEL_BENCH_JSON"], "w") as f:
            json.dump(t.rows, f, indent=1)


if __name__ == "__main__":
    main()
