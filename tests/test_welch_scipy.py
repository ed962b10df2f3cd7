"""vantel.welch, csd and coherence against the installed SciPy as the oracle:
one table of cases over every option and input dtype, each compared for
frequencies, shape, dtype and values (1e-10 of the largest value in double
precision, 1e-5 in single)."""

import contextlib

import numpy as np
import pytest
import scipy.signal

import vantel

RNG = np.random.default_rng(1234)


def signal_of(shape, dtype, seed=0):
    rng = np.random.default_rng(seed)
    n = shape[-1] if shape else 0
    t = np.arange(n)
    base = 2.0 + 0.01 * t + np.sin(0.2 * t)  # an offset and a ramp for the detrends to remove
    x = base + rng.standard_normal(shape)
    if np.dtype(dtype).kind == "c":
        x = x + 1j * (rng.standard_normal(shape) - 0.5 + np.cos(0.05 * t))
    if np.dtype(dtype).kind in "iu":
        x = np.round(x * 100)
    return x.astype(dtype)


def tolerance(dtype):
    return 1e-5 if np.result_type(dtype, np.complex64) == np.complex64 else 1e-10


def assert_same(got, want, rel):
    (fg, pg), (fw, pw) = got, want
    np.testing.assert_allclose(fg, fw, rtol=1e-15, atol=0)
    assert pg.shape == pw.shape
    assert pg.dtype == pw.dtype
    scale = np.max(np.abs(pw)) if pw.size else 1.0
    np.testing.assert_allclose(pg, pw, rtol=0, atol=rel * scale)


# (name, shape, dtype, keyword arguments)
CASES = [
    ("defaults", (3000,), np.float64, {}),
    ("float32", (3000,), np.float32, {}),
    ("complex128", (3000,), np.complex128, {}),
    ("complex64", (3000,), np.complex64, {"nperseg": 100}),
    ("int16", (3000,), np.int16, {"nperseg": 128}),
    ("int64", (3000,), np.int64, {"nperseg": 128}),
    ("window_by_name", (2000,), np.float64, {"window": "blackman", "nperseg": 200}),
    ("window_tuple", (2000,), np.float64, {"window": ("tukey", 0.3), "nperseg": 150}),
    ("window_array", (2000,), np.float64, {"window": np.hamming(77)}),
    ("nperseg_longer_than_signal", (200,), np.float64, {"nperseg": 256}),
    ("noverlap_and_odd_nfft", (2000,), np.float64, {"nperseg": 100, "noverlap": 70, "nfft": 151}),
    ("even_nfft_padding", (2000,), np.float64, {"nperseg": 100, "noverlap": 10, "nfft": 256}),
    ("odd_nperseg", (2001,), np.float64, {"nperseg": 99}),
    ("gaps_between_segments", (2000,), np.float64, {"nperseg": 64, "noverlap": -20}),
    ("detrend_linear", (2000,), np.float64, {"nperseg": 128, "detrend": "linear"}),
    ("detrend_false", (2000,), np.float64, {"nperseg": 128, "detrend": False}),
    ("detrend_callable", (700,), np.float64, {"nperseg": 64, "detrend": lambda s: s - np.median(s)}),
    ("two_sided_real", (2000,), np.float64, {"nperseg": 128, "return_onesided": False}),
    ("spectrum_scaling", (2000,), np.float64, {"nperseg": 128, "scaling": "spectrum", "fs": 250.0}),
    ("median_odd_segments", (2000,), np.float64, {"nperseg": 128, "average": "median"}),
    ("median_even_segments", (2112,), np.float64, {"nperseg": 128, "average": "median"}),
    ("median_complex64", (2000,), np.complex64, {"nperseg": 128, "average": "median"}),
    ("single_segment", (128,), np.float64, {"nperseg": 128}),
    ("n_equals_one", (1,), np.float64, {}),
    ("nd_last_axis", (2, 3, 600), np.float64, {"nperseg": 64}),
    ("nd_first_axis", (600, 2, 3), np.float64, {"nperseg": 64, "axis": 0}),
    ("nd_middle_axis_linear", (2, 600, 3), np.float32, {"nperseg": 64, "axis": 1, "detrend": "linear"}),
    ("nd_negative_axis_complex", (3, 500, 2), np.complex128, {"nperseg": 50, "axis": -2}),
]


