"""nan_policy: 'propagate' spreads a non-finite sample over its channel as
SciPy does; 'omit' leaves out of each channel the segments holding one;
'raise' refuses it naming the input, channel and sample of the first one, and
a streaming estimator that refuses a block is left as it was.

The oracle of 'omit': SciPy's welch, csd and coherence on each channel's kept
segments laid back to back (noverlap=0), whose segments are then exactly the
kept ones, and for max/min and the multitaper a few lines of NumPy over the
kept segments."""

import pickle
import warnings

import numpy as np
import pytest
import scipy.signal
from scipy.signal.windows import dpss

import vantel
from vantel import CrossWelch, Welch, _taper_average, _engine

N = 2000


def noise(shape, seed=0):
    return np.random.default_rng(seed).standard_normal(shape)


def test_propagate_is_scipys():
    x = noise((3, N))
    x[1, 700] = np.nan
    f, p = vantel.welch(x, nperseg=128, nan_policy="propagate")
    want = scipy.signal.welch(x, nperseg=128)[1]
    np.testing.assert_allclose(p, want, rtol=1e-10)
    assert np.isnan(p[1]).all() and np.isfinite(p[[0, 2]]).all()


def with_bad(shape, places, value=np.nan):
    x = noise(shape)
    for place in places:
        x[place] = value
    return x


# (name, call, message): the earliest sample in time is named, the lowest
# channel among equally early ones, in the channels' own shape.
RAISES = [
    ("one channel", lambda: vantel.welch(with_bad((N,), [(37,)]), nan_policy="raise"), r"x .* at sample 37 "),
    ("earliest of several", lambda: vantel.welch(with_bad((2, 3, N), [(1, 2, 900), (0, 1, 400), (1, 0, 400)]),
                                                 nan_policy="raise"), r"channel \(0, 1\), sample 400 "),
    ("infinity along axis 0", lambda: vantel.welch(with_bad((N, 4), [(1500, 3)], np.inf), axis=0,
                                                   nan_policy="raise"), r"\(inf\) at channel \(3,\), sample 1500 "),
    ("y of a cross spectrum", lambda: vantel.csd(noise((2, N)), with_bad((2, N), [(1, 5)]), nan_policy="raise"),
     r"y .* channel \(1,\), sample 5 "),
    ("x of a coherence", lambda: vantel.coherence(with_bad((N,), [(N - 1,)], -np.inf), noise(N), nan_policy="raise"),
     r"x .*\(-inf\) at sample 1999 "),
    ("complex samples", lambda: vantel.welch(with_bad((N,), [(11,)]) * 1j, nan_policy="raise"), "sample 11 "),
]


