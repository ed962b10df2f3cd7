"""The multitaper benchmark still runs: every row checks its result against
MNE-Python before timing (sizes shrunk about tenfold)."""

import os
import subprocess
import sys

import pytest

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "benchmarks", "bench_multitaper.py")


def test_quick_benchmark_runs(tmp_path):
    pytest.importorskip("mne")
    proc = subprocess.run([sys.executable, BENCH, "--quick"], capture_output=True, text=True, timeout=600,
                          cwd=str(tmp_path))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "targets met" in proc.stdout, proc.stdout