def expect_warnings(dtype, kwargs, n):
    """Our warnings: SciPy's nperseg fallback, and the switch to two sides for
    complex input (which SciPy 1.17 makes silently)."""
    stack = contextlib.ExitStack()
    window = kwargs.get("window", "hann")
    nperseg = kwargs.get("nperseg")
    if isinstance(window, (str, tuple)) and (nperseg if nperseg is not None else 256) > n:
        stack.enter_context(pytest.warns(UserWarning, match="is greater than signal length"))
    if np.dtype(dtype).kind == "c" and kwargs.get("return_onesided", True):
        stack.enter_context(pytest.warns(UserWarning, match="Input data is complex"))
    return stack


def scipy_warnings(dtype, kwargs, n):
    stack = contextlib.ExitStack()
    window = kwargs.get("window", "hann")
    nperseg = kwargs.get("nperseg")
    if isinstance(window, (str, tuple)) and (nperseg if nperseg is not None else 256) > n:
        stack.enter_context(pytest.warns(UserWarning))
    return stack


@pytest.mark.parametrize(
    "function, name, shape, dtype, kwargs",
    [pytest.param(function, *case, id=f"{function}-{case[0]}") for function in ("welch", "csd", "coherence")
     for case in CASES
     # SciPy's coherence fails on complex input: test_welch_extras checks ours against a model.
     if not (function == "coherence" and np.dtype(case[2]).kind == "c")],
)
def test_matches_scipy(function, name, shape, dtype, kwargs):
    axis = kwargs.get("axis", -1)
    n = shape[axis]
    x = signal_of(shape, dtype, seed=1)
    y = signal_of(shape, dtype, seed=2)
    x_before = x.copy()
    if function == "welch":
        args = (x,)
    elif function == "csd":
        args = (x, y)
    else:
        kwargs = {k: v for k, v in kwargs.items() if k not in ("return_onesided", "scaling", "average")}
        args = (x, y)
    ours = getattr(vantel, function)
    theirs = getattr(scipy.signal, function)
    with expect_warnings(dtype, kwargs, n) if function != "coherence" else scipy_warnings(dtype, kwargs, n):
        got = ours(*args, **kwargs)
    with scipy_warnings(dtype, kwargs, n), np.errstate(invalid="ignore"):  # SciPy's 0/0 of one-point coherence
        want = theirs(*args, **kwargs)
    assert_same(got, want, tolerance(dtype))
    np.testing.assert_array_equal(x, x_before)  # the input is read, never written


@pytest.mark.parametrize("dtype", [np.float32, np.complex64])
def test_single_precision_within_1e5_of_double(dtype):
    x = signal_of((5, 40000), dtype, seed=3)
    wide = np.complex128 if np.dtype(dtype).kind == "c" else np.float64
    with contextlib.ExitStack() as stack:
        if np.dtype(dtype).kind == "c":
            stack.enter_context(pytest.warns(UserWarning))
        f32, p32 = vantel.welch(x, nperseg=1000, average="median")
    with contextlib.ExitStack() as stack:
        if np.dtype(dtype).kind == "c":
            stack.enter_context(pytest.warns(UserWarning))
        f64, p64 = vantel.welch(x.astype(wide), nperseg=1000, average="median")
    assert p32.dtype == np.float32
    np.testing.assert_allclose(p32, p64, rtol=0, atol=1e-5 * np.abs(p64).max())


def test_same_object_as_x_and_y_is_a_power_spectrum():
    x = signal_of((1000,), np.float64)
    f, p = vantel.csd(x, x, nperseg=100)
    fs, ps = scipy.signal.csd(x, x, nperseg=100)
    assert_same((f, p), (fs, ps), 1e-10)
    assert p.dtype == np.float64