@pytest.mark.parametrize("name, call, message", RAISES, ids=[r[0] for r in RAISES])
def test_raise_names_the_first_non_finite_sample(name, call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_raise_accepts_finite_and_integer_samples():
    x = noise((2, N))
    # A length's second transform plan is measured, and may round otherwise
    # than its first: both calls below take the measured one.
    vantel.welch(x), vantel.welch(x)
    np.testing.assert_array_equal(vantel.welch(x, nan_policy="raise")[1], vantel.welch(x)[1])
    ints = (x * 1000).astype(np.int16)
    # int16 is transformed in single precision: FFTW may round differently from call to call.
    np.testing.assert_allclose(vantel.welch(ints, nan_policy="raise")[1], vantel.welch(ints)[1], rtol=1e-5)


@pytest.mark.parametrize("nan_policy", ["ignore", "Raise", None, 1])
def test_other_policies_list_the_three(nan_policy):
    for call in (lambda: vantel.welch(noise(N), nan_policy=nan_policy),
                 lambda: vantel.csd(noise(N), noise(N), nan_policy=nan_policy),
                 lambda: Welch(nan_policy=nan_policy)):
        with pytest.raises(ValueError, match="'propagate', 'omit' or 'raise'"):
            call()




def test_a_streamed_block_is_refused_with_its_place_in_the_stream():
    stream = Welch(nperseg=128, nan_policy="raise")
    x = with_bad((2, 3 * N), [(1, 2 * N + 17)])
    stream.update(x[:, :N]).update(x[:, N:2 * N])
    before = stream.result()[1], stream.count, stream.samples
    with pytest.raises(ValueError, match=rf"channel \(1,\), sample {2 * N + 17} "):
        stream.update(x[:, 2 * N:])
    np.testing.assert_array_equal(stream.result()[1], before[0])
    assert (stream.count, stream.samples) == before[1:]
    # The policy survives pickling.
    with pytest.raises(ValueError, match="non-finite"):
        pickle.loads(pickle.dumps(stream)).update(x[:, 2 * N:])


def test_cross_stream_names_y():
    stream = CrossWelch(nperseg=64, nan_policy="raise").update(noise(N), noise(N))
    with pytest.raises(ValueError, match=rf"y .* at sample {N + 3} "):
        stream.update(noise(N), with_bad((N,), [(3,)]))


# --- 'omit' -------------------------------------------------------------------------------------------------------


def kept_segments(views, nperseg, step):
    """Per channel (rows of the 2-D views, samples last): the indices of the
    segments in which every view is finite."""
    n = views[0].shape[-1]
    starts = np.arange(0, n - nperseg + 1, step)
    finite = np.logical_and.reduce([np.isfinite(v) for v in views])
    return [[k for k, s in enumerate(starts) if finite[c, s:s + nperseg].all()] for c in range(finite.shape[0])]


def back_to_back(row, kept, nperseg, step):
    """The kept segments of one channel, one after the other."""
    return np.concatenate([row[k * step:k * step + nperseg] for k in kept])


def oracle(function, inputs, nperseg, noverlap, **kwargs):
    """SciPy's `function` per channel on the kept segments laid back to back
    (NaN for a channel that kept none); inputs 2-D, samples last."""
    step = nperseg - noverlap
    out = []
    for c, kept in enumerate(kept_segments(inputs, nperseg, step)):
        if not kept:
            out.append(None)
            continue
        rows = [back_to_back(v[c], kept, nperseg, step) for v in inputs]
        out.append(function(*rows, nperseg=nperseg, noverlap=0, **kwargs)[1])
    shape = next(o for o in out if o is not None).shape
    return np.array([np.full(shape, np.nan) if o is None else o for o in out])


def gappy(shape, seed, places):
    """Noise with NaN, +inf and -inf at `places` in turn."""
    x = noise(shape, seed)
    for i, place in enumerate(places):
        x[place] = (np.nan, np.inf, -np.inf)[i % 3]
    return x


# Non-finite samples in channels 1 and 2 of 3 (channel 0 clean), at a segment's
# first and last sample, inside, and in overlapping segments.
PLACES = [(1, 700), (1, 703), (2, 0), (2, 1535), (2, N - 1), (1, 1200)]

OMIT = [
    ("welch mean", scipy.signal.welch, vantel.welch, 1, {}),
    ("welch median", scipy.signal.welch, vantel.welch, 1, dict(average="median")),
    ("welch not detrended", scipy.signal.welch, vantel.welch, 1, dict(detrend=False)),
    ("welch linear spectrum", scipy.signal.welch, vantel.welch, 1, dict(detrend="linear", scaling="spectrum")),
    ("welch detrend function", scipy.signal.welch, vantel.welch, 1,
     dict(detrend=lambda s: scipy.signal.detrend(s, type="linear"))),
    ("welch two-sided", scipy.signal.welch, vantel.welch, 1, dict(return_onesided=False, nfft=300)),
    ("csd", scipy.signal.csd, vantel.csd, 2, {}),
    ("csd median", scipy.signal.csd, vantel.csd, 2, dict(average="median")),
    ("coherence", scipy.signal.coherence, vantel.coherence, 2, {}),
]


@pytest.mark.parametrize("name, scipy_function, function, inputs, kwargs", OMIT, ids=[c[0] for c in OMIT])
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.complex128])
def test_omit_equals_scipy_on_the_kept_segments(name, scipy_function, function, inputs, kwargs, dtype):
    nperseg, noverlap = 256, 128
    x = gappy((3, N), 1, PLACES).astype(dtype)
    # A cross spectrum's gaps in x, and others in y alone.
    args = [x] if inputs == 1 else [x, gappy((3, N), 2, [(0, 260), (1, 1900)]).astype(dtype)]
    if np.dtype(dtype).kind == "c":
        args = [a + 1j * noise(a.shape, 3) for a in args]
    want = oracle(scipy_function, args, nperseg, noverlap, **kwargs)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # complex input's switch to two sides, as SciPy's
        _, got = function(*args, nperseg=nperseg, noverlap=noverlap, nan_policy="omit", **kwargs)
    assert got.dtype == want.dtype
    np.testing.assert_allclose(got, want, rtol=1e-4 if dtype == np.float32 else 1e-10,
                               atol=1e-6 * np.abs(want).max() if dtype == np.float32 else 0)


