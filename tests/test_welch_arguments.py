"""Bad arguments: SciPy's exception class wherever SciPy raises one, and a
message that names the argument."""

import numpy as np
import pytest
import scipy.signal

import vantel

X = np.random.default_rng(0).standard_normal(1000)


# (keyword arguments, exception class, text the message must contain, does SciPy raise the same class)
BAD = [
    (dict(nperseg=0), ValueError, "nperseg", True),
    (dict(nperseg=20, window=np.ones(10)), ValueError, "nperseg", True),
    (dict(nperseg=20, nfft=10), ValueError, "nfft", True),
    (dict(nperseg=256, noverlap=300), ValueError, "noverlap", True),
    (dict(scaling="foo"), ValueError, "scaling", True),
    (dict(average="foo", nperseg=64), ValueError, "average", True),
    (dict(detrend="foo"), ValueError, "Trend type", True),
    (dict(detrend=3), ValueError, "detrend", True),
    (dict(window="no-such-window"), ValueError, "window", True),
    (dict(window=np.ones((4, 4))), ValueError, "window", True),
    (dict(fs=0), ValueError, "fs", True),
    (dict(fs=-1.0), ValueError, "fs", True),
    (dict(fs=np.nan), ValueError, "fs", True),
    (dict(fs=np.inf), ValueError, "fs", False),  # SciPy: ZeroDivisionError
    (dict(fs="48000"), TypeError, "fs", True),
    (dict(window=np.ones(2000)), ValueError, "nperseg", True),  # an array window longer than the signal
    (dict(axis=3), IndexError, "axis", True),
    (dict(threads=0), ValueError, "threads", False),
    (dict(threads=2.0), TypeError, "threads", False),
]


@pytest.mark.parametrize("kwargs, error, text, scipy_same", BAD, ids=[str(b[0])[:40] for b in BAD])
def test_bad_arguments(kwargs, error, text, scipy_same):
    with pytest.raises(error, match=text):
        vantel.welch(X, **kwargs)
    if scipy_same and "threads" not in kwargs:
        with pytest.raises(error):
            scipy.signal.welch(X, **kwargs)


def test_average_is_checked_even_for_a_single_segment():
    # SciPy accepts any average when there is only one segment; vantel always checks.
    with pytest.raises(ValueError, match="average"):
        vantel.welch(X, nperseg=1000, average="mean-ish")


def test_csd_arguments():
    with pytest.raises(ValueError, match="broadcast"):
        vantel.csd(np.ones((3, 100)), np.ones((4, 100)))
    with pytest.raises(IndexError):
        vantel.csd(np.ones(100), np.ones(100), axis=1)
    with pytest.raises(ValueError, match="detrend must return"):
        vantel.welch(X, nperseg=64, detrend=lambda s: s[:-1])


def test_threads_defaults_to_the_cores_this_process_may_use(monkeypatch):
    import os

    calls = []
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: calls.append(pid) or {0, 1, 2})
    vantel.welch(X, nperseg=64)
    assert calls == [0]


COMPLEX = X + 1j


# (name, a call that warns, the warning's words)
WARNING_CALLS = [
    ("welch: nperseg longer than the signal", lambda: vantel.welch(X, nperseg=2000), "is greater than signal"),
    ("welch: complex input", lambda: vantel.welch(COMPLEX, nperseg=64), "Input data is complex"),
    ("csd: complex y", lambda: vantel.csd(X, COMPLEX, nperseg=64), "Input data is complex"),
    ("coherence: nperseg longer than the signal", lambda: vantel.coherence(X, X, nperseg=2000), "is greater"),
    ("Welch: a complex first block", lambda: vantel.Welch(nperseg=64).update(COMPLEX), "Input data is complex"),
    ("CrossWelch: a complex first block", lambda: vantel.CrossWelch(nperseg=64).update(X, COMPLEX), "complex"),
]


@pytest.mark.parametrize("call, words", [c[1:] for c in WARNING_CALLS], ids=[c[0] for c in WARNING_CALLS])
def test_warnings_point_at_the_callers_line(call, words):
    with pytest.warns(UserWarning, match=words) as record:
        call()
    assert [w.filename for w in record] == [__file__]


NON_NUMERIC = [np.array(["1.5"] * 300), np.array([b"1.5"] * 300), np.array([None] * 300),
               np.array([1.0] * 300, dtype=object), np.zeros(300, "M8[s]"), np.zeros(300, "m8[s]")]

# Every face that takes samples, as (name, call on samples a).
FACES = [
    ("welch", lambda a: vantel.welch(a, nperseg=64)),
    ("csd", lambda a: vantel.csd(np.ones(300), a, nperseg=64)),
    ("coherence", lambda a: vantel.coherence(a, np.ones(300), nperseg=64)),
    ("Welch.update", lambda a: vantel.Welch(nperseg=64).update(a)),
    ("CrossWelch.update", lambda a: vantel.CrossWelch(nperseg=64).update(np.ones(300), a)),
    ("dask.welch", lambda a: _dask().welch(_dask_array(a), nperseg=64)),
    ("dask.coherence", lambda a: _dask().coherence(np.ones(300), _dask_array(a), nperseg=64)),
]


def _dask():
    return pytest.importorskip("vantel.dask")


def _dask_array(a):
    return pytest.importorskip("dask.array").from_array(a, chunks=100)


@pytest.mark.parametrize("face", [f[1] for f in FACES], ids=[f[0] for f in FACES])
@pytest.mark.parametrize("samples", NON_NUMERIC, ids=[str(a.dtype) for a in NON_NUMERIC])
def test_non_numeric_samples_are_refused(face, samples):
    """Strings, dates and objects are not read as numbers (an object's None
    would be NaN): TypeError, as SciPy's arithmetic raises on them."""
    with pytest.raises(TypeError, match="must be numbers"):
        face(samples)


def test_axis_given_as_a_string_of_digits_as_scipy_takes_it():
    x = np.random.default_rng(1).standard_normal((300, 3))
    np.testing.assert_allclose(vantel.welch(x, nperseg=64, axis="0")[1], scipy.signal.welch(x, nperseg=64, axis="0")[1],
                               rtol=1e-10)


def lengths_beyond_fftw_are_refused_before_allocating():
    """Under an address-space limit far below the 8-16 GB that a window or the
    frequencies of 2**31 points take: a ValueError, not a MemoryError."""
    import resource

    from process_memory import address_space_bytes

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space_bytes() + 2**30, hard))
    calls = [lambda: vantel.welch(np.ones(1000), nperseg=100, nfft=2**31),
             lambda: vantel.csd(np.ones(1000), np.ones(1000), nperseg=100, nfft=2**40),
             lambda: vantel.Welch(nfft=2**31), lambda: vantel.Welch(nperseg=2**31),
             lambda: vantel.CrossWelch(nperseg=2**33)]
    for call in calls:
        with pytest.raises(ValueError, match="longest transform FFTW takes"):
            call()
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def test_lengths_beyond_fftw_are_refused_before_allocating(run_function):
    run_function(lengths_beyond_fftw_are_refused_before_allocating)


@pytest.mark.parametrize("kwargs, first", [
    (dict(fs=0, nperseg=0), "nperseg"),
    (dict(fs=0, scaling="foo"), "scaling"),
    (dict(scaling="foo", nperseg=256, noverlap=300), "noverlap"),
    (dict(fs=-1, nperseg=64, nfft=32), "nfft"),
])
def test_several_bad_arguments_are_reported_in_scipys_order(kwargs, first):
    for function in (vantel.csd, scipy.signal.csd):
        with pytest.raises(ValueError, match=first):
            function(X, X.copy(), **kwargs)
