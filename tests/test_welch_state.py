"""The state behind vantel.welch (vantel._engine.State): merging, pickling,
thread-count independence, the released interpreter lock, the light package
import, and the memory a long mean estimate takes."""

import pickle
import threading
import time

import numpy as np
import pytest
import scipy.signal

import vantel
from vantel import _engine


def new_state(kind="psd", average="mean", channels=1, nperseg=64, **overrides):
    settings = dict(kind=kind, average=average, detrend="constant", scaling="density", nperseg=nperseg,
                    noverlap=nperseg // 2, nfft=nperseg, fs=1.0, onesided=True, complex_samples=False,
                    window=scipy.signal.get_window("hann", nperseg), channels=channels)
    settings.update(overrides)
    return _engine.State(**settings)


@pytest.mark.parametrize("average", ["mean", "median", "max", "min"])
@pytest.mark.parametrize("kind", ["psd", "csd"])
def test_merged_chunk_states_equal_the_whole(kind, average):
    # The Dask pattern: each chunk with its right halo of nperseg - step
    # samples, one state per chunk, merged in order.
    rng = np.random.default_rng(1)
    x, y = rng.standard_normal((2, 2, 155 * 32 + 64))
    step, nperseg = 32, 64
    whole = new_state(kind, average, channels=2)
    whole.accumulate(x, y if kind == "csd" else None)
    merged = None
    for a, b in [(0, 40), (40, 41), (41, 100), (100, 156)]:  # in segments, uneven
        part = new_state(kind, average, channels=2)
        sl = slice(a * step, (b - 1) * step + nperseg)
        part.accumulate(x[:, sl], y[:, sl] if kind == "csd" else None)
        merged = part if merged is None else merged.merge(part)
    assert merged.segments == whole.segments == 156
    got, want = merged.finish(), whole.finish()
    for g, w in zip(got, want):
        assert (g is None) == (w is None)
        if w is not None:
            np.testing.assert_allclose(g, w, rtol=0, atol=1e-13 * np.abs(w).max())


@pytest.mark.parametrize("average", ["mean", "median", "max"])
def test_pickle_round_trip_and_dict_of_arrays(average):
    s = new_state("coherence" if average == "mean" else "csd", average, channels=3)
    s.accumulate(*np.random.default_rng(2).standard_normal((2, 3, 1000)))
    d = s.__getstate__()
    assert d["segments"] == s.segments == 30 and d["channels"] == 3
    if average == "median":
        assert d["periodograms_xy"].shape == (30, 3, 33) and d["periodograms_xy"].dtype == np.complex128
    else:
        assert d["xy"].shape == (3, 33)
    back = pickle.loads(pickle.dumps(s))
    for g, w in zip(back.finish(), s.finish()):
        if w is not None:
            np.testing.assert_array_equal(g, w)
    assert back.settings["nperseg"] == 64 and back.settings["average"] == average


def test_state_of_no_channels_finishes_to_empty_spectra():
    pxx, pyy, pxy = new_state("coherence", channels=0).finish()
    assert pxx.shape == pyy.shape == pxy.shape == (0, 33)
    assert new_state("csd", channels=0).finish()[:2] == (None, None)


def test_inconsistent_or_incompatible_states_are_refused():
    s = new_state()
    s.accumulate(np.ones(500))
    d = s.__getstate__()
    d["xx"] = d["xx"][:, :-1].copy()
    fresh = _engine.State.__new__(_engine.State)
    with pytest.raises(ValueError, match="xx"):
        fresh.__setstate__(d)
    with pytest.raises(ValueError, match="settings"):
        s.merge(new_state(fs=2.0))
    with pytest.raises(ValueError, match="channel"):
        s.merge(new_state(channels=2))
    with pytest.raises(ValueError, match="noverlap"):
        new_state(noverlap=64)
    with pytest.raises(ValueError, match="average"):
        new_state(average="mode")
    with pytest.raises(ValueError, match="float32"):
        new_state().accumulate(np.ones(100, dtype=np.int32))


