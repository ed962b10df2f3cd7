"""The engine's per-segment work runs from the build for the processor: the
module's baseline, or the AVX2 or AVX-512 library beside it. Each level is
forced with VANTEL_SIMD in a fresh interpreter and must give SciPy's spectra
within rounding; a level the processor lacks is refused for the baseline."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.signal

from vantel import _engine

HERE = os.path.dirname(os.path.abspath(__file__))


def processor_flags():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def runs(level):
    """Whether this processor has a level's instructions (as /proc/cpuinfo
    says; the module asks the processor itself)."""
    flags = processor_flags()
    avx2 = {"avx2", "fma"} <= flags
    if level == "avx2":
        return avx2
    if level == "avx512":
        return avx2 and {"avx512f", "avx512bw", "avx512dq", "avx512vl"} <= flags
    return level == "baseline"


def built(level):
    """Whether the level's library is beside the module: every level on
    x86-64 with a compiler that knows it, only the processor's own in the
    sanitizer builds."""
    return os.path.exists(os.path.join(os.path.dirname(_engine.__file__), f"vantel_engine-{level}.so"))


def signals():
    rng = np.random.default_rng(11)
    x = rng.standard_normal((2, 20_000)) + 3.0
    y = rng.standard_normal((2, 20_000))
    return x, y


def spectra_in_process():
    """Every hot path once: welch in both precisions, complex samples, the
    cross spectrum, median and the short-time rows; printed as JSON with the
    level that ran them."""
    import vantel

    x, y = signals()
    c = x + 1j * y
    out = {"level": _engine.simd_level()}
    for name, data in (("float64", x), ("float32", x.astype(np.float32))):
        out[f"welch {name}"] = vantel.welch(data, nperseg=256, detrend="linear")[1]
    out["welch complex128"] = vantel.welch(c, nperseg=256, return_onesided=False)[1]
    out["welch complex64"] = vantel.welch(c.astype(np.complex64), nperseg=256, return_onesided=False)[1]
    out["csd"] = vantel.csd(x, y, nperseg=512)[1]
    out["median"] = vantel.welch(x, nperseg=256, average="median")[1]
    out["spectrogram"] = vantel.spectrogram(x, nperseg=128)[2]
    out["stft"] = vantel.stft(x.astype(np.float32), nperseg=128)[2]
    print(json.dumps({k: v if isinstance(v, str) else [np.real(v).tolist(), np.imag(v).tolist()]
                      for k, v in out.items()}))


def references():
    x, y = signals()
    c = x + 1j * y
    return {
        "welch float64": scipy.signal.welch(x, nperseg=256, detrend="linear")[1],
        "welch float32": scipy.signal.welch(x.astype(np.float32).astype(np.float64), nperseg=256, detrend="linear")[1],
        "welch complex128": scipy.signal.welch(c, nperseg=256, return_onesided=False)[1],
        "welch complex64": scipy.signal.welch(c.astype(np.complex64).astype(np.complex128), nperseg=256,
                                              return_onesided=False)[1],
        "csd": scipy.signal.csd(x, y, nperseg=512)[1],
        "median": scipy.signal.welch(x, nperseg=256, average="median")[1],
        "spectrogram": scipy.signal.spectrogram(x, nperseg=128)[2],
        "stft": scipy.signal.stft(x.astype(np.float32).astype(np.float64), nperseg=128)[2],
    }


SINGLE_PRECISION = {"welch float32", "welch complex64", "stft"}


def run_forced(level):
    env = dict(os.environ, VANTEL_SIMD=level)
    code = "import test_dispatch as m\nm.spectra_in_process()\n"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, cwd=HERE,
                          env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return json.loads(proc.stdout)


@pytest.mark.parametrize("level", ["baseline", "avx2", "avx512", "no such level"])
def test_a_forced_level_runs_or_is_refused_for_the_baseline(level):
    got = run_forced(level)
    if level == "no such level":
        assert got["level"] == _engine.simd_level()  # the processor's choice, as without the variable
    elif runs(level) and level != "baseline" and built(level):
        assert got["level"] == level
    else:
        assert got["level"] == "baseline"
    for name, want in references().items():
        re, im = got[name]
        value = np.array(re) + 1j * np.array(im) if np.iscomplexobj(want) else np.array(re)
        rel = 2e-5 if name in SINGLE_PRECISION else 1e-10
        np.testing.assert_allclose(value, want, rtol=rel, atol=rel * np.abs(want).max(), err_msg=name)


@pytest.mark.skipif(os.environ.get("VANTEL_SIMD") is not None, reason="a level is forced")
def test_the_processor_gets_its_best_level():
    best = next((level for level in ("avx512", "avx2") if runs(level) and built(level)), "baseline")
    assert _engine.simd_level() == best
