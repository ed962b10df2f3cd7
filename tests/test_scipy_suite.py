"""SciPy's own Welch, CSD and coherence tests pass on vantel (see
scipy_suite.py), but for the deviations listed there with their reasons."""

import subprocess
import sys

import pytest

import scipy_suite


def test_scipys_suite_passes_on_vantel():
    pytest.importorskip("scipy.signal.tests._scipy_spectral_test_shim")
    done = subprocess.run([sys.executable, scipy_suite.__file__, "-rfE"], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stdout[-6000:] + done.stderr[-2000:]
    assert " passed" in done.stdout and "xfailed" in done.stdout, done.stdout[-2000:]
