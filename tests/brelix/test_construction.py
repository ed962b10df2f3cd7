"""Brelix(...): argument binding, engine choice, dtype, derived lengths, the
window, and the parameters the engine cannot work with."""

import re
from fractions import Fraction

import numpy as np
import pytest

from vantel.brelix import Brelix
from welch_model import assert_close, psd as model_psd


@pytest.mark.parametrize(
    "kwargs, nft, nstep",
    [
        (dict(rbw=0.1), 10, 5),
        (dict(rate=1000, rbw=3), 333, 166),
        (dict(rate=512.0, rbw=2.0), 256, 128),
        (dict(Nft=1000, rbw=7), 1000, 500),  # rbw ignored when Nft is given
        (dict(Nft=1001), 1001, 500),
        (dict(Nft=1024, step=1), 1024, 1024),
        (dict(Nft=1000.9), 1000, 500),
        (dict(Nft=True, step=1, window="box"), 1, 1),
        (dict(Nft=100, step=0.01), 100, 1),
        (dict(Nft=100, step=2.5), 100, 250),
    ],
)
def test_derived_lengths(kwargs, nft, nstep):
    e = Brelix(**kwargs)
    assert (e.Nft, e.Nstep, e.Nout) == (nft, nstep, nft // 2 + 1)


def test_positional_order_of_parameters():
    e = Brelix(None, 4.0, 1000.0, "box", 0.25, 2, np.float64)
    assert (e.Nft, e.Nstep, e.rate) == (250, 62, 1000.0)


@pytest.mark.parametrize("threads", [1, 1.0, True, 1.5, 2, 2.7, 3, 16, np.int64(4)])
def test_thread_counts_accepted(threads):
    x = np.random.default_rng(0).standard_normal(5000)
    e = Brelix(128, threads=threads)
    want, navg = model_psd(x, 128, 64, 1.0)
    assert_close(e.psd(x), want)
    assert e.Navg == navg


@pytest.mark.parametrize(
    "threads, message",
    [
        (0, "Invalid number of threads (0)"),
        (-2, "Invalid number of threads (-2)"),
        (0.5, "Invalid number of threads (0.5)"),
        (False, "Invalid number of threads (False)"),
        (float("nan"), "Invalid number of threads (nan)"),
        (np.float64(-1.0), "Invalid number of threads (-1.0)"),
    ],
)
def test_thread_counts_refused(threads, message):
    with pytest.raises(RuntimeError) as info:
        Brelix(256, threads=threads)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "threads, error",
    [("2", TypeError), (None, TypeError), (2**40, OverflowError), (float("inf"), OverflowError)],
)
def test_thread_counts_that_cannot_be_compared_or_converted(threads, error):
    with pytest.raises(error):
        Brelix(256, threads=threads)


def test_threads_without_integer_conversion():
    class MoreThanOne:
        def __eq__(self, other):
            return False

        def __gt__(self, other):
            return True

        __hash__ = object.__hash__

    with pytest.raises(TypeError, match="^an integer is required$"):
        Brelix(256, threads=MoreThanOne())