@pytest.mark.parametrize("shape, kind", [((100_000,), "welch"), ((5, 40_000), "csd"), ((3, 30_000), "coherence")])
def test_results_do_not_depend_on_threads(shape, kind):
    rng = np.random.default_rng(3)
    x, y = rng.standard_normal((2,) + shape)
    args = (x,) if kind == "welch" else (x, y)
    one = getattr(vantel, kind)(*args, nperseg=256, threads=1)[1]
    for threads in (2, 3, 8):
        got = getattr(vantel, kind)(*args, nperseg=256, threads=threads)[1]
        np.testing.assert_allclose(got, one, rtol=0, atol=1e-12 * np.abs(one).max())
        np.testing.assert_array_equal(getattr(vantel, kind)(*args, nperseg=256, threads=threads)[1], got)


def test_two_python_threads_share_the_engine():
    # Two callers at once, each with its own data and several threads:
    # the same answers as one at a time.
    rng = np.random.default_rng(4)
    data = [rng.standard_normal(400_000) for _ in range(2)]
    alone = [vantel.welch(d, nperseg=512, threads=1)[1] for d in data]
    results = [None, None]

    def run(i):
        for _ in range(3):
            results[i] = vantel.welch(data[i], nperseg=512, threads=2)[1]

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, alone):
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-12 * want.max())


def test_interpreter_lock_is_released_during_the_engine():
    # While one thread runs long estimates, this one keeps running Python:
    # the longest pause between its loop iterations stays far below an
    # estimate's duration. Estimates run until 0.6 s have passed, however
    # fast the machine or the engine.
    x = np.random.default_rng(5).standard_normal((16, 1_000_000))
    vantel.welch(x[:, :1000], nperseg=256, threads=1)  # plans made before timing
    done = threading.Event()
    spans = []

    def estimate():
        while sum(spans) < 0.6:
            t0 = time.perf_counter()
            vantel.welch(x, nperseg=256, threads=1, average="median")
            spans.append(time.perf_counter() - t0)
        done.set()

    worker = threading.Thread(target=estimate)
    ticks = []
    worker.start()
    while not done.is_set():
        ticks.append(time.perf_counter())
    worker.join()
    gaps = np.diff(ticks)
    span = min(spans)
    assert span > 0.05, "an estimate must be long enough to tell"
    assert gaps.max() < span / 4, (gaps.max(), span)


def test_package_import_stays_light(run_python):
    run_python(
        """
        import sys, vantel
        heavy = {"numpy", "scipy", "vantel._engine", "vantel._spectral"} & set(sys.modules)
        assert not heavy, heavy
        assert {"welch", "csd", "coherence"} <= set(dir(vantel))
        vantel.welch
        assert "vantel._engine" in sys.modules
        """
    )


@pytest.mark.measures_process
@pytest.mark.parametrize("axis", [0, -1])
def test_mean_estimate_of_ten_million_samples_needs_little_memory(run_python, axis):
    # Peak resident memory beyond the input and the result: a few MiB, not
    # the short-time transform (160 MB here).
    out = run_python(
        f"""
        import resource, numpy as np, vantel
        x = np.random.default_rng(0).standard_normal(10_000_000)
        x = x[:, None] if {axis} == 0 else x
        vantel.welch(x[:4096], nperseg=1024, axis={axis}, threads=2)  # imports, plans, pool
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        f, p = vantel.welch(x, nperseg=1024, axis={axis}, threads=2)
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print((after - before) / 1024)
        """
    )
    assert float(out) <= 8.0, f"{out.strip()} MiB"


