"""psd and cross beyond the numbers: argument forms, checks and their order,
conversions, the typed-view errors, symmetries and the sign convention."""

import numpy as np
import pytest

from vantel.brelix import Brelix

NFT = 64

@pytest.fixture(params=[1, 2], ids=["single", "threaded"])
def estimator(request):
    return Brelix(NFT, threads=request.param)


def signal(n, seed=0):
    return np.random.default_rng(seed).standard_normal(n)


class TestPsd:
    def test_length_check(self, estimator):
        with pytest.raises(RuntimeError, match="^array not long enough for 1 fft$"):
            estimator.psd(np.zeros(NFT - 1))
        with pytest.raises(RuntimeError, match="^array not long enough for 1 fft$"):
            estimator.psd([])
        estimator.psd(np.zeros(NFT))
        assert estimator.Navg == 1

    def test_failed_call_keeps_navg(self, estimator):
        estimator.psd(np.zeros(NFT * 3))
        with pytest.raises(RuntimeError):
            estimator.psd(np.zeros(3))
        assert estimator.Navg == 5

    @pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((), {"X": np.zeros(64)})])
    def test_one_positional_argument_only(self, estimator, args, kwargs):
        with pytest.raises(TypeError):
            estimator.psd(*args, **kwargs)

    def test_object_without_length(self, estimator):
        with pytest.raises(TypeError):
            estimator.psd(3.0)

    def test_list_of_floats_is_converted(self, estimator):
        x = signal(300)
        np.testing.assert_array_equal(estimator.psd(list(x)), estimator.psd(x))

    def test_non_contiguous_input(self, estimator):
        x = signal(600)
        np.testing.assert_array_equal(estimator.psd(x[::2]), estimator.psd(x[::2].copy()))

    def test_read_only_input_is_refused_but_its_copy_accepted(self, estimator):
        x = signal(300)
        x.flags.writeable = False
        with pytest.raises(ValueError, match="read-only"):
            estimator.psd(x)
        estimator.psd(x.copy())

    def test_input_is_not_modified(self, estimator):
        x = signal(300)
        kept = x.copy()
        estimator.psd(x)
        np.testing.assert_array_equal(x, kept)

    @pytest.mark.parametrize(
        "dtype, found",
        [
            ("f4", "'float'"), ("c16", "'complex double'"), ("c8", "'complex float'"), ("i8", "'long'"),
            ("i4", "'int'"), ("i2", "'short'"), ("u1", "'unsigned char'"), ("u8", "'unsigned long'"),
            ("?", "'bool'"), ("O", "Python object"), ("S3", "a string"), ("U2", "unparseable format string"),
            ("f2", "unparseable format string"), ("g", "'long double'"), ("G", "'complex long double'"),
        ],
    )
    def test_dtype_mismatch_message(self, estimator, dtype, found):
        with pytest.raises(ValueError) as info:
            estimator.psd(np.ones(NFT, dtype=dtype))
        assert str(info.value) == f"Buffer dtype mismatch, expected 'double' but got {found}"

    def test_list_of_ints_is_not_converted(self, estimator):
        with pytest.raises(ValueError, match="^Buffer dtype mismatch, expected 'double' but got"):
            estimator.psd(list(range(NFT)))

    def test_two_dimensional_input(self, estimator):
        with pytest.raises(ValueError, match=r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$"):
            estimator.psd(np.zeros((NFT, 2)))
        with pytest.raises(RuntimeError, match="not long enough"):  # the length check comes first
            estimator.psd(np.zeros((NFT - 1, 5)))

    def test_big_endian_input(self, estimator):
        with pytest.raises(ValueError, match="^Big-endian buffer not supported on little-endian compiler$"):
            estimator.psd(np.zeros(NFT, dtype=">f8"))

    def test_each_call_returns_a_fresh_result(self, estimator):
        x = signal(500)
        a, b = estimator.psd(x), estimator.psd(x)
        assert a is not b
        np.testing.assert_array_equal(a, b)


class TestCross:
    @pytest.mark.parametrize(
        "args, kwargs, message",
        [
            ((), {}, "cross() takes exactly 2 positional arguments (0 given)"),
            ((1,), {}, "cross() takes exactly 2 positional arguments (1 given)"),
            ((1, 2, 3), {}, "cross() takes exactly 2 positional arguments (3 given)"),
            ((1, 2, 3), {"X": 1}, "cross() takes exactly 2 positional arguments (3 given)"),
            ((), {"Y": 1}, "cross() takes exactly 2 positional arguments (0 given)"),
            ((), {"X": 1}, "cross() takes exactly 2 positional arguments (1 given)"),
            ((1,), {"Z": 1}, "cross() takes exactly 2 positional arguments (1 given)"),
            ((1, 2), {"Z": 1}, "cross() got an unexpected keyword argument 'Z'"),
            ((1, 2), {"X": 1}, "cross() got multiple values for keyword argument 'X'"),
            ((1,), {"Y": 2, "X": 3}, "cross() got multiple values for keyword argument 'X'"),
        ],
    )
    def test_argument_errors(self, estimator, args, kwargs, message):
        with pytest.raises(TypeError) as info:
            estimator.cross(*args, **kwargs)
        assert str(info.value) == message

    def test_keywords(self, estimator):
        x, y = signal(300, 1), signal(300, 2)
        want = estimator.cross(x, y)
        for got in (estimator.cross(X=x, Y=y), estimator.cross(Y=y, X=x), estimator.cross(x, Y=y)):
            for a, b in zip(got, want):
                np.testing.assert_array_equal(a, b)

    def test_same_signal(self, estimator):
        x = signal(1000)
        sxx, syy, sxy = estimator.cross(x, x)
        scale = sxx.max()
        np.testing.assert_allclose(syy, sxx, atol=1e-14 * scale)
        np.testing.assert_allclose(sxy.real, sxx, atol=1e-14 * scale)
        np.testing.assert_allclose(sxy.imag, 0, atol=1e-14 * scale)
        np.testing.assert_allclose(estimator.psd(x), sxx, atol=1e-14 * scale)

    def test_swapped_inputs(self, estimator):
        x, y = signal(1000, 1), signal(1000, 2)
        a = estimator.cross(x, y)
        b = estimator.cross(y, x)
        scale = max(a[0].max(), a[1].max())
        np.testing.assert_allclose(a[0], b[1], atol=1e-14 * scale)
        np.testing.assert_allclose(a[1], b[0], atol=1e-14 * scale)
        np.testing.assert_allclose(a[2], np.conj(b[2]), atol=1e-14 * scale)

    @pytest.mark.parametrize("threads", [1, 3])
    def test_sign_convention(self, threads):
        # y is x a quarter period later in time: Sxy[k] = Sxx[k] e^{+i pi/2}.
        e = Brelix(NFT, window="box", threads=threads)
        k = 4
        n = np.arange(NFT * 10)
        x = np.cos(2 * np.pi * k * n / NFT)
        y = np.cos(2 * np.pi * k * (n - NFT / (4 * k)) / NFT)
        sxx, _, sxy = e.cross(x, y)
        assert sxy[k].imag == pytest.approx(sxx[k], rel=1e-12)
        assert abs(sxy[k].real) < 1e-12 * sxx[k]

    def test_inputs_not_modified_and_results_fresh(self, estimator):
        x, y = signal(500, 1), signal(500, 2)
        kept = x.copy(), y.copy()
        first = estimator.cross(x, y)
        second = estimator.cross(x, y)
        np.testing.assert_array_equal(x, kept[0])
        np.testing.assert_array_equal(y, kept[1])
        for a, b in zip(first, second):
            assert a is not b
            np.testing.assert_array_equal(a, b)

    def test_fewer_segments_than_workers(self):
        x, y = signal(NFT * 2, 3), signal(NFT * 2, 4)  # 3 segments, 8 workers
        want = Brelix(NFT).cross(x, y)
        e = Brelix(NFT, threads=8)
        got = e.cross(x, y)
        assert e.Navg == 3
        for a, b in zip(got, want):
            np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-12 * np.abs(b).max())


