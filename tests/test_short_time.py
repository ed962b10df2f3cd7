"""vantel.spectrogram, stft, istft and the streaming Spectrogram against
SciPy's functions: results, (f, t), dtypes, warnings and errors."""

import math
import pickle
import re
import warnings

import numpy as np
import pytest
import scipy.signal

import vantel
from vantel import _engine


def signal(shape, dtype, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(shape) * 3 + 1 + np.linspace(0, 4, shape[-1])
    if np.dtype(dtype).kind == "c":
        x = x + 1j * rng.standard_normal(shape)
    if np.dtype(dtype).kind == "i":
        return np.round(x * 100).astype(dtype)
    return x.astype(dtype)


def run(function, *args, **kwargs):
    """function's result with the warnings it raised."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = function(*args, **kwargs)
    return result, [(w.category, str(w.message)) for w in caught]


def both(name, *args, **kwargs):
    """(our result, SciPy's), each with its warnings; `threads` is ours only."""
    threads = kwargs.pop("threads", None)
    ours = run(getattr(vantel, name), *args, **kwargs, **({} if threads is None else {"threads": threads}))
    return ours, run(getattr(scipy.signal, name), *args, **kwargs)


def assert_close(got, want, single=False):
    assert got.dtype == want.dtype and got.shape == want.shape
    tol = 2e-5 if single or want.dtype in (np.float32, np.complex64) else 1e-10
    scale = np.abs(want).max() if want.size else 0
    np.testing.assert_allclose(got, want, rtol=0, atol=tol * scale)


def assert_same_transform(ours, theirs):
    (got, got_warnings), (want, want_warnings) = ours, theirs
    assert got_warnings == want_warnings
    assert len(got) == len(want)
    for g, w in zip(got[:-1], want[:-1]):  # the axes, exactly
        assert g.dtype == w.dtype
        np.testing.assert_array_equal(g, w)
    assert_close(got[-1], want[-1])


# (shape, dtype, keyword arguments): each case is run in every mode.
SPECTROGRAM_CASES = [
    ((5000,), np.float64, {}),
    ((3, 4000), np.float32, dict(fs=100.0, nperseg=100, noverlap=30, nfft=128, detrend="linear",
                                 scaling="spectrum", threads=2)),
    ((2, 3000, 2), np.float64, dict(window="hann", nperseg=64, return_onesided=False, axis=1)),
    ((2, 3000, 2), np.float64, dict(nperseg=65, nfft=99, axis=-2, detrend=False)),
    ((2500,), np.complex128, dict(nperseg=50)),
    ((1500, 3), np.complex64, dict(nperseg=40, noverlap=0, axis=0)),
    ((4, 2000), np.int16, dict(nperseg=77, noverlap=-10)),
    ((200,), np.float64, dict(nperseg=300)),  # longer than the signal: shortened, with SciPy's warning
    ((3000,), np.float64, dict(window=np.kaiser(90, 5.0), noverlap=12)),
    ((2, 1000), np.float64, dict(nperseg=31, detrend=lambda s: s - np.median(s, axis=-1, keepdims=True))),
    ((1, 256), np.float64, dict(nperseg=256)),  # one segment
]


@pytest.mark.parametrize("mode", ["psd", "complex", "magnitude", "angle", "phase"])
@pytest.mark.parametrize("shape, dtype, kwargs", SPECTROGRAM_CASES)
def test_spectrogram_is_scipys(shape, dtype, kwargs, mode):
    x = signal(shape, dtype)
    ours, theirs = both("spectrogram", x, mode=mode, **kwargs)
    if mode in ("angle", "phase"):
        # An angle is only as defined as its transform: compare where the
        # magnitude stands above rounding, and modulo 2 pi (a real bin's angle
        # is pi or -pi by the sign of a zero imaginary part).
        (_, _, z), _ = run(scipy.signal.spectrogram, x, mode="complex",
                           **{k: v for k, v in kwargs.items() if k != "threads"})
        (got, got_warnings), (want, want_warnings) = ours, theirs
        assert got_warnings == want_warnings
        for g, w in zip(got[:-1], want[:-1]):
            np.testing.assert_array_equal(g, w)
        assert got[-1].dtype == want[-1].dtype and got[-1].shape == want[-1].shape
        turn = np.angle(np.exp(1j * (got[-1] - want[-1])))
        turn[np.abs(z) < 1e-6 * np.abs(z).max()] = 0
        np.testing.assert_allclose(turn, 0, atol=2e-4 if z.dtype == np.complex64 else 1e-8)
    else:
        assert_same_transform(ours, theirs)


STFT_CASES = [
    ((5000,), np.float64, {}),
    ((3, 4001), np.float32, dict(fs=8.0, nperseg=100, noverlap=80, boundary="even", scaling="psd", threads=2)),
    ((2, 3000, 2), np.float64, dict(nperseg=64, noverlap=50, boundary="odd", padded=False, axis=1)),
    ((2, 3000, 2), np.float64, dict(nperseg=65, nfft=80, noverlap=3, boundary="constant", axis=-2)),
    ((2500,), np.complex128, dict(nperseg=50, noverlap=45)),
    ((1500, 3), np.complex64, dict(nperseg=40, boundary=None, padded=True, axis=0)),
    ((1500,), np.float64, dict(nperseg=40, boundary=None, padded=False, return_onesided=False)),
    ((4, 2000), np.int16, dict(nperseg=77, noverlap=70, detrend="linear")),
    ((10,), np.float64, dict(nperseg=8, noverlap=7, boundary="even")),  # a segment in both extensions
    ((9,), np.float64, dict(nperseg=8, noverlap=2, boundary="odd")),
    ((100,), np.float64, dict(boundary="zeros")),  # 256 shortened to the signal, with SciPy's warning
    ((3000,), np.float64, dict(window=np.kaiser(90, 5.0), nperseg=90, noverlap=12, boundary="even")),
    ((2, 700), np.float64, dict(nperseg=31, detrend=lambda s: s - s.mean(axis=-1, keepdims=True), boundary="odd")),
]


@pytest.mark.parametrize("shape, dtype, kwargs", STFT_CASES)
def test_stft_is_scipys(shape, dtype, kwargs):
    x = signal(shape, dtype)
    assert_same_transform(*both("stft", x, **kwargs))


ISTFT_CASES = [
    # (signal dtype, stft keyword arguments, istft keyword arguments)
    (np.float64, dict(nperseg=64), {}),
    (np.float32, dict(nperseg=64), {}),
    (np.float64, dict(nperseg=64, noverlap=48, scaling="psd", fs=10.0), dict(noverlap=48, scaling="psd", fs=10.0)),
    (np.float32, dict(nperseg=65, nfft=80), dict(nperseg=65, nfft=80)),
    (np.complex128, dict(nperseg=50, return_onesided=False), dict(input_onesided=False)),
    (np.complex64, dict(nperseg=50, noverlap=10, return_onesided=False), dict(noverlap=10, input_onesided=False)),
    (np.float64, dict(nperseg=64, boundary=None), dict(boundary=False)),
    (np.float64, dict(nperseg=32, noverlap=0, window="hann"), dict(noverlap=0)),  # NOLA fails: SciPy's warning
    (np.float64, dict(nperseg=32, noverlap=5, window=("tukey", 0.5)), dict(noverlap=5, window=("tukey", 0.5))),
    (np.float64, dict(nperseg=16, noverlap=15), dict(noverlap=15, window=np.hanning(16))),
    (np.float64, dict(nperseg=101, noverlap=60), dict(nperseg=101, noverlap=60, threads=3)),  # odd: nfft 101
    (np.float64, dict(nperseg=64, nfft=128), dict(nperseg=64, nfft=100)),  # more rows than bins: cut
    (np.float64, dict(nperseg=64), dict(nperseg=64, nfft=96)),  # fewer rows than bins: zeros
    (np.float64, dict(nperseg=32, noverlap=0, window="boxcar"), dict(noverlap=-8, window="boxcar")),  # gaps
    (np.float64, dict(nperseg=1, noverlap=0, window="boxcar"), dict(nperseg=1, noverlap=0, window="boxcar")),
    (np.complex128, dict(nperseg=40, return_onesided=False, boundary=None, window=("tukey", 0.3)),
     dict(input_onesided=False, boundary=False, window=("tukey", 0.3), scaling="psd")),
    (np.float32, dict(nperseg=48, noverlap=40, window=np.kaiser(48, 4.0).astype(np.float32)),
     dict(noverlap=40, window=np.kaiser(48, 4.0).astype(np.float32))),
]


@pytest.mark.parametrize("dtype, forward, inverse", ISTFT_CASES)
def test_istft_is_scipys(dtype, forward, inverse):
    _, _, z = scipy.signal.stft(signal((2, 1000), dtype), **forward)
    assert_same_transform(*both("istft", z, **inverse))


@pytest.mark.parametrize("cast", [np.real, lambda z: z.astype(np.complex64).astype(np.clongdouble)])
def test_istft_of_other_dtypes_is_scipys(cast):
    # Real values are promoted as SciPy promotes them; extended precision runs SciPy's function.
    _, _, z = scipy.signal.stft(signal((2, 700), np.float64), nperseg=32)
    assert_same_transform(*both("istft", cast(z), nperseg=32))


def test_istft_with_a_complex_window_is_scipys():
    _, _, z = scipy.signal.stft(signal((2, 700), np.complex128), nperseg=32, return_onesided=False)
    assert_same_transform(*both("istft", z, window=np.hanning(32) * (1 + 0.5j), input_onesided=False))


def test_istft_threads_split_the_samples_and_change_no_bit():
    _, _, z = scipy.signal.stft(signal((2, 300_000), np.float64), nperseg=256, noverlap=192)
    for _ in range(2):  # a length's plan is measured in the background from its second use
        vantel.istft(z, noverlap=192, threads=1)
    _engine.wait_for_measured_plans()
    (_, one), (_, four) = (vantel.istft(z, noverlap=192, threads=n) for n in (1, 4))
    np.testing.assert_array_equal(one, four)
    assert_close(four, scipy.signal.istft(z, noverlap=192)[1])


@pytest.mark.parametrize("time_axis, freq_axis", [(0, 1), (-1, 0), (1, 2), (0, 2)])
def test_istft_takes_the_axes_where_they_are(time_axis, freq_axis):
    _, _, z = scipy.signal.stft(signal((3, 600), np.float64), nperseg=32)  # (3, 17, T)
    z = np.moveaxis(z, (-2, -1), (freq_axis, time_axis))
    assert_same_transform(*both("istft", z, time_axis=time_axis, freq_axis=freq_axis))


ERRORS = [
    # (function, args, kwargs) that SciPy refuses: ours refuses with the same exception and words.
    ("spectrogram", (np.ones(100),), dict(mode="power")),
    ("spectrogram", (np.ones(100),), dict(nperseg=10, nfft=5)),
    ("spectrogram", (np.ones(100),), dict(nperseg=10, noverlap=10)),
    ("spectrogram", (np.ones(100),), dict(scaling="power")),
    ("spectrogram", (np.ones(100),), dict(window=np.ones(120))),
    ("spectrogram", (np.ones(100),), dict(window=np.ones(12), nperseg=10)),
    ("spectrogram", (np.ones(100),), dict(window=np.ones((2, 6)))),
    ("spectrogram", (np.ones(100),), dict(detrend="quadratic")),
    ("spectrogram", (np.ones(100),), dict(nperseg=0)),
    ("spectrogram", (np.ones((3, 0)),), {}),
    ("stft", (np.ones(100),), dict(nperseg=0)),
    ("stft", (np.ones(100),), dict(scaling="density")),
    ("stft", (np.ones(100),), dict(boundary="mirror")),
    ("istft", (np.ones(10),), {}),
    ("istft", (np.ones((9, 10)),), dict(time_axis=0, freq_axis=0)),
    ("istft", (np.ones((9, 10)),), dict(nperseg=16, nfft=8)),
    ("istft", (np.ones((9, 10)),), dict(noverlap=16)),
    ("istft", (np.ones((9, 10)),), dict(window=np.ones(4))),
    ("istft", (np.ones((9, 10)),), dict(scaling="density")),
]


@pytest.mark.parametrize("name, args, kwargs", ERRORS)
def test_bad_arguments_are_refused_as_scipy_refuses_them(name, args, kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(Exception) as theirs:
            getattr(scipy.signal, name)(*args, **kwargs)
        with pytest.raises(type(theirs.value)) as ours:
            getattr(vantel, name)(*args, **kwargs)
    assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("function", [vantel.spectrogram, vantel.stft])
def test_empty_signals_give_scipys_empty_results(function):
    ours, theirs = both(function.__name__, np.ones((0, 50)))
    assert ours[1] == theirs[1]
    for got, want in zip(ours[0], theirs[0]):
        assert got.shape == want.shape and got.dtype == want.dtype


def test_inputs_are_left_as_they_were():
    x = signal((2, 3000), np.float64)
    before = x.copy()
    vantel.stft(x, nperseg=64, boundary="odd")
    vantel.spectrogram(x, nperseg=64, detrend="linear")
    np.testing.assert_array_equal(x, before)
    # SciPy's STFT is a view whose segments lie contiguous in memory.
    for z in (scipy.signal.stft(x + 1j, nperseg=64, return_onesided=False)[2], scipy.signal.stft(x, nperseg=64)[2]):
        before = z.copy()
        vantel.istft(z, input_onesided=np.isrealobj(x) and z.shape[-2] == 33)
        np.testing.assert_array_equal(z, before)


# --- the streaming Spectrogram ------------------------------------------------

STREAM_CASES = [
    # (constructor arguments, shape, dtype, block sizes: the last repeats to the end)
    (dict(), (3000,), np.float64, [1, 255, 256, 257, 1000]),
    (dict(fs=50.0, nperseg=64, noverlap=60, mode="complex"), (2, 2000), np.float32, [0, 3, 64, 700]),
    (dict(nperseg=50, noverlap=-30, mode="magnitude", detrend="linear"), (2, 1900), np.float64, [7, 49, 333]),
    (dict(nperseg=40, mode="phase", return_onesided=False), (1500,), np.complex128, [41]),
    (dict(window="hann", nperseg=100, nfft=128, scaling="spectrum", threads=2), (2, 2, 5000), np.int16, [5000]),
    (dict(window=np.hanning(33), mode="angle"), (1000,), np.float64, [10, 90]),
]


def stream_blocks(x, sizes):
    start, i = 0, 0
    while start < x.shape[-1]:
        size = sizes[min(i, len(sizes) - 1)]
        yield x[..., start:start + size]
        start, i = start + size, i + 1


@pytest.mark.parametrize("kwargs, shape, dtype, sizes", STREAM_CASES)
def test_streamed_columns_are_the_spectrogram_of_the_whole(kwargs, shape, dtype, sizes):
    x = signal(shape, dtype)
    stream = vantel.Spectrogram(**kwargs)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # complex input's switch to two sides
        updates = [stream.update(b) for b in stream_blocks(x, sizes)]
        kwargs = dict(kwargs, nperseg=kwargs.get("nperseg", None if "window" in kwargs else 256))
        f, t, want = scipy.signal.spectrogram(x, **{k: v for k, v in kwargs.items() if k != "threads"})
    t_got = np.concatenate([u[0] for u in updates])
    got = np.concatenate([u[1] for u in updates], axis=-1)
    np.testing.assert_array_equal(stream.f, f)
    np.testing.assert_array_equal(t_got, t)
    if kwargs.get("mode") in ("angle", "phase"):
        np.testing.assert_allclose(np.exp(1j * got), np.exp(1j * want), rtol=0, atol=1e-6)
    else:
        assert_close(got, want)


def test_stream_resumes_from_a_pickle_and_a_failing_block_changes_nothing():
    x = signal((2, 3000), np.float64)
    whole = vantel.Spectrogram(nperseg=100, noverlap=30)
    t_all, s_all = whole.update(x)
    stream = vantel.Spectrogram(nperseg=100, noverlap=30)
    t1, s1 = stream.update(x[:, :1234])
    with pytest.raises(ValueError, match="channels"):
        stream.update(np.ones((3, 500)))
    with pytest.raises(TypeError, match="kind"):
        stream.update(np.ones((2, 500), complex))
    resumed = pickle.loads(pickle.dumps(stream))
    for later in (stream, resumed):
        t2, s2 = later.update(x[:, 1234:])
        np.testing.assert_array_equal(np.concatenate([t1, t2]), t_all)
        np.testing.assert_array_equal(np.concatenate([s1, s2], axis=-1), s_all)
    assert resumed.samples == 3000 and resumed.segments == s_all.shape[-1]


# --- non-finite samples -------------------------------------------------------

NAN_CASES = [
    # (shape, dtype, keyword arguments, where the non-finite samples go: (index, value))
    ((2, 3000), np.float64, dict(nperseg=256), [((1, 1000), np.nan), ((0, 2999), np.inf)]),
    ((3000, 2), np.float32, dict(nperseg=100, noverlap=75, axis=0), [((0, 0), -np.inf), ((1500, 1), np.nan)]),
    ((2500,), np.complex128, dict(nperseg=50, noverlap=-20, return_onesided=False),
     [((60,), complex(1, np.nan)), ((70,), np.nan)]),
    ((2000,), np.float64, dict(nperseg=64, detrend="linear"), [((slice(400, 700),), np.nan)]),  # a long gap
    # A detrend function: the gaps are found in the samples, not in what it returns.
    ((2, 1500), np.float64, dict(nperseg=128, detrend=lambda s: np.nan_to_num(s - np.nanmean(s, axis=-1, keepdims=True))),
     [((0, 300), np.nan), ((1, 1499), np.inf)]),
]


def with_non_finite(shape, dtype, kwargs, bad):
    x = signal(shape, dtype)
    for index, value in bad:
        x[index] = value
    return x


@pytest.mark.parametrize("mode", ["psd", "complex", "magnitude", "angle", "phase"])
@pytest.mark.parametrize("shape, dtype, kwargs, bad", NAN_CASES)
def test_omit_blanks_exactly_the_columns_of_segments_with_non_finite_samples(shape, dtype, kwargs, bad, mode):
    x = with_non_finite(shape, dtype, kwargs, bad)
    axis = kwargs.get("axis", -1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # SciPy's arithmetic on NaN
        _, _, got = vantel.spectrogram(x, mode=mode, nan_policy="omit", **kwargs)
        _, _, want = scipy.signal.spectrogram(np.nan_to_num(x, nan=0.0, posinf=0.0, neginf=0.0), mode=mode,
                                              **kwargs)
    # The oracle's blank columns: segments (nperseg long, step apart) holding a non-finite sample.
    nperseg = kwargs["nperseg"]
    step = nperseg - kwargs.get("noverlap", nperseg // 8)
    windows = np.lib.stride_tricks.sliding_window_view(~np.isfinite(np.moveaxis(x, axis, -1)), nperseg, axis=-1)
    blank = windows[..., ::step, :].any(axis=-1)  # channels + (columns,)
    if axis != -1:  # the frequencies are where the samples were: channels + (frequencies, columns)
        got, want = np.moveaxis(got, axis, -2), np.moveaxis(want, axis, -2)
    assert blank.any() and not blank.all()
    assert np.isnan(got).all(axis=-2).tolist() == blank.tolist()
    assert np.isnan(got).any(axis=-2).tolist() == blank.tolist()
    assert_close(np.where(blank[..., None, :], 0, got), np.where(blank[..., None, :], 0, want).astype(got.dtype))


@pytest.mark.parametrize("shape, dtype, kwargs, bad", NAN_CASES[:2])
def test_raise_names_the_channel_and_sample_of_the_first_non_finite_value(shape, dtype, kwargs, bad):
    x = with_non_finite(shape, dtype, kwargs, bad)
    first = min(bad, key=lambda b: (b[0][kwargs.get("axis", -1)], b[0]))
    sample = first[0][kwargs.get("axis", -1)]
    with pytest.raises(ValueError, match=f"x holds a non-finite value .* sample {sample} "):
        vantel.spectrogram(x, nan_policy="raise", **kwargs)
    np.testing.assert_array_equal(vantel.spectrogram(signal(shape, dtype), nan_policy="raise", **kwargs)[2],
                                  vantel.spectrogram(signal(shape, dtype), **kwargs)[2])


def test_the_stream_omits_and_raises_as_the_whole():
    x = with_non_finite((2, 3000), np.float64, {}, NAN_CASES[0][3])
    whole = vantel.spectrogram(x, nperseg=256, nan_policy="omit")[2]
    stream = vantel.Spectrogram(nperseg=256, nan_policy="omit")
    parts = [stream.update(x[:, i:i + 333])[1] for i in range(0, 3000, 333)]
    np.testing.assert_array_equal(np.concatenate(parts, axis=-1), whole)
    strict = vantel.Spectrogram(nperseg=256, nan_policy="raise")
    strict.update(x[:, :900])
    with pytest.raises(ValueError, match=r"channel \(1,\), sample 1000 "):  # counted from the stream's start
        strict.update(x[:, 900:1200])
    assert strict.samples == 900
    resumed = pickle.loads(pickle.dumps(strict))
    with pytest.raises(ValueError, match="sample 1000 "):
        resumed.update(x[:, 900:1200])


@pytest.mark.parametrize("policy", ["ignore", None, "Omit"])
def test_unknown_nan_policies_are_refused(policy):
    with pytest.raises(ValueError, match="nan_policy"):
        vantel.spectrogram(np.ones(300), nan_policy=policy)
    with pytest.raises(ValueError, match="nan_policy"):
        vantel.Spectrogram(nan_policy=policy)


def test_stream_returns_no_columns_until_a_segment_is_whole():
    stream = vantel.Spectrogram(nperseg=256)
    t, sxx = stream.update(np.ones((2, 255)))
    assert t.shape == (0,) and sxx.shape == (2, 129, 0)
    t, sxx = stream.update(np.ones((2, 1)))
    assert t.tolist() == [128.0] and sxx.shape == (2, 129, 1)


@pytest.mark.parametrize("kwargs, error", [(dict(mode="power"), ValueError), (dict(nperseg=0), ValueError),
                                           (dict(noverlap=300), ValueError), (dict(fs=-1.0), ValueError),
                                           (dict(threads=0), ValueError), (dict(scaling="psd"), ValueError)])
def test_stream_checks_its_arguments_at_construction(kwargs, error):
    with pytest.raises(error):
        vantel.Spectrogram(**kwargs)


# --- ShortTimeFFT -------------------------------------------------------------

FFT_CASES = [
    # (constructor arguments, signal shape, dtype, axis)
    (dict(win=("hann", 64), hop=16, fs=100.0), (3000,), np.float64, -1),
    (dict(win=("hann", 64), hop=16, fs=100.0, phase_shift=None, scale_to="psd"), (2, 3000), np.float32, -1),
    (dict(win=("gaussian", 8.0, 51), hop=7, fs=1.0, mfft=80, fft_mode="onesided2X", scale_to="magnitude",
          phase_shift=None), (900, 2), np.float64, 0),
    (dict(win=("tukey", 0.3, 40), hop=50, fs=2.0, fft_mode="onesided2X", scale_to="psd", phase_shift=None),
     (2, 1001), np.int16, 1),
    (dict(win=("hann", 32), hop=8, fs=1.0, fft_mode="twosided", phase_shift=None), (700,), np.complex128, -1),
    (dict(win=("hann", 33), hop=8, fs=1.0, fft_mode="centered", phase_shift=None), (2, 2, 700), np.complex64, -1),
    (dict(win=("hann", 32), hop=8, fs=1.0, fft_mode="twosided", phase_shift=3), (700,), np.float64, -1),
    (dict(win=("hann", 33), hop=8, fs=1.0, fft_mode="centered", mfft=45, phase_shift=-5), (2, 700), np.complex128,
     -1),
    (dict(win=("tukey", 0.3, 40), hop=10, fs=2.0, fft_mode="onesided2X", scale_to="magnitude", mfft=63,
          phase_shift=7), (2, 1001), np.float32, 1),
]


def short_time_ffts(kwargs):
    kwargs = dict(kwargs)
    win = scipy.signal.get_window(kwargs["win"][:-1] if len(kwargs["win"]) > 2 else kwargs["win"][0],
                                  kwargs["win"][-1])
    kwargs["win"] = win
    return vantel.ShortTimeFFT(**kwargs, threads=2), scipy.signal.ShortTimeFFT(**kwargs)


@pytest.mark.parametrize("call", [
    dict(method="stft"),
    dict(method="spectrogram"),
    dict(method="spectrogram", detr="linear"),
    dict(method="stft_detrend", detr="constant", p0=2, p1=9, k_offset=5),
    dict(method="spectrogram", padding="odd"),  # SciPy's method
    dict(method="stft", k_offset=-40),
])
@pytest.mark.parametrize("kwargs, shape, dtype, axis", FFT_CASES)
def test_short_time_fft_is_scipys(kwargs, shape, dtype, axis, call):
    ours, theirs = short_time_ffts(kwargs)
    call = dict(call)
    method = call.pop("method")
    if method == "stft_detrend":
        call = dict(call, detr=call.pop("detr"))
    x = signal(shape, dtype)
    if dtype in (np.complex128, np.complex64) or kwargs.get("fft_mode") in ("twosided", "centered"):
        x = x.astype(np.result_type(x, np.complex64))
    got = getattr(ours, method)(x, axis=axis, **call)
    want = getattr(theirs, method)(x, axis=axis, **call)
    # SciPy detrends single-precision samples in single precision.
    assert_close(got, want, single="detr" in call and x.dtype in (np.float32, np.complex64))
    np.testing.assert_array_equal(ours.t(x.shape[axis]), theirs.t(x.shape[axis]))
    np.testing.assert_array_equal(ours.f, theirs.f)


@pytest.mark.parametrize("span", [{}, dict(k1=600), dict(k0=64, k1=512), dict(k0=-6, k1=300)])
@pytest.mark.parametrize("kwargs, shape, dtype, axis", FFT_CASES)
def test_short_time_fft_istft_is_scipys(kwargs, shape, dtype, axis, span):
    ours, theirs = short_time_ffts(kwargs)
    x = signal(shape, dtype)
    if ours.fft_mode in ("twosided", "centered"):
        x = x.astype(np.result_type(x, np.complex64))
    s = theirs.stft(x, axis=axis)
    f_axis, t_axis = (-2, -1) if x.ndim == 1 or axis == -1 else (axis, -1)
    try:
        want = theirs.istft(s, **span, f_axis=f_axis, t_axis=t_axis)
    except ValueError as error:  # not invertible (a hop longer than the window): the same refusal
        with pytest.raises(ValueError, match=re.escape(str(error))):
            ours.istft(s, **span, f_axis=f_axis, t_axis=t_axis)
        return
    assert_close(ours.istft(s, **span, f_axis=f_axis, t_axis=t_axis), want)


@pytest.mark.parametrize("phase_shift", [0, 11, -3])
def test_short_time_fft_phase_shift_runs_on_the_engine(phase_shift, monkeypatch):
    # The phase shift is a ramp applied as the engine writes the rows, not a
    # reason to run SciPy's transform: SciPy's per-slice FFT must not be called.
    win = scipy.signal.windows.hann(48)
    x = signal((2, 2000), np.float64)
    want = scipy.signal.ShortTimeFFT(win, 12, 50.0, phase_shift=phase_shift, mfft=50).stft(x)

    def not_called(self, x):
        raise AssertionError("SciPy's transform ran")

    monkeypatch.setattr(scipy.signal.ShortTimeFFT, "_fft_func", not_called)
    got = vantel.ShortTimeFFT(win, 12, 50.0, phase_shift=phase_shift, mfft=50).stft(x)
    assert_close(got, want)


def test_short_time_fft_istft_refuses_as_scipy_refuses():
    ours, theirs = short_time_ffts(FFT_CASES[0][0])
    s = theirs.stft(signal((3000,), np.float64))
    for args, kwargs in [((s,), dict(f_axis=-1, t_axis=-1)), ((s[:-1],), {}), ((s,), dict(k0=10, k1=5)),
                         ((s,), dict(k1=10**6)), ((s,), dict(k0=0, k1=10)), ((s[:, :1],), {})]:
        with pytest.raises(ValueError) as theirs_error:
            theirs.istft(*args, **kwargs)
        with pytest.raises(ValueError, match=re.escape(str(theirs_error.value))):
            ours.istft(*args, **kwargs)


def test_short_time_fft_keeps_scipys_faces():
    ours = vantel.ShortTimeFFT.from_window(("kaiser", 6.0), fs=10.0, nperseg=64, noverlap=48, scale_to="psd")
    theirs = scipy.signal.ShortTimeFFT.from_window(("kaiser", 6.0), fs=10.0, nperseg=64, noverlap=48,
                                                   scale_to="psd")
    assert isinstance(ours, vantel.ShortTimeFFT) and isinstance(ours, scipy.signal.ShortTimeFFT)
    assert (ours.hop, ours.p_min, ours.p_max(1000), ours.extent(1000)) == \
        (theirs.hop, theirs.p_min, theirs.p_max(1000), theirs.extent(1000))
    x = signal((1000,), np.float64)
    np.testing.assert_allclose(ours.istft(ours.stft(x), k1=1000), x, atol=1e-10)
    with pytest.raises(ValueError, match="Complex-valued `x` not allowed"):
        ours.stft(x + 1j)
    with pytest.raises(ValueError, match="must be >= ceil"):
        ours.spectrogram(x[:10])


# --- memory of long transforms ------------------------------------------------


def print_peak_growth(library, function):
    """Prints how far the resident peak grew over one short-time transform
    of 1000 samples at nfft 2**22 (library 'vantel' or 'scipy')."""
    from process_memory import peak_resident_growth

    module = vantel if library == "vantel" else scipy.signal
    x = np.random.default_rng(0).standard_normal(1000)
    print("growth", peak_resident_growth(lambda: getattr(module, function)(x, nperseg=1000, nfft=2**22)))


@pytest.mark.measures_process
@pytest.mark.parametrize("function", ["spectrogram", "stft"])
def test_one_long_transform_takes_memory_like_scipys(function, run_function):
    # Every task used to gather sixteen columns of all the bins, whatever
    # columns it had: for one column of 2**21 bins, 256 MiB (512 complex)
    # beside the output's 16 MiB, and 3.5 times SciPy's peak in all. What
    # remains above SciPy's is FFTW's plan and the transform's own buffers.
    def growth(library):
        return int(run_function(print_peak_growth, library, function).split()[-1])

    assert growth("vantel") < 2 * growth("scipy")


@pytest.mark.parametrize("name, call", [
    ("nperseg", lambda x: vantel.Spectrogram(nperseg=2**31)),
    ("nfft", lambda x: vantel.Spectrogram(nperseg=100, nfft=2**31)),
    ("nfft", lambda x: vantel.spectrogram(x, nperseg=1000, nfft=2**31)),
    ("nfft", lambda x: vantel.stft(x, nperseg=1000, nfft=2**40)),
    ("nfft", lambda x: vantel.istft(np.zeros((5, 4), complex), nperseg=6, nfft=2**31)),
    ("nfft", lambda x: vantel.istft(np.zeros((2**30 + 1, 0), complex))),
])
def test_short_time_lengths_beyond_fftws_are_refused_at_once(name, call):
    # Refused before a window, the frequencies or the factors of that length
    # are made (they took minutes and gigabytes before the engine refused).
    with pytest.raises(ValueError, match=rf"{name}=\d+ is longer than the longest transform FFTW takes"):
        call(np.zeros(1000))


@pytest.mark.parametrize("shape, kwargs", [
    ((2, 1, 0), dict(nperseg=16)),  # no segments: an empty result
    ((9, 0), dict(nperseg=16, boundary=False)),
    ((0, 3), dict(nperseg=16)),  # no frequencies: SciPy's error
    ((1, 5), dict(nperseg=3, input_onesided=False)),  # nfft 1 < nperseg: SciPy broadcasts
    ((2, 5), dict(nperseg=3, input_onesided=False)),  # nfft 2 < nperseg: SciPy's error
])
@pytest.mark.filterwarnings("ignore:NOLA condition failed")
def test_istft_of_degenerate_shapes_is_scipys(shape, kwargs):
    z = np.arange(math.prod(shape), dtype=float).reshape(shape) * (1 + 1j)
    try:
        want = scipy.signal.istft(z, **kwargs)
    except ValueError as error:
        with pytest.raises(ValueError, match=re.escape(str(error))):
            vantel.istft(z, **kwargs)
        return
    got = vantel.istft(z, **kwargs)
    for g, w in zip(got, want):
        assert g.shape == w.shape and g.dtype == w.dtype
        np.testing.assert_allclose(g, w)