@pytest.mark.parametrize(
    "x_shape, y_shape",
    [((3, 1, 500), (4, 500)), ((3, 500), (500,)), ((2, 500), (2, 420)), ((500, 3), (450, 3))],
    ids=["broadcast", "broadcast_1d", "x_longer", "y_shorter_axis0"],
)
def test_csd_broadcasts_and_zero_pads_like_scipy(x_shape, y_shape):
    axis = 0 if x_shape[0] == 500 else -1
    x = signal_of(x_shape[::-1], np.float64, 4).T if axis == 0 else signal_of(x_shape, np.float64, 4)
    y = signal_of(y_shape[::-1], np.float64, 5).T if axis == 0 else signal_of(y_shape, np.float64, 5)
    got = vantel.csd(x, y, nperseg=64, axis=axis)
    want = scipy.signal.csd(x, y, nperseg=64, axis=axis)
    assert_same(got, want, 1e-10)


@pytest.mark.parametrize(
    "x_length, y_length, kwargs",
    [(1000, 600, dict(nperseg=64)), (600, 1000, dict(nperseg=64, noverlap=10)),
     (1000, 100, dict(nperseg=256, nfft=512)), (2000, 1900, dict(nperseg=128, detrend="linear"))],
    ids=["y_shorter", "x_shorter", "shorter_than_nperseg", "few_missing"],
)
@pytest.mark.filterwarnings("ignore:nperseg=256 is greater than signal length")
def test_coherence_of_unequal_lengths_like_scipy(x_length, y_length, kwargs):
    """SciPy's coherence takes each auto spectrum from its input alone and only
    the cross spectrum from the zero-padded pair."""
    x = signal_of((2, max(x_length, y_length)), np.float64, 7)
    y = x + signal_of(x.shape, np.float64, 8)
    x, y = x[:, :x_length], y[:, :y_length]
    assert_same(vantel.coherence(x, y, **kwargs), scipy.signal.coherence(x, y, **kwargs), 1e-10)


def test_coherence_refuses_a_shorter_input_whose_own_spectrum_has_other_frequencies():
    # SciPy's welch of the 100 samples falls back to nperseg=100: 51 frequencies against 129.
    with pytest.warns(UserWarning, match="greater than signal length"), pytest.raises(ValueError, match="51 frequencies"):
        vantel.coherence(np.ones(1000), np.ones(100), nperseg=256)


@pytest.mark.parametrize("function", ["welch", "csd", "coherence"])
@pytest.mark.parametrize("shape", [(0,), (3, 0), (0, 5)])
def test_empty_input_like_scipy(function, shape):
    x = np.zeros(shape)
    args = (x,) if function == "welch" else (x, np.zeros(shape))
    f, p = getattr(vantel, function)(*args)
    if function == "coherence":
        fs, ps = scipy.signal.csd(*args)  # SciPy's coherence fails on empty input; its csd's shapes are right
    else:
        fs, ps = getattr(scipy.signal, function)(*args)
    assert f.shape == fs.shape and p.shape == ps.shape and p.dtype == ps.dtype


def test_misaligned_and_big_endian_input():
    x = signal_of((3000,), np.float64, 6)
    raw = np.zeros(x.nbytes + 1, dtype=np.uint8)
    misaligned = np.frombuffer(raw.data, dtype=np.float64, count=x.size, offset=1)
    assert not misaligned.flags.aligned
    misaligned = misaligned.view()
    raw[1:] = x.view(np.uint8)
    want = scipy.signal.welch(x, nperseg=200)
    assert_same(vantel.welch(misaligned, nperseg=200), want, 1e-10)
    assert_same(vantel.welch(x.astype(">f8"), nperseg=200), want, 1e-10)
    assert_same(vantel.welch(x[::-1], nperseg=200), scipy.signal.welch(x[::-1], nperseg=200), 1e-10)
