import os

# One BLAS thread before NumPy loads: SciPy's dpss calls LAPACK, and with
# OpenBLAS's threads on a busy 2-core machine it took 10 to 50 times longer.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import atexit
import inspect
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

# Measured plans kept by the suites go to a cache of their own, so that the
# results never depend on what an earlier run (or the user) left in ~/.cache.
_CACHE = tempfile.mkdtemp(prefix="vantel-test-cache-")
os.environ["XDG_CACHE_HOME"] = _CACHE
atexit.register(shutil.rmtree, _CACHE, ignore_errors=True)

try:
    import vantel.brelix  # noqa: F401  (the built module, not a source tree)
except ImportError as error:  # pragma: no cover - a message for a wrong start
    raise pytest.UsageError(
        f"vantel is not built and installed here ({error}): run `make test`, which builds it into .venv and runs "
        "these suites"
    ) from None


def pytest_collection_modifyitems(config, items):
    # Address-space limits and resident sizes mean nothing under the sanitizer
    # runtime, which reserves terabytes of address space and quarantines freed
    # memory.
    if os.environ.get("VANTEL_SANITIZED"):
        skip = pytest.mark.skip(reason="measures the process, which the sanitizer runtime distorts")
        for item in items:
            if "measures_process" in item.keywords:
                item.add_marker(skip)


HERE = os.path.dirname(os.path.abspath(__file__))


def _run_interpreter(code, timeout, folder=HERE, env=None):
    proc = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, cwd=folder, env=env
    )
    assert proc.returncode == 0, f"exit code {proc.returncode}\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"
    return proc.stdout


@pytest.fixture
def run_python():
    """Runs a fixed snippet in a fresh interpreter, so that a crash fails one
    test instead of ending the run. Fails unless the snippet exits with 0;
    returns its standard output."""
    return lambda code, timeout=300: _run_interpreter(textwrap.dedent(code), timeout)


@pytest.fixture
def run_function():
    """Runs function(*args) in a fresh interpreter: a module-level function of
    a test module, here or in a folder below, its arguments passed by repr.
    The module's folder is the child's own, and this folder, with the helpers
    every suite shares, is on its path too. Fails unless it returns
    normally; returns what it printed."""

    def run(function, *args, timeout=300):
        call = f"import {function.__module__} as m\nm.{function.__qualname__}(*{args!r})\n"
        path = os.pathsep.join(p for p in (HERE, os.environ.get("PYTHONPATH")) if p)
        return _run_interpreter(call, timeout, os.path.dirname(inspect.getfile(function)),
                                dict(os.environ, PYTHONPATH=path))

    return run
