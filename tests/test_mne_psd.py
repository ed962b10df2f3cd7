"""vantel.mne.psd_array_welch and psd_array_multitaper against MNE-Python
itself, on tables of arguments: every output and average, adaptive weights
with and without low_bias, both normalizations, fmin/fmax edges, odd
lengths; MNE's errors and warnings."""

import warnings

import numpy as np
import pytest

mne_tf = pytest.importorskip("mne.time_frequency")

from vantel.mne import psd_array_multitaper, psd_array_welch  # noqa: E402

SFREQ = 250.0


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    t = np.arange(2001) / SFREQ
    return rng.standard_normal((2, 3, 2001)) + np.sin(2 * np.pi * 10.3 * t)


def mne(function, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # joblib's absence, deprecations
        return getattr(mne_tf, function)(*args, verbose=False, **kwargs)


def assert_like(got, expected):
    assert got.shape == expected.shape and got.dtype == expected.dtype
    scale = np.nanmax(np.abs(expected)) if expected.size else 1.0
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-10 * scale)


def assert_phase_like(got, expected):
    """The phase of complex coefficients within 1e-8 where the amplitude is
    not negligible."""
    defined = np.abs(expected) > 1e-6 * np.abs(expected).max()
    difference = np.angle(got[defined] * np.conj(expected[defined]))
    assert np.abs(difference).max() < 1e-8


WELCH = [
    dict(),
    dict(average=None),
    dict(average=False, n_per_seg=200, n_overlap=50, n_fft=300),
    dict(average="median", n_overlap=128),
    dict(average="median", n_fft=512, fmin=10.0, fmax=30.0),
    dict(window="hann", remove_dc=False, fmin=0.0, fmax=SFREQ / 2),
    dict(fmin=SFREQ / 256 * 3, fmax=SFREQ / 256 * 3),  # one bin, on its edges
    dict(n_fft=2001),  # the whole odd-length signal, one segment
    dict(n_per_seg=5000, n_fft=4096),  # n_per_seg past the signal: its length
    dict(window=("tukey", 0.3), n_per_seg=101, n_overlap=100, average="median"),
]


@pytest.mark.parametrize("output", ["power", "complex"])
@pytest.mark.parametrize("kwargs", WELCH, ids=str)
def test_welch_equals_mne(data, kwargs, output):
    expected, freqs = mne("psd_array_welch", data, SFREQ, output=output, **kwargs)
    got, got_freqs = psd_array_welch(data, SFREQ, output=output, n_jobs=2, **kwargs)
    np.testing.assert_array_equal(got_freqs, freqs)
    assert_like(got, expected)
    if output == "complex":
        assert_phase_like(got, expected)


@pytest.mark.parametrize("shape", [(2001,), (5, 1000), (1, 2, 2, 777)])
def test_welch_shapes_and_dtypes(shape):
    x = np.random.default_rng(1).standard_normal(shape)
    for dtype in (np.float64, np.float32):
        expected = mne("psd_array_welch", x.astype(dtype), SFREQ, average=None)[0]
        got = psd_array_welch(x.astype(dtype), SFREQ, average=None)[0]
        assert got.shape == expected.shape and got.dtype == expected.dtype
        np.testing.assert_allclose(got, expected, rtol=0, atol=1e-5 * np.abs(expected).max())


def test_welch_non_finite_as_mne(data):
    x = data.reshape(-1, data.shape[-1]).copy()
    x[1, 50] = np.inf
    x[4, 999] = np.nan
    with pytest.warns(RuntimeWarning, match="Non-finite values"):
        got = psd_array_welch(x, SFREQ)[0]
    expected = mne("psd_array_welch", x, SFREQ)[0]
    assert_like(got, expected)
    assert np.isnan(got[[1, 4]]).all() and not np.isnan(got[[0, 2, 3, 5]]).any()


@pytest.mark.parametrize("average", ["mean", "median"])
def test_welch_aligned_nans_are_bad_spans(data, average):
    x = data.copy()
    x[..., 700:760] = np.nan  # the same samples of every channel: an annotation
    x[..., 1900:] = np.nan  # a short last span, analysed with a shorter window
    expected = mne("psd_array_welch", x, SFREQ, average=average)[0]
    assert_like(psd_array_welch(x, SFREQ, average=average)[0], expected)


