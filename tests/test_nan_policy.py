"""nan_policy: 'propagate' spreads a non-finite sample over its channel as
SciPy does; 'raise' refuses it naming the input, channel and sample of the
first one, and a streaming estimator that refuses a block is left as it was."""

import pickle

import numpy as np
import pytest
import scipy.signal

import vantel
from vantel import CrossWelch, Welch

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


def test_omit_is_refused_as_not_available():
    with pytest.raises(ValueError, match="'omit' is not available"):
        vantel.welch(noise(N), nan_policy="omit")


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
