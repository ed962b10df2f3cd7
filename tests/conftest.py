import os
import subprocess
import sys
import textwrap

import pytest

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


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter, so that a crash fails one test
    instead of ending the run. Fails unless the snippet exits with 0; returns its
    standard output."""

    def run(code, timeout=300):
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=timeout,
            cwd=os.path.dirname(os.path.abspath(__file__)),
        )
        assert proc.returncode == 0, (
            f"exit code {proc.returncode}\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"
        )
        return proc.stdout

    return run
