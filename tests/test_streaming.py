"""vantel.Welch and vantel.CrossWelch fed in blocks give what vantel.welch and
vantel.csd give on the whole signal; they merge, pickle, refuse bad blocks
without changing, and count every sample once under two feeding threads."""

import copy
import pickle
import threading

import numpy as np
import pytest
import scipy.signal

import vantel
import vantel._streaming
from vantel import CrossWelch, Welch

N = 6000


def assert_close(got, want, rel=1e-12):
    """Within rel of the largest value; single-precision results within float32
    rounding, since FFTW may transform them by another algorithm from call to
    call (it measures which is fastest)."""
    assert got.shape == want.shape and got.dtype == want.dtype
    if want.dtype in (np.float32, np.complex64):
        rel = max(rel, 1e-6)
    np.testing.assert_allclose(got, want, rtol=0, atol=rel * np.max(np.abs(want)))


def signal(shape, dtype, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(shape) + 0.3
    if np.dtype(dtype).kind == "c":
        x = x + 1j * rng.standard_normal(shape)
    if np.dtype(dtype).kind in "iu":
        x = x * 1000
    return x.astype(dtype)


def block_sizes(pattern, n):
    """The sizes of consecutive blocks that cover n samples."""
    if pattern == "one sample at a time":
        return [1] * n
    if pattern == "shorter than the hop":
        return [37] * (n // 37) + [n % 37]
    if pattern == "with empty blocks":
        sizes = []
        while sum(sizes) < n:
            sizes += [0, min(500, n - sum(sizes)), 0]
        return sizes
    if pattern == "one block longer than many segments":
        return [n]
    if pattern == "random":
        rng = np.random.default_rng(7)
        sizes = []
        while sum(sizes) < n:
            sizes.append(int(min(rng.integers(0, 900), n - sum(sizes))))
        return sizes
    raise ValueError(pattern)


def blocks(x, axis, sizes):
    edges = np.cumsum([0] + sizes)
    return [np.take(x, np.arange(a, b), axis=axis) for a, b in zip(edges[:-1], edges[1:])]


PATTERNS = ["one sample at a time", "shorter than the hop", "with empty blocks",
            "one block longer than many segments", "random"]

# (name, settings, sample shape, dtype, axis)
CASES = [
    ("real", dict(nperseg=256), (N,), np.float64, -1),
    ("float32", dict(nperseg=200, noverlap=50), (N,), np.float32, -1),
    ("int16", dict(nperseg=128), (N,), np.int16, -1),
    ("complex", dict(nperseg=256), (N,), np.complex128, -1),
    ("N-dimensional along axis 0", dict(nperseg=100, detrend="linear"), (N, 2, 3), np.float64, 0),
    ("zero padding, two-sided", dict(nperseg=90, nfft=128, return_onesided=False), (2, N), np.float64, -1),
    ("gaps between segments", dict(nperseg=64, noverlap=-30, scaling="spectrum"), (N,), np.float64, -1),
    ("median", dict(nperseg=128, average="median"), (N,), np.float64, -1),
    ("max", dict(nperseg=128, average="max", window=("kaiser", 8.0)), (N,), np.float64, -1),
    ("min without detrend", dict(nperseg=128, average="min", detrend=False), (N,), np.float64, -1),
    ("detrend function", dict(nperseg=128, noverlap=32, detrend=lambda s: s - s[0]), (2, N // 4), np.float64, -1),
]


@pytest.mark.filterwarnings("ignore:Input data is complex")
@pytest.mark.parametrize(
    "pattern, settings, shape, dtype, axis",
    [pytest.param(pattern, *case[1:], id=f"{case[0]}, {pattern}") for case in CASES for pattern in PATTERNS
     # One sample at a time of an N-D array is slow and adds nothing to the 1-D cases.
     if not (pattern == "one sample at a time" and len(case[2]) > 1)],
)
def test_blocks_of_any_size_give_the_whole_signals_spectrum(pattern, settings, shape, dtype, axis):
    x = signal(shape, dtype)
    w = Welch(fs=3.0, **settings)
    for b in blocks(x, axis, block_sizes(pattern, x.shape[axis])):
        assert w.update(b, axis=axis) is w
    f, p = w.result()
    f_want, p_want = vantel.welch(x, fs=3.0, axis=axis, **settings)
    np.testing.assert_array_equal(f, f_want)
    assert_close(p, p_want)
    assert w.samples == x.shape[axis]


@pytest.mark.parametrize("pattern", ["shorter than the hop", "random"])
@pytest.mark.parametrize("average", ["mean", "median", "max"])
def test_cross_estimates_in_blocks(pattern, average):
    x = signal((2, N), np.float64, 1)
    y = signal((N,), np.float64, 2)  # broadcast against x's two channels
    c = CrossWelch(nperseg=128, average=average)
    sizes = block_sizes(pattern, N)
    for bx, by in zip(blocks(x, -1, sizes), blocks(y, -1, sizes)):
        c.update(bx, by)
    assert_close(c.result()[1], vantel.csd(x, y, nperseg=128, average=average)[1])
    assert_close(c.psd_x()[1], vantel.welch(x, nperseg=128, average=average)[1])
    assert_close(c.psd_y()[1], np.broadcast_to(vantel.welch(y, nperseg=128, average=average)[1], (2, 65)))
    if average == "mean":
        assert_close(c.coherence()[1], vantel.coherence(x, y, nperseg=128)[1])
    else:
        with pytest.raises(ValueError, match="average='mean'"):
            c.coherence()


def test_result_before_the_first_segment_says_what_is_missing():
    w = Welch(nperseg=256)
    with pytest.raises(ValueError, match="256 more samples"):
        w.result()
    w.update(np.zeros(100))
    with pytest.raises(ValueError, match="156 more samples"):
        w.result()
    w.update(np.ones(156))  # the estimator went on: one segment now
    assert w.count == 1
    assert_close(w.result()[1], vantel.welch(np.r_[np.zeros(100), np.ones(156)], nperseg=256)[1])


def periodograms(x, nperseg):
    """Every segment's one-sided density (SciPy's spectrogram: Hann, half overlap, mean removed)."""
    return scipy.signal.spectrogram(x, nperseg=nperseg, noverlap=nperseg // 2, window="hann", mode="psd")[2]


@pytest.mark.parametrize("average", ["mean", "median", "max", "min"])
def test_merge_pools_the_segments_of_both(average):
    x1, x2 = signal((3000,), np.float64, 1), signal((2200,), np.float64, 2)
    a, b = Welch(nperseg=128, average=average), Welch(nperseg=128, average=average)
    a.update(x1)
    b.update(x2[:1000]).update(x2[1000:])
    a.merge(b)
    both = np.concatenate([periodograms(x1, 128), periodograms(x2, 128)], axis=-1)
    assert a.count == both.shape[-1]
    if average == "median":
        n = both.shape[-1]
        bias = 1 + sum(1 / (2 * i + 1) - 1 / (2 * i) for i in range(1, (n - 1) // 2 + 1))
        want = np.median(both, axis=-1) / bias
    else:
        want = getattr(np, average)(both, axis=-1)
    assert_close(a.result()[1], want, rel=1e-10)


def test_merge_keeps_its_own_pending_samples_and_not_the_others():
    x = signal((1000,), np.float64)
    a, b = Welch(nperseg=100, noverlap=0), Welch(nperseg=100, noverlap=0)
    a.update(x[:550])  # 50 samples pending
    b.update(x[:250])  # 50 pending, not carried over
    a.merge(b)
    assert a.count == 5 + 2
    a.update(x[550:600])  # completes a's pending segment, not b's
    assert a.count == 8


@pytest.mark.parametrize(
    "other, setting",
    [(Welch(nperseg=128), "nperseg"), (Welch(fs=2.0, nperseg=256), "fs"), (Welch(average="max"), "average"),
     (Welch(window="hamming"), "window"), (Welch(detrend="linear"), "detrend")],
)
def test_merge_refuses_other_settings_naming_them(other, setting):
    with pytest.raises(ValueError, match=f"different {setting}"):
        Welch().merge(other)


def test_merge_refuses_other_channels_and_sample_kinds():
    a = Welch(nperseg=16).update(np.zeros((2, 64)))
    with pytest.raises(ValueError, match="channel shapes"):
        a.merge(Welch(nperseg=16).update(np.zeros((3, 64))))
    with pytest.raises(ValueError, match="sample types"):
        a.merge(Welch(nperseg=16).update(np.zeros((2, 64), np.float32)))
    with pytest.raises(TypeError):
        a.merge(CrossWelch(nperseg=16))


@pytest.mark.parametrize("cls", [Welch, CrossWelch])
@pytest.mark.parametrize("average", ["mean", "median"])
def test_pickle_mid_stream_resumes_where_it_left_off(cls, average):
    x, y = signal((4, 3000), np.float32, 1), signal((4, 3000), np.float32, 2)
    feed = (lambda e, a, b: e.update(a)) if cls is Welch else (lambda e, a, b: e.update(a, b))
    e = cls(nperseg=128, average=average, window=np.hanning(128))
    feed(e, x[:, :1111], y[:, :1111])
    resumed = pickle.loads(pickle.dumps(e))
    assert (resumed.count, resumed.samples) == (e.count, e.samples)
    for est in (e, resumed):
        feed(est, x[:, 1111:], y[:, 1111:])
    assert_close(resumed.result()[1], e.result()[1])


def test_an_unpickled_complex_estimator_does_not_warn_again():
    with pytest.warns(UserWarning, match="Input data is complex"):
        w = Welch(nperseg=64).update(signal((1000,), np.complex128))
    resumed = pickle.loads(pickle.dumps(w))  # warnings are errors here
    assert_close(resumed.result()[1], w.result()[1])


def test_a_caller_may_refill_one_buffer_between_updates():
    x = signal((N,), np.float64)
    w, buffer = Welch(nperseg=256, noverlap=200), np.empty(300)
    for start in range(0, N, 300):
        buffer[:] = x[start:start + 300]
        w.update(buffer)
    assert_close(w.result()[1], vantel.welch(x, nperseg=256, noverlap=200)[1])


def unchanged(w, before):
    assert (w.count, w.samples) == before[:2]
    np.testing.assert_array_equal(w.result()[1], before[2])


def snapshot(w):
    return w.count, w.samples, w.result()[1]


def test_bad_blocks_leave_the_estimator_unchanged():
    w = Welch(nperseg=64).update(signal((3, 1000), np.float64))
    before = snapshot(w)
    bad = [
        (np.ones((3, 100), np.complex128), TypeError, "kind"),  # complex after real
        (np.ones((4, 100)), ValueError, "shape"),  # other channels
        (np.array([["a"] * 100] * 3), TypeError, "numbers"),  # not numbers
        (np.float64(1.0), ValueError, "axis"),
    ]
    for block, error, words in bad:
        with pytest.raises(error, match=words):
            w.update(block)
        unchanged(w, before)
    with pytest.raises(np.exceptions.AxisError):
        w.update(np.ones((3, 10)), axis=2)
    unchanged(w, before)


@pytest.mark.parametrize("make, feed", [
    # Updates that go into new states, merged into the estimator's at the end.
    (lambda: Welch(nperseg=64, average="median"), lambda e, x: e.update(x)),
    (lambda: CrossWelch(nperseg=64, average="max"), lambda e, x: e.update(x, -x)),  # three parts
], ids=["median", "cross max"])
def test_a_failure_late_in_an_update_adds_nothing(monkeypatch, make, feed):
    w = make()
    feed(w, signal((1000,), np.float64))
    before = w.count, w.samples, w.__getstate__()

    def out_of_memory(self, stack, whole=False):
        raise MemoryError("no room")

    monkeypatch.setattr(vantel._streaming._Stream, "_consolidated", out_of_memory)
    with pytest.raises(MemoryError):
        feed(w, signal((5000,), np.float64, 3))
    monkeypatch.undo()
    assert (w.count, w.samples) == before[:2]
    assert pickle.dumps(w.__getstate__()) == pickle.dumps(before[2])
    feed(w, signal((5000,), np.float64, 3))  # and it goes on
    assert w.samples == 6000


@pytest.mark.parametrize("average", ["mean", "max"])
@pytest.mark.parametrize("share", ["copy.copy", "merged into an empty estimator"])
def test_an_estimator_adds_in_place_only_to_a_state_it_shares_with_none(share, average):
    # An update adds straight into the estimator's own state of sums; states
    # it shares (a shallow copy, or another estimator's taken over by merge)
    # are never changed under the other estimator.
    x = signal((4000,), np.float64)
    a = Welch(nperseg=128, average=average).update(x[:1500]).update(x[1500:2000])
    if share == "copy.copy":
        b = copy.copy(a)
    else:
        b = Welch(nperseg=128, average=average)
        b.merge(a)
    for fed, other in ((a, b), (b, a)):
        before = snapshot(other)
        fed.update(x[2000:3000])
        unchanged(other, before)
    # Each went on from where it stood: a from all of x[:3000].
    assert_close(a.result()[1], vantel.welch(x[:3000], nperseg=128, average=average)[1])


def test_two_threads_feeding_one_estimator_lose_and_double_nothing():
    w = Welch(nperseg=100, noverlap=0, threads=1)
    block = np.ones(1000)  # ten whole segments, whatever the interleaving
    per_thread = 200

    def feed():
        for _ in range(per_thread):
            w.update(block)

    threads = [threading.Thread(target=feed) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert w.samples == 2 * per_thread * 1000
    assert w.count == 2 * per_thread * 10


def test_reset_forgets_everything_but_the_settings():
    w = Welch(nperseg=32).update(np.ones(100, np.float32))
    w.reset()
    assert (w.count, w.samples) == (0, 0)
    w.update(np.ones((2, 64)))  # another dtype and shape: a fresh start
    assert w.count == 3 and w.result()[1].shape == (2, 17)


@pytest.mark.parametrize(
    "kwargs, error",
    [(dict(nperseg=0), ValueError), (dict(noverlap=256), ValueError), (dict(nfft=100), ValueError),
     (dict(fs=0.0), ValueError), (dict(scaling="power"), ValueError), (dict(average="mode"), ValueError),
     (dict(detrend="quadratic"), ValueError), (dict(detrend=3), ValueError),
     (dict(threads=0), ValueError), (dict(window=np.ones(10), nperseg=20), ValueError)],
)
def test_bad_settings_are_refused_at_construction(kwargs, error):
    with pytest.raises(error):
        Welch(**kwargs)


@pytest.mark.parametrize("estimator, feed", [("Welch", "w.update(x)"), ("CrossWelch", "w.update(x, x)")])
def test_a_detrend_function_may_read_its_own_estimator(run_python, estimator, feed):
    """The detrend function runs inside update: reading the estimator there
    once deadlocked on its lock; changing it is refused, since the update
    would overwrite the change."""
    out = run_python(f"""
        import numpy as np, vantel
        seen = []
        def detrend(segment):
            seen.append((w.count, w.samples))
            if len(seen) == 3:
                try:
                    w.reset()
                except RuntimeError as e:
                    print("refused:", "detrend function" in str(e))
            return segment - segment.mean()
        w = vantel.{estimator}(nperseg=64, detrend=detrend)
        x = np.random.default_rng(0).standard_normal(640)
        {feed}
        print(w.count, seen[0])
    """, timeout=60)
    assert out.split() == ["refused:", "True", "19", "(0,", "0)"]


def test_merge_compares_the_settings_as_checked():
    x = np.random.default_rng(2).standard_normal(4000)
    a = Welch(fs=1, window="hann", nperseg=64).update(x[:2000])
    b = Welch(fs=1.0, window=scipy.signal.get_window("hann", 64)).update(x[2000:])
    a.merge(b)
    want = scipy.signal.welch(np.stack([x[:2000], x[2000:]]), nperseg=64)[1].mean(axis=0)
    np.testing.assert_allclose(a.result()[1], want, rtol=1e-10)
    with pytest.raises(ValueError, match="different fs"):
        Welch(fs=1).merge(Welch(fs=2).update(x))


@pytest.mark.parametrize("estimator", [Welch, CrossWelch])
def test_an_array_window_gives_nperseg(estimator):
    x = np.random.default_rng(3).standard_normal(3000)
    window = np.hanning(64)
    e = estimator(window=window)
    e.update(x) if estimator is Welch else e.update(x, x)
    want = scipy.signal.welch(x, window=window)[1]
    np.testing.assert_allclose(e.result()[1].real, want, rtol=1e-10)


@pytest.mark.parametrize("shape", [(0, 1000), (3, 0, 500)])
def test_blocks_without_channels_give_the_empty_result_of_welch(shape):
    f, p = Welch().update(np.zeros(shape)).result()
    f_want, p_want = vantel.welch(np.zeros(shape))
    assert (f.shape, p.shape, p.dtype) == (f_want.shape, p_want.shape, p_want.dtype)
    cross = CrossWelch().update(np.zeros(shape), np.zeros(shape))
    for _, spectrum in (cross.result(), cross.coherence(), cross.psd_x()):
        assert spectrum.shape == p_want.shape


@pytest.mark.parametrize("replaced, source", [
    ("stacks", lambda x: Welch(nperseg=32).update(x[0])),  # other settings: 17 bins beside 9 frequencies
    ("stacks", lambda x: Welch(nperseg=16).update(x)),  # other channels
    ("pending", lambda x: Welch(nperseg=16).update(x[:, :5])),
])
def test_a_saved_state_is_checked_against_its_settings(replaced, source):
    x = np.random.default_rng(4).standard_normal((2, 1000))
    saved = Welch(nperseg=16).update(x[0]).__getstate__()
    saved[replaced] = source(x).__getstate__()[replaced]
    with pytest.raises(ValueError, match="saved"):
        Welch().__setstate__(saved)
