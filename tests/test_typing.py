"""vantel's types: a user's script calling vantel.dask passes mypy --strict,
a wrong call is an error there, and the stubs of every public module (and of
the engine's module) say what the modules do (mypy's stubtest compares them)."""

import os
import re
import subprocess
import sys

import pytest

pytest.importorskip("mypy", reason="mypy is not installed (pip install mypy)")
pytest.importorskip("dask.array", reason="vantel.dask needs Dask")

# Typed against da.Array: Dask's own functions (from_array, compute) carry no
# types, and a strict caller of them fails whatever vantel does.
USER_SCRIPT = '''
import dask.array as da
import numpy as np
from numpy.typing import NDArray

import vantel.dask


def band_power(x: da.Array, fs: float, low: float, high: float) -> float:
    f, pxx = vantel.dask.welch(x, fs=fs, nperseg=256, average="max", threads=None)
    spectrum: NDArray[np.float64] = np.asarray(pxx, dtype=np.float64)
    return float(spectrum[..., (f >= low) & (f < high)].sum())


def coupling(x: da.Array, y: da.Array, fs: float) -> tuple[NDArray[np.float64], da.Array, da.Array]:
    f, cxy = vantel.dask.coherence(x, y, fs=fs, nperseg=128, detrend="linear", axis=-1)
    _, pxy = vantel.dask.csd(x, np.ones(x.shape[-1]), fs, ("kaiser", 8.0), 128, 64, 256, False, True, "spectrum")
    return f, cxy, pxy
'''

# Each line marked "# error" must be reported, and no other.
MISUSE_SCRIPT = '''
import dask.array as da

import vantel.dask


def spectra(x: da.Array) -> None:
    vantel.dask.welch(x, average="median")  # error: a median needs every segment in one place
    vantel.dask.welch(x, detrend=lambda s: s)  # error: no detrend function over chunks
    vantel.dask.coherence(x, x, scaling="spectrum")  # error: coherence has no scaling
    vantel.dask.csd(x)  # error: y is missing
    f, pxx = vantel.dask.welch(x)
    f.compute()  # error: the frequencies are a NumPy array
'''


def run_mypy(tmp_path, *args):
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    return subprocess.run([sys.executable, "-m", *args], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=600)


def test_strict_user_script_and_misuse(tmp_path):
    (tmp_path / "user_script.py").write_text(USER_SCRIPT)
    (tmp_path / "misuse.py").write_text(MISUSE_SCRIPT)
    # No configuration but the command line's: mypy looks for one in the
    # folders above, and one found there could change what it reports.
    done = run_mypy(tmp_path, "mypy", "--strict", "--config-file", os.devnull, "--cache-dir", str(tmp_path / "cache"),
                    "user_script.py", "misuse.py")
    reported = {(name, int(line)) for name, line in re.findall(r"^(\w+)\.py:(\d+): error", done.stdout, re.M)}
    marked = {("misuse", n) for n, line in enumerate(MISUSE_SCRIPT.splitlines(), 1) if "# error" in line}
    assert reported == marked, done.stdout + done.stderr


# What stubtest compares is the stubs (and typed sources) against the running
# modules, not the sources' own typing: missing library stubs and the
# sources' type errors are other checks' business.
STUBTEST_CONFIG = """
[mypy]
ignore_missing_imports = True
ignore_errors = True
"""

# Reports that say nothing about a stub's truth, each set aside by its form:
SET_ASIDE = [
    # nanobind's functions are callables of their own type (their signatures,
    # in __nb_signature__, are what the stub generator wrote the stub from),
    # and its types have their own metaclass: stubtest knows neither.
    re.compile(r"vantel\._engine\.\w+ is not a function"),
    re.compile(r"vantel\._engine\.\w+ (is a disjoint base at runtime|is inconsistent, metaclass differs)"),
    # On the stable ABI a nanobind function offers no signature to inspect,
    # and stubtest reads one taking no argument as (*args).
    re.compile(r'vantel\._engine\.\w+ is inconsistent, stub does not have \*args parameter "args"'),
    # The shared libraries beside the modules are not modules.
    re.compile(r"vantel\.(libvantel_fftw|vantel_engine-\w+) failed to find stubs"),
    # functools.lru_cache: mypy sees the wrapper's (*args, **kwargs).
    re.compile(r"vantel\.(_filter_bank\.fast_length|_segment_cursor\.SegmentCursor\.cut) is inconsistent"),
]


@pytest.mark.parametrize("module", ["vantel", "vantel.dask", "vantel.brelix", "vantel.xarray", "vantel._engine",
                                    "vantel.mne"])
def test_stub_matches_the_module(tmp_path, module):
    (tmp_path / "mypy.ini").write_text(STUBTEST_CONFIG)
    done = run_mypy(tmp_path, "mypy.stubtest", module, "--concise", "--mypy-config-file", "mypy.ini")
    reports = [line for line in done.stdout.splitlines() if line.startswith("vantel")]
    real = [line for line in reports if not any(p.match(line) for p in SET_ASIDE)]
    assert not real and (done.returncode == 0 or reports), done.stdout + done.stderr
