"""The general face's benchmark still runs: every row checks its result
against the reference before timing (sizes shrunk a hundredfold)."""

import os
import subprocess
import sys

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "benchmarks", "bench_welch.py")


def test_quick_benchmark_runs(tmp_path):
    proc = subprocess.run([sys.executable, BENCH, "--quick"], capture_output=True, text=True, timeout=300,
                          cwd=str(tmp_path))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    rows = [line for line in proc.stdout.splitlines() if line.startswith("| ") and "---" not in line]
    assert len(rows) == 24, proc.stdout  # the header and twenty-three cases
