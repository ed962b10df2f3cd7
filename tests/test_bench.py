"""The benchmark still runs: every peer agrees with psd before it is timed."""

import os
import subprocess
import sys

import pytest

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "benchmarks", "bench.py")


def test_quick_benchmark_runs(tmp_path):
    proc = subprocess.run([sys.executable, BENCH, "--quick"], capture_output=True, text=True, timeout=300,
                          cwd=str(tmp_path))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    rows = [line for line in proc.stdout.splitlines() if line.startswith("| 2e+04 | 256 |")]
    assert len(rows) == 2, proc.stdout  # one row of times, one of memory


def run_quick(script, tmp_path):
    proc = subprocess.run([sys.executable, os.path.join(os.path.dirname(BENCH), script), "--quick", "--repeats", "1"],
                          capture_output=True, text=True, timeout=300, cwd=str(tmp_path))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


@pytest.mark.parametrize(
    "script, expected",
    [
        ("bench_streaming.py", ["throughput ratio", "samples:"]),
        pytest.param("bench_dask.py", ["throughput ratio", "peak resident size per worker"],
                     marks=pytest.mark.skipif(bool(os.environ.get("VANTEL_SANITIZED")),
                                              reason="worker processes under the sanitizer runtime")),
    ],
)
def test_quick_benchmark_of_the_general_face_runs(tmp_path, script, expected):
    out = run_quick(script, tmp_path)
    assert all(e in out for e in expected), out
