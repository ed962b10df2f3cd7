"""SciPy's own tests of the functions vantel replaces, run on vantel.

The installed ``scipy/signal/tests/test_spectral.py`` is copied into a
directory of its own, beside a conftest that puts vantel's functions into
``scipy.signal`` before the copy imports them (``from scipy.signal import
welch`` and ``signal.csd`` alike then reach vantel). Only the test classes of
the replaced functions run. A SciPy that changes their behaviour shows up as a
failure here at once.

Usage: python scipy_suite.py [pytest arguments]; the exit status is pytest's.
"""

from __future__ import annotations

import pathlib
import shutil
import subprocess
import sys
import tempfile

# SciPy's name -> (vantel's function, the test classes that exercise it).
REPLACED = {
    "welch": ("vantel.welch", ("TestWelch",)),
    "csd": ("vantel.csd", ("TestCSD",)),
    "coherence": ("vantel.coherence", ("TestCoherence",)),
}

# Tests whose failure is known and not a matter of SciPy compatibility:
# test id -> why.
EXPECTED_DEVIATIONS = {
}

SUITE = "test_spectral.py"

CONFTEST = '''
import importlib

import pytest
import scipy.signal

REPLACED = {replaced!r}
EXPECTED_DEVIATIONS = {deviations!r}

for name, (target, _) in REPLACED.items():
    module, _, attribute = target.rpartition(".")
    setattr(scipy.signal, name, getattr(importlib.import_module(module), attribute))


def pytest_collection_modifyitems(items):
    for item in items:
        test_id = item.nodeid.split("::", 1)[1]
        if test_id in EXPECTED_DEVIATIONS:
            item.add_marker(pytest.mark.xfail(reason=EXPECTED_DEVIATIONS[test_id], strict=True))
'''


def installed_suite() -> pathlib.Path:
    import scipy.signal

    path = pathlib.Path(scipy.signal.__file__).parent / "tests" / SUITE
    if not path.is_file():
        raise FileNotFoundError(f"SciPy is installed without its tests: no {path}")
    return path


def run(pytest_arguments=()) -> int:
    """Runs the replaced functions' classes of SciPy's suite on vantel in a
    fresh interpreter; returns pytest's exit status."""
    classes = " or ".join(c for _, cs in REPLACED.values() for c in cs)
    with tempfile.TemporaryDirectory(prefix="vantel-scipy-suite-") as directory:
        root = pathlib.Path(directory)
        shutil.copy(installed_suite(), root / SUITE)
        (root / "conftest.py").write_text(CONFTEST.format(replaced=REPLACED, deviations=EXPECTED_DEVIATIONS))
        (root / "pytest.ini").write_text("[pytest]\nxfail_strict = true\n")
        command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--rootdir", directory,
                   "-c", str(root / "pytest.ini"), str(root / SUITE), "-k", classes, *pytest_arguments]
        return subprocess.run(command, cwd=directory).returncode


if __name__ == "__main__":
    sys.exit(run(sys.argv[1:]))