MULTITAPER = [  # bandwidth, adaptive, low_bias, normalization, fmin, fmax, remove_dc
    (None, False, True, "length", 0.0, np.inf, True),
    (None, True, True, "full", 0.0, np.inf, True),
    (1.0, True, False, "length", 5.0, 40.0, True),
    (2.0, True, True, "full", 0.0, 62.5, False),
    (3.0, False, False, "full", 125.0, 125.0, True),  # Nyquist alone (an even length below)
    (0.6, True, True, "length", 10.0, 12.0, True),  # 2 tapers: MNE's fixed weights, with its warning
    (8.0, False, True, "length", 20.3, 19.0, True),  # no bins at all
]


@pytest.mark.parametrize("n", [2001, 1500])
@pytest.mark.parametrize("output", ["power", "complex"])
@pytest.mark.parametrize("bandwidth, adaptive, low_bias, normalization, fmin, fmax, remove_dc", MULTITAPER)
def test_multitaper_equals_mne(data, n, output, bandwidth, adaptive, low_bias, normalization, fmin, fmax, remove_dc):
    kwargs = dict(bandwidth=bandwidth, adaptive=adaptive, low_bias=low_bias, normalization=normalization, fmin=fmin,
                  fmax=fmax, remove_dc=remove_dc, output=output)
    x = data[..., :n]
    expected = mne("psd_array_multitaper", x, SFREQ, **kwargs)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        got = psd_array_multitaper(x, SFREQ, n_jobs=2, **kwargs)
    assert len(got) == len(expected)
    np.testing.assert_array_equal(got[1], expected[1])
    assert_like(got[0], expected[0])
    if output == "complex":
        if expected[0].size:
            assert_phase_like(got[0], expected[0])
        assert_like(got[2], expected[2])


def test_multitaper_one_dimensional_and_threads(data):
    x = data[0, 0]
    expected = mne("psd_array_multitaper", x, SFREQ, adaptive=True, bandwidth=2.0)[0]
    for jobs in (1, 2, -1):
        assert_like(psd_array_multitaper(x, SFREQ, adaptive=True, bandwidth=2.0, n_jobs=jobs)[0], expected)


def test_multitaper_warnings_as_mne(data):
    with pytest.warns(RuntimeWarning, match="low number of tapers"):
        psd_array_multitaper(data, SFREQ, bandwidth=0.3, adaptive=True)
    with pytest.warns(RuntimeWarning, match="did not converge"):
        psd_array_multitaper(data, SFREQ, bandwidth=2.0, adaptive=True, max_iter=1)
    with pytest.warns(RuntimeWarning, match="low_bias"):
        got = psd_array_multitaper(data[..., :40], SFREQ, bandwidth=SFREQ / 40)[0]  # NW 0.5: one taper of ratio < 0.9
    assert_like(got, mne("psd_array_multitaper", data[..., :40], SFREQ, bandwidth=SFREQ / 40)[0])


BAD = [  # function, arguments, exception, message
    ("psd_array_welch", dict(n_fft=4000), ValueError, "n_fft is not allowed to be > n_times"),
    ("psd_array_welch", dict(n_overlap=256), ValueError, "n_overlap cannot be greater than n_per_seg"),
    ("psd_array_welch", dict(average="max"), ValueError, "Invalid value for the 'average' parameter"),
    ("psd_array_welch", dict(output="phase"), ValueError, "Invalid value for the 'output' parameter"),
    ("psd_array_welch", dict(n_fft=256.0), TypeError, "n_fft must be an int"),
    ("psd_array_welch", dict(fmin=200.0, fmax=100.0), ValueError, "No frequencies found"),
    ("psd_array_multitaper", dict(normalization="density"), ValueError,
     "Invalid value for the 'normalization' parameter"),
    ("psd_array_multitaper", dict(bandwidth=0.01), ValueError, "normalized half-bandwidth"),
    ("psd_array_multitaper", dict(bandwidth=SFREQ), ValueError, "half-bandwidth|M/2"),  # tapers past the data
]


@pytest.mark.parametrize("function, kwargs, error, message", BAD)
def test_bad_arguments_as_mne(data, function, kwargs, error, message):
    with pytest.raises(error, match=message):
        mne(function, data, SFREQ, **kwargs)
    import vantel.mne

    with pytest.raises(error, match=message):
        getattr(vantel.mne, function)(data, SFREQ, **kwargs)
