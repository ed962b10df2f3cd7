"""Python code decides the sizes and the arrays psd, cross and the constructor
work with (len() of the argument, the Nft and Nout attributes, the module's
numpy and signal); whatever it does, the engine must never read or write past a
buffer, nor add into memory that is not a fresh zeroed result. Each case runs in
its own interpreter, so a regression shows as a failure, not a crash."""

import numpy as np
import pytest

import vantel.brelix
from vantel.brelix import Brelix


def refused(call, *fragments):
    try:
        call()
    except ValueError as e:
        assert all(f in str(e) for f in fragments), str(e)
    else:
        raise AssertionError("not refused")


class NumpyWith:
    """The real numpy, but for the functions given."""

    def __init__(self, **replacements):
        self.__dict__.update(replacements)

    def __getattr__(self, name):
        return getattr(np, name)


def subclass_reports_a_larger_nout(threads):
    class Sub(Brelix):
        Nout = property(lambda self: 10_000)

    e = Sub(64, threads=threads)
    refused(lambda: e.psd(np.zeros(1000)), "result", "Nout = 33")
    refused(lambda: e.cross(np.zeros(1000), np.zeros(1000)), "result")


def subclass_reports_a_smaller_nout(threads):
    class Sub(Brelix):
        Nout = property(lambda self: 2)

    e = Sub(64, threads=threads)
    refused(lambda: e.psd(np.zeros(1000)), "result")
    refused(lambda: e.cross(np.zeros(1000), np.zeros(1000)), "result")


def subclass_reports_a_smaller_nft(threads):
    class Sub(Brelix):
        Nft = property(lambda self: 1)

    e = Sub(4096, window="box", threads=threads)
    refused(lambda: e.psd(np.zeros(10)), "fewer than the FFT length Nft = 4096")
    refused(lambda: e.cross(np.zeros(10), np.zeros(10)), "fewer than")


def subclass_reports_another_nft_for_the_window(threads):
    class Sub(Brelix):
        Nft = property(lambda self: 16)

    refused(lambda: Sub(4096, threads=threads), "window has 16 values", "Nft is 4096")


def len_disagrees_with_the_array(threads):
    class Liar:
        def __len__(self):
            return 100_000

        def __array__(self, dtype=None, copy=None):
            return np.zeros(100)

    e = Brelix(64, threads=threads)
    refused(lambda: e.psd(Liar()), "holds 100 samples", "counted 100000")


def conversion_returns_another_length_for_y(threads):
    class Liar:
        dtype = np.dtype(np.float64)

        def __len__(self):
            return 1000

        def __array__(self, dtype=None, copy=None):
            return np.zeros(70)

    e = Brelix(64, threads=threads)
    refused(lambda: e.cross(np.zeros(1000), Liar()), "Y holds 70 samples")
    refused(lambda: e.cross(Liar(), np.zeros(1000)), "Y holds 1000 samples", "counted 70")


def rebound_zeros_of_the_wrong_size(threads):
    e = Brelix(64, threads=threads)
    vantel.brelix.numpy = NumpyWith(zeros=lambda n, dtype=None: np.zeros(3, dtype=dtype))
    refused(lambda: e.psd(np.zeros(1000)), "result")
    refused(lambda: e.cross(np.zeros(1000), np.zeros(1000)), "result")


def rebound_zeros_that_are_not_zero(threads):
    e = Brelix(64, threads=threads)
    vantel.brelix.numpy = NumpyWith(zeros=lambda n, dtype=None: np.ones(n, dtype=dtype))
    refused(lambda: e.psd(np.zeros(1000)), "not zero-filled")
    refused(lambda: e.cross(np.zeros(1000), np.zeros(1000)), "not zero-filled")


def rebound_zeros_that_return_one_array_twice(threads):
    e = Brelix(64, threads=threads)
    kept = {}
    vantel.brelix.numpy = NumpyWith(zeros=lambda n, dtype=None: kept.setdefault(np.dtype(dtype), np.zeros(n, dtype)))
    refused(lambda: e.cross(np.zeros(1000), np.zeros(1000)), "share memory")


def rebound_zeros_that_return_the_input(threads):
    e = Brelix(64, threads=threads)
    x = np.zeros(97)
    vantel.brelix.numpy = NumpyWith(zeros=lambda n, dtype=None: x[:n])  # zeros, but inside x
    refused(lambda: e.psd(x), "share memory")


def rebound_ascontiguousarray(threads):
    e = Brelix(64, threads=threads)
    vantel.brelix.numpy = NumpyWith(ascontiguousarray=lambda x: np.zeros(10))
    refused(lambda: e.psd(np.zeros(1000)), "X holds 10 samples")


def rebound_get_window(threads):
    class FakeSignal:
        @staticmethod
        def get_window(window, n):
            return np.ones(n // 2)

    vantel.brelix.signal = FakeSignal
    refused(lambda: Brelix(256, threads=threads), "window has 128 values", "Nft is 256")


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize(
    "case",
    [
        subclass_reports_a_larger_nout,
        subclass_reports_a_smaller_nout,
        subclass_reports_a_smaller_nft,
        subclass_reports_another_nft_for_the_window,
        len_disagrees_with_the_array,
        conversion_returns_another_length_for_y,
        rebound_zeros_of_the_wrong_size,
        rebound_zeros_that_are_not_zero,
        rebound_zeros_that_return_one_array_twice,
        rebound_zeros_that_return_the_input,
        rebound_ascontiguousarray,
        rebound_get_window,
    ],
    ids=lambda f: f.__name__,
)
def test_mismatch_is_refused_before_the_engine_runs(run_function, case, threads):
    run_function(case, threads)