def test_one_state_used_from_several_threads_at_once(run_python):
    # accumulate runs with the interpreter lock released; the state's own
    # lock keeps a concurrent finish or pickle from reading it mid-update.
    # In a subprocess, so that a crash fails this test only.
    out = run_python(
        """
        import pickle, threading
        import numpy as np, scipy.signal
        from vantel import _engine
        state = _engine.State(kind="psd", average="median", detrend="constant", scaling="density", nperseg=256,
                             noverlap=128, nfft=256, fs=1.0, onesided=True, complex_samples=False,
                             window=scipy.signal.get_window("hann", 256), channels=1)
        x = np.random.default_rng(0).standard_normal(100_000)
        def feed():
            for _ in range(10):
                state.accumulate(x, threads=2)
        def read():
            for _ in range(10):
                state.finish(threads=2)
                pickle.loads(pickle.dumps(state))
                state.merge(state)
        threads = [threading.Thread(target=f) for f in (feed, feed, read, read)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(state.segments)
        """
    )
    assert int(out) == 20 * ((100_000 - 256) // 128 + 1)


@pytest.mark.parametrize(
    "change, error, field",
    [(dict(segments=-1), ValueError, "segments"),
     (dict(segments=2**64 - 1), ValueError, "segments"),
     (dict(segments=2**63, channels=0), ValueError, "segments"),
     (dict(nperseg=-1), ValueError, "nperseg"),
     (dict(version="x"), TypeError, "version"),
     (dict(version=1), ValueError, "version"),
     (dict(kind=3), TypeError, "kind"),
     (dict(onesided="yes"), TypeError, "onesided"),
     (dict(fs="1"), TypeError, "fs")],
    ids=lambda v: str(v) if not isinstance(v, dict) else ",".join(v),
)
def test_a_state_read_back_is_checked_field_by_field(change, error, field):
    # A state from a pickle is outside input: a field of the wrong type or a
    # count no estimate reaches is refused by name, before anything runs (a
    # median of 2**63 segments would otherwise loop for ever in finish).
    state = new_state(average="median", channels=0 if change.get("channels") == 0 else 1)
    d = dict(state.__getstate__(), **change)
    with pytest.raises(error, match=field):
        _engine.State.__new__(_engine.State).__setstate__(d)


def test_a_state_pickled_by_an_older_vantel_is_refused_clearly():
    d = new_state().__getstate__()
    assert "pending_x" not in d
    d.update(version=1, pending_length=0, pending_x=np.empty(0), pending_y=np.empty(0))
    with pytest.raises(ValueError, match="unsupported state version 1"):
        _engine.State.__new__(_engine.State).__setstate__(d)


def as_version_2(d):
    """The dict a vantel of state version 2 pickled: no per-channel counts and
    no omit_nonfinite."""
    d = dict(d, version=2)
    del d["kept"], d["omit_nonfinite"]
    return d


@pytest.mark.parametrize("average", ["mean", "median", "max"])
def test_a_version_2_state_reads_back_as_keeping_every_segment(average):
    s = new_state("csd", average, channels=2)
    s.accumulate(*np.random.default_rng(4).standard_normal((2, 2, 700)))
    back = _engine.State.__new__(_engine.State)
    back.__setstate__(as_version_2(s.__getstate__()))
    assert back.kept.tolist() == [s.segments] * 2 and back.settings["omit_nonfinite"] is False
    for g, w in zip(back.finish(), s.finish()):
        if w is not None:
            np.testing.assert_array_equal(g, w)
    # It merges with a state of this version as any other.
    np.testing.assert_array_equal(back.merge(s).finish()[2], s.merge(s).finish()[2])


@pytest.mark.parametrize("average", ["mean", "median", "min"])
def test_an_omitting_state_pickles_and_merges_its_counts_per_channel(average):
    x = np.random.default_rng(5).standard_normal((3, 64 * 20))
    x[1, 100] = np.nan
    x[2, 64 * 12:] = np.inf
    whole = new_state(average=average, channels=3, noverlap=0, omit_nonfinite=True)
    whole.accumulate(x)
    assert whole.segments == 20 and whole.kept.dtype == np.uint64 and whole.kept.tolist() == [20, 19, 12]
    first = new_state(average=average, channels=3, noverlap=0, omit_nonfinite=True)
    first.accumulate(x[:, :64 * 13])
    second = new_state(average=average, channels=3, noverlap=0, omit_nonfinite=True)
    second.accumulate(x[:, 64 * 13:])
    assert second.kept.tolist() == [7, 7, 0]
    merged = pickle.loads(pickle.dumps(first)).merge(pickle.loads(pickle.dumps(second)))
    assert merged.kept.tolist() == [20, 19, 12] and merged.settings["omit_nonfinite"] is True
    np.testing.assert_allclose(merged.finish()[0], whole.finish()[0], rtol=1e-13)
    with pytest.raises(ValueError, match="settings"):
        merged.merge(new_state(average=average, channels=3, noverlap=0))


@pytest.mark.parametrize(
    "kept, omit, message",
    [(np.array([3], dtype=np.uint64), True, "one count per channel"),
     (np.array([3, 31], dtype=np.uint64), True, "more segments"),
     (np.array([3, 29], dtype=np.uint64), False, "omits nothing"),
     ("many", True, "kept"),
     (None, True, "kept")],
    ids=["too few", "more than held", "fewer without omitting", "not an array", "missing"],
)
def test_kept_counts_read_back_are_checked(kept, omit, message):
    s = new_state(channels=2, omit_nonfinite=True)
    s.accumulate(np.random.default_rng(6).standard_normal((2, 1000)))
    d = dict(s.__getstate__(), kept=kept, omit_nonfinite=omit)
    if kept is None:
        del d["kept"]
    with pytest.raises(ValueError, match=message):
        _engine.State.__new__(_engine.State).__setstate__(d)


def test_zero_padding_reaches_one_segment_at_most():
    # A length far beyond the signal would run 2**37 transforms of zeros with
    # the interpreter lock released and no way to interrupt them.
    state = new_state(nperseg=8, noverlap=0)
    state.accumulate(np.ones((1, 10)), length=18)  # two segments, the second padded
    assert state.segments == 2
    with pytest.raises(ValueError, match="length=2199023255552 pads the 10 samples"):
        new_state(nperseg=8).accumulate(np.ones((1, 10)), length=2**41)


@pytest.mark.parametrize("kind", ["psd", "csd", "coherence"])
@pytest.mark.parametrize("n, nfft, nperseg_of, dtype", [(600, 600, 1, np.float64), (601, 1024, 1, np.float64),
                                                        (2000, 512, 4, np.float32)])
def test_tapers_average_with_their_weights(kind, n, nfft, nperseg_of, dtype):
    # Several tapers per segment: each taper's periodogram weighted by its
    # concentration ratio, divided by the weights' sum, the whole signal or
    # segments of it averaged: the multitaper estimate, modelled in NumPy.
    from scipy.signal.windows import dpss

    nperseg = n // nperseg_of
    tapers, ratios = dpss(nperseg, 3.5, 6, sym=False, return_ratios=True)
    rng = np.random.default_rng(9)
    x, y = (3 + rng.standard_normal((2, 2, n))).astype(dtype)
    state = _engine.State(kind=kind, average="mean", detrend="constant", scaling="density", nperseg=nperseg,
                         noverlap=0, nfft=nfft, fs=250.0, onesided=True, complex_samples=False,
                         window=np.ascontiguousarray(tapers), channels=2, taper_weights=ratios)
    state.accumulate(x, None if kind == "psd" else y)
    got = state.finish()

    def transforms(a):
        segs = a[..., : nperseg_of * nperseg].astype(np.float64).reshape(2, nperseg_of, 1, nperseg)
        segs = segs - segs.mean(axis=-1, keepdims=True)
        return np.fft.rfft(segs * tapers, n=nfft, axis=-1)  # (channel, segment, taper, bin)

    def model(a, b):
        p = (ratios[:, None] * np.conj(a) * b).sum(axis=-2).mean(axis=1) / ratios.sum() / 250.0
        p[..., 1 : (None if nfft % 2 else -1)] *= 2
        return p

    X, Y = transforms(x), transforms(y)
    want = {"psd": (model(X, X).real, None, None), "csd": (None, None, model(X, Y)),
            "coherence": (model(X, X).real, model(Y, Y).real, model(X, Y))}[kind]
    for g, w in zip(got, want):
        assert (g is None) == (w is None)
        if w is not None:
            np.testing.assert_allclose(g, w, rtol=0, atol=(2e-6 if dtype == np.float32 else 1e-12) * np.abs(w).max())


def test_tapers_are_checked_against_their_weights():
    w = np.ones((3, 64))
    with pytest.raises(ValueError, match="taper weight"):
        new_state(window=w, taper_weights=np.ones(2))
    with pytest.raises(ValueError, match="weighted mean"):
        new_state(average="median", window=w, taper_weights=np.ones(3))
    with pytest.raises(ValueError, match="rows of nperseg"):
        new_state(window=np.ones((3, 60)), taper_weights=np.ones(3))
