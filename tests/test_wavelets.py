"""vantel.cwt, ricker and morlet2 against SciPy 1.14's documented definition,
written here in NumPy: for each width, the wavelet of min(10 * width, n)
points, conjugated and reversed, convolved with the data and centred on the
full convolution ('same')."""

import warnings

import numpy as np
import pytest

import vantel
from vantel import _filter_bank


def cwt_model(data, wavelet, widths, **kwargs):
    rows = []
    for width in widths:
        h = np.conj(np.asarray(wavelet(np.min([10 * width, len(data)]), width, **kwargs))[::-1])
        full = np.convolve(data, h)
        rows.append(full[(len(h) - 1) // 2:][:len(data)])
        if len(h) <= len(data):  # the same thing as NumPy's own 'same' mode
            np.testing.assert_array_equal(rows[-1], np.convolve(data, h, mode="same"))
    return np.array(rows)


def chirp_wavelet(points, width, *, rate=0.3):
    """Any callable is a wavelet: complex, with a keyword argument."""
    x = np.arange(points) - (points - 1) / 2
    return np.exp(-((x / width) ** 2) + 1j * rate * x**2 / width) / np.sqrt(width)


def too_long(points, width):
    """A callable ignoring the length it is asked for: longer than the data."""
    return vantel.ricker(3 * int(points) + 7, width)


@pytest.fixture(scope="module")
def signals():
    rng = np.random.default_rng(7)
    real = rng.standard_normal(257).cumsum()
    return {"real": real, "complex": real + 1j * rng.standard_normal(257)}


CASES = [  # wavelet, widths, kwargs
    (vantel.ricker, np.arange(1, 31), {}),
    (vantel.morlet2, np.arange(1, 31), {}),
    (vantel.morlet2, [0.4, 1.55, 7.25, 25.6, 300.0], {"w": 6.0}),  # float widths; 10 * width beyond the data
    (chirp_wavelet, [2, 5, 40], {"rate": 0.7}),
    (too_long, [1, 3, 30], {}),
]


@pytest.mark.parametrize("wavelet, widths, kwargs", CASES)
@pytest.mark.parametrize("kind", ["real", "complex"])
@pytest.mark.parametrize("threads", [1, 3])
def test_equals_the_definition(signals, wavelet, widths, kwargs, kind, threads):
    data = signals[kind]
    expected = cwt_model(data, wavelet, widths, **kwargs)
    complex_wavelet = np.iscomplexobj(wavelet(1, widths[0], **kwargs))
    dtype = np.complex128 if kind == "complex" and not complex_wavelet else None
    got = vantel.cwt(data, wavelet, widths, dtype=dtype, threads=threads, **kwargs)
    assert got.shape == (len(widths), len(data))
    assert got.dtype == (np.complex128 if complex_wavelet or dtype else np.float64)
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-10 * np.abs(expected).max())


@pytest.mark.parametrize("wavelet, dtype", [(vantel.ricker, np.float32), (vantel.morlet2, np.complex64),
                                            (vantel.ricker, np.complex64)])
@pytest.mark.parametrize("source", [np.float32, np.float64])
def test_single_precision(signals, wavelet, dtype, source):
    data = signals["real"].astype(source)
    widths = np.arange(1, 40, 3)
    got = vantel.cwt(data, wavelet, widths, dtype=dtype)
    assert got.dtype == dtype
    expected = cwt_model(data.astype(np.float64), wavelet, widths)
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-5 * np.abs(expected).max())


def test_batches_of_widths_give_the_same_rows(signals, monkeypatch):
    widths = np.arange(1, 60)
    whole = vantel.cwt(signals["real"], vantel.morlet2, widths)
    monkeypatch.setattr(_filter_bank, "_BATCH_TAPS", 100)
    monkeypatch.setattr(_filter_bank, "batch_taps", lambda threads, nfft: 100)
    np.testing.assert_allclose(vantel.cwt(signals["real"], vantel.morlet2, widths, threads=2), whole,
                               rtol=0, atol=1e-12 * np.abs(whole).max())


