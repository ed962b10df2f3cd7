"""Python code decides the sizes psd, cross and the constructor work with (len()
of the argument, the Nft and Nout attributes, the module's numpy and signal);
whatever it does, the engine must never read or write past a buffer. Each case
runs in its own interpreter, so a regression shows as a failure, not a crash."""

import pytest

PRELUDE = """
import numpy as np
import vantel.brelix
from vantel.brelix import Brelix

def refused(call, *fragments):
    try:
        call()
    except ValueError as e:
        assert all(f in str(e) for f in fragments), str(e)
    else:
        raise AssertionError("not refused")
"""

CASES = {
    "subclass reports a larger Nout": """
        class Sub(Brelix):
            Nout = property(lambda self: 10_000)
        e = Sub(64, threads=THREADS)
        refused(lambda: e.psd(np.zeros(1000)), "result", "Nout = 33")
        refused(lambda: e.cross(np.zeros(1000), np.zeros(1000)), "result")
    """,
    "subclass reports a smaller Nout": """
        class Sub(Brelix):
            Nout = property(lambda self: 2)
        e = Sub(64, threads=THREADS)
        refused(lambda: e.psd(np.zeros(1000)), "result")
        refused(lambda: e.cross(np.zeros(1000), np.zeros(1000)), "result")
    """,
    "subclass reports a smaller Nft": """
        class Sub(Brelix):
            Nft = property(lambda self: 1)
        e = Sub(4096, window="box", threads=THREADS)
        refused(lambda: e.psd(np.zeros(10)), "fewer than the FFT length Nft = 4096")
        refused(lambda: e.cross(np.zeros(10), np.zeros(10)), "fewer than")
    """,
    "subclass reports another Nft for the window": """
        class Sub(Brelix):
            Nft = property(lambda self: 16)
        refused(lambda: Sub(4096, threads=THREADS), "window has 16 values", "Nft is 4096")
    """,
    "len() disagrees with the array": """
        class Liar:
            def __len__(self): return 100_000
            def __array__(self, dtype=None, copy=None): return np.zeros(100)
        e = Brelix(64, threads=THREADS)
        refused(lambda: e.psd(Liar()), "holds 100 samples", "counted 100000")
    """,
    "conversion returns another length for Y": """
        class Liar:
            dtype = np.dtype(np.float64)
            def __len__(self): return 1000
            def __array__(self, dtype=None, copy=None): return np.zeros(70)
        e = Brelix(64, threads=THREADS)
        refused(lambda: e.cross(np.zeros(1000), Liar()), "Y holds 70 samples")
        refused(lambda: e.cross(Liar(), np.zeros(1000)), "Y holds 1000 samples", "counted 70")
    """,
    "rebound numpy.zeros": """
        class FakeNumpy:
            def __getattr__(self, name): return getattr(np, name)
            @staticmethod
            def zeros(n, dtype=None): return np.zeros(3, dtype=dtype)
        e = Brelix(64, threads=THREADS)
        vantel.brelix.numpy = FakeNumpy()
        refused(lambda: e.psd(np.zeros(1000)), "result")
        refused(lambda: e.cross(np.zeros(1000), np.zeros(1000)), "result")
    """,
    "rebound numpy.ascontiguousarray": """
        class FakeNumpy:
            def __getattr__(self, name): return getattr(np, name)
            @staticmethod
            def ascontiguousarray(x): return np.zeros(10)
        e = Brelix(64, threads=THREADS)
        vantel.brelix.numpy = FakeNumpy()
        refused(lambda: e.psd(np.zeros(1000)), "X holds 10 samples")
    """,
    "rebound signal.get_window": """
        class FakeSignal:
            @staticmethod
            def get_window(window, n): return np.ones(n // 2)
        vantel.brelix.signal = FakeSignal
        refused(lambda: Brelix(256, threads=THREADS), "window has 128 values", "Nft is 256")
    """,
}


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("case", list(CASES))
def test_mismatch_is_refused_before_the_engine_runs(run_python, case, threads):
    body = CASES[case].replace("THREADS", str(threads))
    import textwrap

    run_python(PRELUDE + textwrap.dedent(body) + "\nprint('ok')\n")