@pytest.mark.parametrize("average", ["max", "min"])
@pytest.mark.parametrize("function, inputs", [(vantel.welch, 1), (vantel.csd, 2)])
def test_omit_holds_extremes_of_the_kept_segments(average, function, inputs):
    """Per bin, the kept segment of largest (smallest) magnitude: NumPy over
    SciPy's periodogram of each kept segment alone."""
    nperseg, noverlap = 128, 64
    args = [gappy((3, N), 4, PLACES)] if inputs == 1 else [noise((3, N), 5), gappy((3, N), 6, PLACES)]
    _, got = function(*args, nperseg=nperseg, noverlap=noverlap, average=average, nan_policy="omit")
    for c, kept in enumerate(kept_segments(args, nperseg, nperseg - noverlap)):
        one = [scipy.signal.csd(*(a[c, k * 64:k * 64 + nperseg] for a in (args * 2)[:2]), nperseg=nperseg)[1]
               for k in kept]
        pick = np.argmax if average == "max" else np.argmin
        want = np.array(one)[pick(np.abs(one), axis=0), np.arange(len(one[0]))]
        np.testing.assert_allclose(got[c], want if inputs == 2 else want.real, rtol=1e-10)


@pytest.mark.parametrize("average", ["mean", "median", "max", "min"])
@pytest.mark.parametrize("detrend", ["constant", "linear", False])
@pytest.mark.parametrize("dtype", [np.float64, np.complex64])
def test_omit_on_finite_samples_is_propagate_to_the_bit(average, detrend, dtype):
    x = (noise((2, N), 7) + (1j * noise((2, N), 8) if np.dtype(dtype).kind == "c" else 0)).astype(dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        for function, args in ((vantel.welch, [x]), (vantel.csd, [x, x[::-1]])):
            # The second call of a length measures its plan in the background,
            # which may round otherwise than the first: compared once it serves.
            for _ in range(2):
                function(*args, nperseg=100, threads=1)
            _engine.wait_for_measured_plans()
            a = function(*args, nperseg=100, average=average, detrend=detrend, threads=1)[1]
            b = function(*args, nperseg=100, average=average, detrend=detrend, threads=1, nan_policy="omit")[1]
            np.testing.assert_array_equal(a, b)


def only_warning(record):
    assert [type(w.message) for w in record] == [RuntimeWarning]
    return str(record[0].message)


@pytest.mark.parametrize("name, call", [
    ("welch", lambda x: vantel.welch(x, nperseg=256, nan_policy="omit")[1]),
    ("welch median", lambda x: vantel.welch(x, nperseg=256, average="median", nan_policy="omit")[1]),
    ("csd, the gap in y", lambda x: vantel.csd(noise(x.shape), x, nperseg=256, nan_policy="omit")[1]),
    ("coherence", lambda x: vantel.coherence(x, noise(x.shape), nperseg=256, nan_policy="omit")[1]),
    ("Welch", lambda x: Welch(nperseg=256, nan_policy="omit").update(x[..., :999]).update(x[..., 999:]).result()[1]),
    ("CrossWelch", lambda x: CrossWelch(nperseg=256, nan_policy="omit").update(x, noise(x.shape)).result()[1]),
])
def test_channels_that_kept_nothing_are_nan_with_one_warning(name, call):
    x = noise((2, 3, N), 9)
    x[0, 1] = np.nan
    x[1, 2, ::200] = np.inf  # a non-finite sample in every segment
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        p = call(x)
    assert "2 of 6 channels" in only_warning(record)
    assert record[0].filename == __file__
    assert np.isnan(p[0, 1]).all() and np.isnan(p[1, 2]).all()
    assert np.isfinite(np.delete(p.reshape(6, -1), [1, 5], axis=0)).all()


def test_a_single_signal_that_kept_nothing_warns_in_the_singular():
    with pytest.warns(RuntimeWarning, match="1 of 1 channel kept no segment .* its spectrum is NaN"):
        _, p = vantel.welch(np.full(1000, np.nan), nperseg=100, nan_policy="omit")
    assert np.isnan(p).all()


@pytest.mark.parametrize("average", ["mean", "median"])
@pytest.mark.parametrize("cross", [False, True])
def test_omit_streamed_in_blocks_equals_one_call(average, cross):
    x = gappy((3, N), 10, PLACES)
    y = gappy((3, N), 11, [(0, 5), (2, 1000)])
    kwargs = dict(nperseg=128, noverlap=50, average=average)
    stream = (CrossWelch if cross else Welch)(**kwargs, nan_policy="omit")
    cuts = [0, 1, 129, 130, 700, 1333, N]
    for a, b in zip(cuts[:-1], cuts[1:]):
        if cross:
            stream.update(x[:, a:b], y[:, a:b])
        else:
            stream.update(x[:, a:b])
        if a == 129:  # checkpointed and resumed along the way
            stream = pickle.loads(pickle.dumps(stream))
    args = [x, y] if cross else [x]
    want = (vantel.csd if cross else vantel.welch)(*args, **kwargs, nan_policy="omit")[1]
    np.testing.assert_allclose(stream.result()[1], want, rtol=1e-12)
    kept = [len(k) for k in kept_segments(args, 128, 78)]
    assert stream.count.dtype == np.int64 and stream.count.tolist() == kept


def test_omit_streams_merge_their_kept_segments_per_channel():
    x = gappy((2, N), 12, [(0, 100), (1, 1500)])
    first = Welch(nperseg=200, noverlap=0, nan_policy="omit").update(x[:, :1000])
    second = Welch(nperseg=200, noverlap=0, nan_policy="omit").update(x[:, 1000:])
    merged = first.merge(second)
    # Without overlap, the two halves' segments are the whole signal's.
    np.testing.assert_allclose(merged.result()[1], vantel.welch(x, nperseg=200, noverlap=0, nan_policy="omit")[1],
                               rtol=1e-12)
    assert merged.count.tolist() == [9, 9]
    with pytest.raises(ValueError, match="different nan_policy: 'omit' and 'propagate'"):
        merged.merge(Welch(nperseg=200, noverlap=0).update(x[:, :1000]))


def test_count_is_an_int_unless_omitting():
    x = noise((2, 3, N))
    assert Welch(nperseg=100).update(x).count == 39
    omitting = Welch(nperseg=100, nan_policy="omit")
    assert omitting.count.shape == ()
    assert omitting.update(x).count.shape == (2, 3)
    assert Welch(nperseg=100, nan_policy="omit").update(x[0, 0]).count.shape == ()


def multitaper_model(row, kept, nperseg, step, NW, fs):
    """The fixed-weight multitaper psd averaged over the kept segments:
    sum_k lam_k |X_k|**2 / sum_k lam_k, doubled but DC and Nyquist, over fs."""
    tapers, ratios = dpss(nperseg, NW, int(2 * NW), sym=False, return_ratios=True)
    segs = np.stack([row[k * step:k * step + nperseg] for k in kept])
    segs = segs - segs.mean(axis=-1, keepdims=True)
    power = np.abs(np.fft.rfft(segs[:, None, :] * tapers, axis=-1)) ** 2
    p = (ratios[:, None] * power).sum(axis=1).mean(axis=0) / ratios.sum() / fs
    p[1:-1] *= 2
    return p


def test_multitaper_segments_omit_on_the_engine():
    nperseg, step, NW, fs = 128, 64, 3.0, 10.0
    x = gappy((3, N), 13, PLACES)
    x[0, :] = np.nan
    tapers, ratios = dpss(nperseg, NW, int(2 * NW), sym=False, return_ratios=True)
    with pytest.warns(RuntimeWarning, match="1 of 3 channels"):
        pxx, _, _ = _taper_average.taper_average(x, None, tapers, ratios, nperseg=nperseg, step=step, nfft=nperseg,
                                                 onesided=True, detrend="constant", fs=fs, adaptive=False,
                                                 max_iter=150, threads=2, omit_nonfinite=True)
    assert np.isnan(pxx[0]).all()
    for c, kept in enumerate(kept_segments([x], nperseg, step)[1:], start=1):
        np.testing.assert_allclose(pxx[c], multitaper_model(x[c], kept, nperseg, step, NW, fs), rtol=1e-10)
    with pytest.raises(ValueError, match="fixed taper weights"):
        _taper_average.taper_average(x, None, tapers, ratios, nperseg=nperseg, step=step, nfft=nperseg,
                                     onesided=True, detrend="constant", fs=fs, adaptive=True, max_iter=150,
                                     threads=1, omit_nonfinite=True)
