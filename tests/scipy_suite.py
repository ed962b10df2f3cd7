"""SciPy's own tests of the functions vantel replaces, run on vantel.

The installed suites (``scipy/signal/tests/test_spectral.py`` and
``test_short_time_fft.py``) are copied into a directory of their own, beside a
conftest that puts vantel's functions and class into ``scipy.signal`` (and
the class into ``scipy.signal._short_time_fft``, where some tests import it
from) before the copies are collected: ``from scipy.signal import welch`` and
``signal.csd`` alike then reach vantel. Of test_spectral.py only the test
classes of the replaced functions run; test_short_time_fft.py runs whole. A
SciPy that changes their behaviour shows up as a failure here at once.

Usage: python scipy_suite.py [pytest arguments]; the exit status is pytest's.
"""

from __future__ import annotations

import pathlib
import shutil
import subprocess
import sys
import tempfile

# SciPy's name -> (vantel's function or class, the classes of test_spectral.py that exercise it).
REPLACED = {
    "welch": ("vantel.welch", ("TestWelch",)),
    "csd": ("vantel.csd", ("TestCSD",)),
    "coherence": ("vantel.coherence", ("TestCoherence",)),
    "spectrogram": ("vantel.spectrogram", ("TestSpectrogram",)),
    "stft": ("vantel.stft", ("TestSTFT",)),
    "istft": ("vantel.istft", ("TestSTFT",)),
    "ShortTimeFFT": ("vantel.ShortTimeFFT", ()),
}

# The modules the suites import the replaced names from.
PATCHED_MODULES = ("scipy.signal", "scipy.signal._short_time_fft")

# Suite file -> the test classes that run (None: all of it).
SUITES = {
    "test_spectral.py": tuple(dict.fromkeys(c for _, cs in REPLACED.values() for c in cs)),
    "test_short_time_fft.py": None,
}

# Tests whose failure is known and not a matter of SciPy compatibility:
# test id -> why. Those in PLAN_DEPENDENT pass or fail with the FFT plan the
# earlier tests left measured for their length, so they are not held to fail.
EXPECTED_DEVIATIONS = {
    "test_spectral.py::TestSTFT::test_roundtrip_scaling": (
        "asks a round trip through FFTs to give exact zeros (no tolerance) where the signal is zero: SciPy's "
        "pocketfft happens to cancel exactly, FFTW's measured plan for 256 points leaves values of 1e-17 to 1e-16 "
        "(its estimated plan, used when the test runs alone, cancels exactly too)"
    ),
}
PLAN_DEPENDENT = {"test_spectral.py::TestSTFT::test_roundtrip_scaling"}

CONFTEST = '''
import importlib

import pytest
import scipy.signal

REPLACED = {replaced!r}
PATCHED_MODULES = {modules!r}
EXPECTED_DEVIATIONS = {deviations!r}
PLAN_DEPENDENT = {plan_dependent!r}

for name, (target, _) in REPLACED.items():
    module, _, attribute = target.rpartition(".")
    replacement = getattr(importlib.import_module(module), attribute)
    for patched in map(importlib.import_module, PATCHED_MODULES):
        if hasattr(patched, name):
            setattr(patched, name, replacement)


def pytest_collection_modifyitems(items):
    for item in items:
        test_id = item.nodeid
        if test_id in EXPECTED_DEVIATIONS:
            item.add_marker(pytest.mark.xfail(reason=EXPECTED_DEVIATIONS[test_id],
                                              strict=test_id not in PLAN_DEPENDENT))
'''


def installed_suite(name: str) -> pathlib.Path:
    import scipy.signal

    path = pathlib.Path(scipy.signal.__file__).parent / "tests" / name
    if not path.is_file():
        raise FileNotFoundError(f"SciPy is installed without its tests: no {path}")
    return path


def run(pytest_arguments=()) -> int:
    """Runs the replaced names' tests of SciPy's suites on vantel in a fresh
    interpreter; returns pytest's exit status."""
    with tempfile.TemporaryDirectory(prefix="vantel-scipy-suite-") as directory:
        root = pathlib.Path(directory)
        selected = []
        for name, classes in SUITES.items():
            shutil.copy(installed_suite(name), root / name)
            selected += [name] if classes is None else [f"{name}::{c}" for c in classes]
        (root / "conftest.py").write_text(CONFTEST.format(replaced=REPLACED, modules=PATCHED_MODULES,
                                                          deviations=EXPECTED_DEVIATIONS,
                                                          plan_dependent=PLAN_DEPENDENT))
        (root / "pytest.ini").write_text("[pytest]\nxfail_strict = true\n")
        command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--rootdir", directory,
                   "-c", str(root / "pytest.ini"), *selected, *pytest_arguments]
        return subprocess.run(command, cwd=directory).returncode


if __name__ == "__main__":
    sys.exit(run(sys.argv[1:]))