def test_a_complex_wavelet_into_a_real_dtype_keeps_the_real_part(signals):
    data = signals["real"]
    with pytest.warns(np.exceptions.ComplexWarning):
        got = vantel.cwt(data, vantel.morlet2, [2, 8], dtype=np.float64)
    np.testing.assert_allclose(got, cwt_model(data, vantel.morlet2, [2, 8]).real, atol=1e-12)


@pytest.mark.parametrize("dtype", [np.float16, np.longdouble, np.clongdouble])
def test_other_dtypes_are_filled_as_numpy_assigns(signals, dtype):
    data = signals["real"][:64]
    got = vantel.cwt(data, vantel.ricker, [1, 4], dtype=dtype)
    assert got.dtype == dtype
    np.testing.assert_allclose(got.astype(np.complex128), cwt_model(data, vantel.ricker, [1, 4]),
                               atol=3e-3 * np.abs(data).max())


def test_edges_and_input_untouched():
    one = np.array([2.0])
    np.testing.assert_allclose(vantel.cwt(one, vantel.ricker, [1, 5]), cwt_model(one, vantel.ricker, [1, 5]))
    assert vantel.cwt(np.zeros(0), vantel.ricker, [1, 2]).shape == (2, 0)
    data = np.arange(50.0)
    kept = data.copy()
    vantel.cwt(data[::2], vantel.morlet2, [3])  # a strided view
    np.testing.assert_array_equal(data, kept)
    np.testing.assert_allclose(vantel.cwt(list(range(30)), vantel.ricker, (2,)),
                               cwt_model(np.arange(30.0), vantel.ricker, (2,)), atol=1e-12)


@pytest.mark.parametrize("points, a", [(100, 4.0), (15.5, 1.55), (1, 2.0), (0, 1.0)])
def test_ricker_formula(points, a):
    x = np.arange(0, points) - (points - 1.0) / 2
    expected = 2 / (np.sqrt(3 * a) * np.pi**0.25) * (1 - (x / a) ** 2) * np.exp(-0.5 * (x / a) ** 2)
    np.testing.assert_allclose(vantel.ricker(points, a), expected, rtol=1e-14)


@pytest.mark.parametrize("M, s, w", [(100, 10.0, 5.0), (33, 2.5, 6.0), (1, 1.0, 5.0)])
def test_morlet2_formula(M, s, w):
    x = np.arange(0, M) - (M - 1.0) / 2
    expected = np.exp(1j * w * x / s) * np.exp(-0.5 * (x / s) ** 2) * np.pi**-0.25 * np.sqrt(1 / s)
    np.testing.assert_allclose(vantel.morlet2(M, s, w), expected, rtol=1e-13)
    if w == 5.0:
        np.testing.assert_array_equal(vantel.morlet2(M, s), vantel.morlet2(M, s, w))


@pytest.mark.parametrize("data, widths, match", [
    (np.ones(10), [1, 0], "positive"),
    (np.ones(10), [-2.0], "positive"),
    (np.ones(10), [1, np.nan], "positive and finite"),
    (np.ones(10), [np.inf], "positive and finite"),
    (np.ones(10), [], "non-empty"),
    (np.ones(10), [[1, 2]], "1-D"),
    (np.ones((2, 10)), [1], "1-D"),
    (np.float64(3.0), [1], "1-D"),
])
def test_bad_arguments(data, widths, match):
    with pytest.raises(ValueError, match=match):
        vantel.cwt(data, vantel.ricker, widths)


def test_bad_wavelets_and_threads():
    with pytest.raises(ValueError, match="non-empty 1-D"):
        vantel.cwt(np.ones(10), lambda m, w: np.zeros(0), [1])
    with pytest.raises(ValueError, match="threads"):
        vantel.cwt(np.ones(10), vantel.ricker, [1], threads=0)


@pytest.mark.parametrize("n", [1, 2, 7, 8, 97, 1000, 4097, 100001])
def test_transform_lengths_are_7_smooth_and_shortest(n):
    m = _filter_bank.fast_length(n)
    k = m
    for p in (2, 3, 5, 7):
        while k % p == 0:
            k //= p
    assert k == 1 and m >= n
    assert all(_filter_bank.fast_length(j) == m for j in range(n, m + 1))
