"""SciPy's own tests of welch, csd, coherence, spectrogram, stft, istft and
ShortTimeFFT pass on vantel (see scipy_suite.py), but for the deviations
listed there with their reasons."""

import subprocess
import sys

import pytest

import scipy_suite


def run_suite(*arguments):
    pytest.importorskip("scipy.signal.tests._scipy_spectral_test_shim")
    return subprocess.run([sys.executable, scipy_suite.__file__, *arguments], capture_output=True, text=True,
                          timeout=600)


def test_scipys_suite_passes_on_vantel():
    done = run_suite("-rfE")
    assert done.returncode == 0, done.stdout[-6000:] + done.stderr[-2000:]
    assert " passed" in done.stdout, done.stdout[-2000:]


def test_every_suite_and_class_is_collected():
    done = run_suite("--collect-only")
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-2000:]
    for name, classes in scipy_suite.SUITES.items():
        for selected in [f"{name}::{c}::" for c in classes] if classes else [f"{name}::"]:
            assert selected in done.stdout, selected