def _read_only(n):
    x = np.zeros(n)
    x.flags.writeable = False
    return x


# The checks psd and cross make, each with the inputs that fail it and what the
# caller sees; cross runs them in this order, so the inputs of a row pass the
# checks of every row above it. X alone goes to psd, X and Y to cross.
CHECKS = [
    ("lengths differ", [1.0] * NFT, np.zeros(NFT + 1, np.float32), RuntimeError,
     "^can only do cross correlation on same length arrays$", ("cross",)),
    ("lists have no dtype", [1.0] * NFT, [1.0] * NFT, AttributeError, "dtype", ("cross",)),
    ("dtypes differ", np.zeros(3), np.zeros(3, np.float32), RuntimeError, "^dtypes must be the same$", ("cross",)),
    ("byte orders differ", np.zeros(NFT), np.zeros(NFT, ">f8"), RuntimeError, "^dtypes must be the same$",
     ("cross",)),
    ("empty", np.zeros(0), np.zeros(0), RuntimeError, "^array not long enough for 1 fft$", ("psd", "cross")),
    ("shorter than Nft", np.zeros(NFT - 1), np.zeros(NFT - 1), RuntimeError, "^array not long enough for 1 fft$",
     ("psd", "cross")),
    ("float32", np.zeros(NFT, np.float32), np.zeros(NFT, np.float32), ValueError,
     "^Buffer dtype mismatch, expected 'double' but got 'float'$", ("psd", "cross")),
    ("read-only", _read_only(NFT), np.zeros(NFT), ValueError, "read-only", ("psd", "cross")),
    ("two-dimensional", np.zeros((NFT, 2)), np.zeros((NFT, 2)), ValueError,
     r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$", ("psd", "cross")),
    ("big-endian", np.zeros(NFT, ">f8"), np.zeros(NFT, ">f8"), ValueError,
     "^Big-endian buffer not supported on little-endian compiler$", ("psd", "cross")),
]


@pytest.mark.parametrize(
    "method, x, y, error, pattern",
    [pytest.param(m, x, y, error, pattern, id=f"{m}: {name}") for name, x, y, error, pattern, ms in CHECKS for m in ms],
)
def test_checks(estimator, method, x, y, error, pattern):
    with pytest.raises(error, match=pattern):
        estimator.psd(x) if method == "psd" else estimator.cross(x, y)
