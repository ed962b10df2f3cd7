"""vantel.Welch (and vantel.CrossWelch) fed block by block against one
vantel.welch (vantel.coherence) call on the same samples, and the memory a
mean estimator holds.

    python benchmarks/bench_streaming.py [--quick] [--repeats 5]

--quick shrinks the signal a hundredfold: a smoke run, not a measurement.
"""

import argparse

import numpy as np

import vantel
from bench_welch import check, median_times

BLOCK = 65_536


def held_bytes(w):
    """The bytes of the arrays an estimator holds: its states' accumulators
    and its pending samples."""
    saved = w.__getstate__()
    total = sum(p.nbytes for p in saved["pending"])
    for stack in saved["stacks"]:
        for state in stack:
            total += sum(v.nbytes for v in state.__getstate__().values() if isinstance(v, np.ndarray))
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    n = 10_000_000 // (100 if args.quick else 1)
    x = np.random.default_rng(0).standard_normal(n)

    print(f"\nStreaming: vantel.Welch.update with blocks of {BLOCK} samples against one vantel.welch call "
          f"(CrossWelch: against one vantel.coherence call, the same three spectra), N = {n}, threads=1")
    print(f"{'estimator':>10} {'nperseg':>8} {'one call':>10} {'update':>10} {'throughput ratio':>17} "
          f"{'target':>7}  met")
    y = 0.5 * x + np.random.default_rng(1).standard_normal(n)
    for name, nperseg in (("Welch", 1024), ("Welch", 256), ("CrossWelch", 1024)):
        def streamed():
            if name == "Welch":
                w = vantel.Welch(nperseg=nperseg, threads=1)
                for i in range(0, n, BLOCK):
                    w.update(x[i:i + BLOCK])
                return w.result()[1]
            c = vantel.CrossWelch(nperseg=nperseg, threads=1)
            for i in range(0, n, BLOCK):
                c.update(x[i:i + BLOCK], y[i:i + BLOCK])
            return c.coherence()[1]

        if name == "Welch":
            whole = lambda: vantel.welch(x, nperseg=nperseg, threads=1)[1]  # noqa: E731
        else:
            whole = lambda: vantel.coherence(x, y, nperseg=nperseg, threads=1)[1]  # noqa: E731
        check(streamed(), whole(), 1e-12)
        t_whole, t_stream = median_times([whole, streamed], args.repeats)
        ratio = t_whole / t_stream
        print(f"{name:>10} {nperseg:>8} {t_whole * 1e3:>8.1f}ms {t_stream * 1e3:>8.1f}ms {ratio:>17.2f} "
              f"{'>= 0.95':>7}  {'yes' if ratio >= 0.95 else 'NO'}")

    print("\nMemory a mean estimator holds (nperseg 1024, one channel), after feeding:")
    w = vantel.Welch(nperseg=1024, threads=1)
    fed = 0
    for target in sorted({10_000, n // 10, n}):
        while fed < target:
            w.update(x[fed:min(fed + BLOCK, target)])
            fed = min(fed + BLOCK, target)
        print(f"  {fed:>10} samples: {held_bytes(w):>7} bytes (sums of 513 bins in double, and fewer than "
              f"1024 pending samples)")


if __name__ == "__main__":
    main()