class _IntReturning:
    """A thread count above one whose __int__ returns `value`."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value

    def __eq__(self, other):
        return False

    def __gt__(self, other):
        return True

    __hash__ = object.__hash__


@pytest.mark.parametrize(
    "value",
    ["4", 2.5, None, np.float64(3.0), Fraction(1, 3), re.compile("4")],
    ids=["str", "float", "None", "numpy.float64", "Fraction", "re.Pattern"],
)
def test_threads_whose_int_returns_no_int(value):
    # The message names the type as the interpreter's int() does: "str" for a
    # builtin, "numpy.float64" with its module, "re.Pattern" for a type an
    # extension made, "Fraction" alone for a class.
    with pytest.raises(TypeError) as expected:
        int(_IntReturning(value))
    with pytest.raises(TypeError) as info:
        Brelix(256, threads=_IntReturning(value))
    assert str(info.value) == str(expected.value)


@pytest.mark.parametrize("dtype", [np.float64, "float64", "f8", np.dtype("<f8"), float])
def test_dtype_accepted(dtype):
    assert Brelix(256, dtype=dtype).Nft == 256


@pytest.mark.parametrize("dtype", [np.float32, "int64", np.complex128, ">f8"])
def test_dtype_refused(dtype):
    with pytest.raises(RuntimeError, match="^This Ostran only supports 64 bit floats$"):
        Brelix(256, dtype=dtype)


def test_dtype_numpy_cannot_make():
    with pytest.raises(TypeError):
        Brelix(256, dtype="no such dtype")


@pytest.mark.parametrize(
    "kwargs",
    [dict(Nft=-1), dict(Nft=-256), dict(Nft=256, step=-0.5)],
)
def test_negative_lengths(kwargs):
    with pytest.raises(OverflowError, match="^can't convert negative value to uint64_t$"):
        Brelix(**kwargs)


def test_lengths_beyond_64_bits():
    with pytest.raises(OverflowError):
        Brelix(2**64)


@pytest.mark.parametrize(
    "kwargs, pattern",
    [
        (dict(Nft=1), r"step is too small.*Nft = 1.*at least 1"),
        (dict(Nft=100, step=0.001), r"step is too small"),
        (dict(Nft=100, step=0), r"step is too small"),
        (dict(Nft=0, window="box"), r"Nft is 0.*at least 1"),
        (dict(rbw=10, window="box"), r"Nft is 0"),
        (dict(Nft=2**31, window="box"), r"Nft = 2147483648 is too large.*at most 2147483647"),
        (dict(Nft=2**63, window="box"), r"too large"),
    ],
)
def test_parameters_the_engine_cannot_work_with(kwargs, pattern):
    with pytest.raises(ValueError, match=pattern):
        Brelix(**kwargs)


@pytest.mark.filterwarnings("ignore:Mean of empty slice:RuntimeWarning", "ignore:invalid value:RuntimeWarning")
def test_zero_length_window_keeps_the_window_sources_error(monkeypatch):
    import vantel.brelix

    with pytest.raises(ValueError, match="Nx=0"):  # SciPy refuses a window of length 0
        Brelix(0)

    class EmptyWindows:
        @staticmethod
        def get_window(window, nft):
            return np.zeros(0)

    monkeypatch.setattr(vantel.brelix, "signal", EmptyWindows)
    with pytest.raises(IndexError, match=r"^Out of bounds on buffer access \(axis 0\)$"):
        Brelix(0)
    with pytest.raises(IndexError, match=r"^Out of bounds on buffer access \(axis 0\)$"):
        Brelix(64)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        (dict(), TypeError),                      # Nft and rbw both None: rate / None
        (dict(rbw=0), ZeroDivisionError),
        (dict(rbw=0.0, rate=2.0), ZeroDivisionError),
        (dict(Nft="x"), ValueError),
        (dict(Nft=[256]), TypeError),
        (dict(Nft=float("nan")), ValueError),
        (dict(Nft=float("inf")), OverflowError),
        (dict(Nft=256, rate="fast"), TypeError),
        (dict(Nft=256, rate=None), TypeError),
        (dict(Nft=256, step="half"), ValueError),  # int(256 * "half")
        (dict(Nft=256, step=None), TypeError),
        (dict(Nft=256, window="no such window"), ValueError),
    ],
)
def test_errors_of_python_arithmetic_and_scipy_propagate(kwargs, error):
    with pytest.raises(error):
        Brelix(**kwargs)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1, 2, 3, 4, 5, 6, 7, 8), {}, "__cinit__() takes at most 7 positional arguments (8 given)"),
        ((256,), dict(Nft=128), "__cinit__() got multiple values for keyword argument 'Nft'"),
        ((None, None, 1, "hann", 0.5, 1), dict(threads=2), "__cinit__() got multiple values for keyword argument 'threads'"),
        ((), dict(Nft=256, nft=3), "__cinit__() got an unexpected keyword argument 'nft'"),
    ],
)
def test_binding_messages(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        Brelix(*args, **kwargs)
    assert str(info.value) == message


def test_non_string_keyword_is_refused():
    with pytest.raises(TypeError):
        Brelix.__new__(Brelix, **{1: 2})


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("window", ["hann", "hamming", ("kaiser", 5.0), ("gaussian", 20.0)])
def test_window_reaches_the_engine_with_mean_one(window, threads):
    # A constant input c through a mean-1 window w gives bin 0 = c^2 * sum(w)^2 / (Nft * rate)
    # per segment (halved, doubled): with sum(w) = Nft that is c^2 * Nft / rate.
    e = Brelix(200, window=window, threads=threads, rate=2.0)
    p = e.psd(np.full(2000, 3.0))
    assert p[0] == pytest.approx(9.0 * 200 / 2.0, rel=1e-12)


def test_box_means_no_window():
    x = np.random.default_rng(6).standard_normal(1000)
    want, _ = model_psd(x, 100, 50, 1.0, window="box")
    assert_close(Brelix(100, window="box").psd(x), want)


def test_window_compared_with_box_by_python_inequality():
    class Box(str):
        pass

    assert Brelix(64, window=Box("box")).psd(np.ones(64))[0] == pytest.approx(64.0)

    class Never:
        def __ne__(self, other):
            raise ArithmeticError("no comparison")

    with pytest.raises(ArithmeticError, match="no comparison"):
        Brelix(64, window=Never())


def failing_constructions_without_growth():
    from process_memory import resident_bytes

    def fail_often(rounds):
        for _ in range(rounds):
            try:
                Brelix(2**16, threads=4, dtype=np.float32)
            except RuntimeError:
                pass
            try:
                Brelix(2**16, threads=2, window="no such window")
            except ValueError:
                pass

    fail_often(200)
    before = resident_bytes()
    fail_often(2000)
    growth = resident_bytes() - before
    assert growth < 20 * 2**20, growth


@pytest.mark.measures_process
def test_failed_construction_leaves_no_instance_and_no_engine(run_function):
    # Thousands of constructions that fail after the engine was made: the
    # engines (and their FFTW buffers) must go with the half-built instances.
    run_function(failing_constructions_without_growth)
