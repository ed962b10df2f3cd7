"""The process's one FFTW state: one plan cache for every library (the
general engine, its instruction-set library, the fixed estimators), emptied
by clear_caches(), and forks that never inherit a held lock."""
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

ONE_CACHE = r"""
import numpy as np
import vantel, vantel.brelix
from vantel import _engine

x = np.random.default_rng(1).standard_normal(50_000)
vantel.clear_caches()
assert _engine.cached_plans() == 0
b = vantel.brelix.Brelix(Nft=300)                  # the fixed estimators' estimated plan
assert _engine.cached_plans() == 1, _engine.cached_plans()
counts = [_engine.cached_plans()]
vantel.welch(x, nperseg=300)                        # the general engine's (another policy)
counts.append(_engine.cached_plans())
f, t, z = vantel.stft(x, nperseg=300)
vantel.istft(z, nperseg=300)                        # an inverse plan, from the module itself
counts.append(_engine.cached_plans())
vantel.welch(x.astype(np.float32), nperseg=300)     # single precision
counts.append(_engine.cached_plans())
assert counts[0] < counts[1] < counts[2] < counts[3], counts
before = b.psd(x)
vantel.clear_caches()
assert _engine.cached_plans() == 0, _engine.cached_plans()
np.testing.assert_array_equal(b.psd(x), before)    # plans in use live on with their users
print("ok")
"""


def test_one_plan_cache_serves_every_library_and_clear_caches_empties_it():
    proc = subprocess.run([sys.executable, "-c", ONE_CACHE], capture_output=True, text=True, timeout=120, cwd=HERE,
                          env=dict(os.environ, VANTEL_WISDOM="off"))
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stdout + proc.stderr


@pytest.mark.skipif(not hasattr(os, "fork"), reason="fork")
@pytest.mark.skipif(bool(os.environ.get("VANTEL_SANITIZED")),
                    reason="fork from a threaded process under AddressSanitizer: a rare hang not shown to be ours "
                           "(see tests/engine/test_fftw_process.cpp)")
def test_forks_while_threads_plan_and_clear_leave_no_child_hung():
    """Threads compute at changing lengths (plans made, measured, evicted,
    destroyed) and clear the caches while the main thread forks; each child
    computes. Before FFTW's plan destruction ran under our planner lock and
    the caches' locks were made anew in the child, most runs hung a child."""
    proc = subprocess.run([sys.executable, "fork_probe.py", "--forks", "40", "--every", "0.05", "--timeout", "60"],
                          capture_output=True, text=True, timeout=600, cwd=HERE)
    assert proc.returncode == 0, proc.stdout + proc.stderr
