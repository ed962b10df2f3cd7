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


def test_quick_streaming_benchmark_runs(tmp_path):
    script = os.path.join(os.path.dirname(BENCH), "bench_streaming.py")
    proc = subprocess.run([sys.executable, script, "--quick", "--repeats", "1"], capture_output=True, text=True,
                          timeout=300, cwd=str(tmp_path))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "throughput ratio" in proc.stdout and "samples:" in proc.stdout


@pytest.mark.skipif(bool(os.environ.get("VANTEL_SANITIZED")), reason="worker processes under the sanitizer runtime")
def test_quick_dask_benchmark_runs(tmp_path):
    script = os.path.join(os.path.dirname(BENCH), "bench_dask.py")
    proc = subprocess.run([sys.executable, script, "--quick", "--repeats", "1"], capture_output=True, text=True,
                          timeout=300, cwd=str(tmp_path))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "throughput ratio" in proc.stdout and "peak resident size per worker" in proc.stdout
