"""Every benchmark at a hundredth (or a tenth) of its sizes: each row checks
its result against its reference before it is timed, so a run that finishes
is a benchmark that still measures what it says. Not a measurement.

    python benchmarks/smoke.py
"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# Each benchmark with its options and what its output must show.
RUNS = [
    ("bench.py", ["--quick"], ["| 2e+04 | 256 |"]),
    ("bench_welch.py", ["--quick"], ["| welch float64"]),
    ("bench_streaming.py", ["--quick", "--repeats", "1"], ["throughput ratio", "samples:"]),
    ("bench_short_time.py", ["--quick", "--repeats", "1"], ["| "]),
    ("bench_dask.py", ["--quick", "--repeats", "1"], ["throughput ratio", "peak resident size per worker"]),
    ("bench_multitaper.py", ["--quick"], ["targets met"]),
    ("bench_wavelets.py", ["--quick", "--repeats", "1"], ["| "]),
    ("bench_mne.py", ["--quick", "--repeats", "1"], ["| "]),
]


def main() -> int:
    failed = []
    with tempfile.TemporaryDirectory() as scratch:
        for script, options, expected in RUNS:
            start = time.monotonic()
            proc = subprocess.run([sys.executable, os.path.join(HERE, script), *options], capture_output=True,
                                  text=True, timeout=900, cwd=scratch)
            missing = [e for e in expected if e not in proc.stdout]
            ok = proc.returncode == 0 and not missing
            print(f"{'ok' if ok else 'FAILED'}  {script} {' '.join(options)}  ({time.monotonic() - start:.0f} s)",
                  flush=True)
            if not ok:
                failed.append(script)
                print(proc.stdout[-4000:] + proc.stderr[-4000:], file=sys.stderr)
                if missing:
                    print(f"{script}: its output lacks {missing}", file=sys.stderr)
    print(f"{len(RUNS) - len(failed)} passed, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
