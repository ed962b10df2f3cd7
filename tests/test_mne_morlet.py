"""vantel.mne.tfr_array_morlet against MNE-Python itself: every output on a
table of cycle counts, zero_mean and decim; MNE's errors and warning."""

import warnings

import numpy as np
import pytest

mne_tfr = pytest.importorskip("mne.time_frequency")

from vantel.mne import tfr_array_morlet  # noqa: E402

SFREQ = 250.0
FREQS = np.array([4.0, 7.5, 13.0, 30.0, 60.0])


@pytest.fixture(scope="module")
def epochs():
    rng = np.random.default_rng(3)
    t = np.arange(700) / SFREQ
    # A phase-locked 13 Hz burst in every epoch, so that the ITC is not just noise.
    burst = np.sin(2 * np.pi * 13 * t) * np.exp(-(((t - 1.4) / 0.3) ** 2))
    return rng.standard_normal((6, 3, 700)) + 2 * burst


def mne(data, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return mne_tfr.tfr_array_morlet(data, *args, verbose=False, **kwargs)


def assert_like_mne(got, expected, output):
    assert got.shape == expected.shape and got.dtype == expected.dtype
    if output == "phase":
        return  # compared below, where the amplitude is defined
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-10 * np.abs(expected).max())


SETTINGS = [  # n_cycles, zero_mean, decim
    (7.0, True, 1),
    (FREQS / 2, False, 3),
    (list(np.linspace(3, 9, len(FREQS))), True, slice(20, 650, 7)),
    (5, False, slice(None, 400)),
]


@pytest.mark.parametrize("output", ["complex", "power", "phase", "avg_power", "itc", "avg_power_itc"])
@pytest.mark.parametrize("n_cycles, zero_mean, decim", SETTINGS)
def test_equals_mne(epochs, output, n_cycles, zero_mean, decim):
    kwargs = dict(n_cycles=n_cycles, zero_mean=zero_mean, decim=decim, output=output)
    expected = mne(epochs, SFREQ, FREQS, **kwargs)
    got = tfr_array_morlet(epochs, SFREQ, FREQS, n_jobs=2, **kwargs)
    assert_like_mne(got, expected, output)
    if output == "phase":
        z = mne(epochs, SFREQ, FREQS, n_cycles=n_cycles, zero_mean=zero_mean, decim=decim)
        defined = np.abs(z) > 1e-6 * np.abs(z).max()
        np.testing.assert_array_less(np.abs(np.angle(np.exp(1j * (got - expected))))[defined], 1e-8)


def test_threads_do_not_change_the_result(epochs):
    for output in ("complex", "avg_power_itc"):
        one = tfr_array_morlet(epochs, SFREQ, FREQS, output=output, n_jobs=1)
        np.testing.assert_array_equal(tfr_array_morlet(epochs, SFREQ, FREQS, output=output, n_jobs=3), one)
        np.testing.assert_array_equal(tfr_array_morlet(epochs, SFREQ, FREQS, output=output, n_jobs=-1), one)


@pytest.mark.parametrize("kind", ["float32", "complex", "one_epoch_one_channel", "use_fft_false"])
def test_other_inputs(epochs, kind):
    data, kwargs, exact = epochs, {}, None
    if kind == "float32":
        # MNE transforms float32 in single precision; the engine in double,
        # as MNE does the same values given in float64.
        data = epochs.astype(np.float32)
        exact = data.astype(np.float64)
    elif kind == "complex":
        data = epochs + 1j * epochs[::-1]
    elif kind == "one_epoch_one_channel":
        data = epochs[:1, :1]
    else:
        kwargs = dict(use_fft=False)
    for output in ("complex", "itc"):
        assert_like_mne(tfr_array_morlet(data, SFREQ, FREQS, output=output, **kwargs),
                        mne(data if exact is None else exact, SFREQ, FREQS, output=output, **kwargs), output)


BAD = [  # data shape, arguments
    ((3, 700), dict(freqs=FREQS)),  # not (epochs, channels, times)
    ((1, 1, 2, 700), dict(freqs=FREQS)),
    ((1, 1, 700), dict(freqs=np.array([0.0, 4.0]))),
    ((1, 1, 700), dict(freqs=np.array([-4.0]))),
    ((1, 1, 700), dict(freqs=np.array([200.0]))),  # above Nyquist
    ((1, 1, 700), dict(freqs=FREQS, n_cycles=[3.0, 4.0])),
    ((1, 1, 700), dict(freqs=FREQS, n_cycles="7")),
    ((1, 1, 700), dict(freqs=(4.0, 8.0))),  # MNE takes lists and arrays only
    ((1, 1, 700), dict(freqs=FREQS[:, None])),
    ((1, 1, 700), dict(freqs=FREQS, output="mean")),
    ((1, 1, 700), dict(freqs=FREQS, zero_mean=1)),
    ((1, 1, 700), dict(freqs=FREQS, use_fft="yes")),
    ((1, 1, 700), dict(freqs=FREQS, decim=2.0)),
    ((1, 1, 100), dict(freqs=FREQS)),  # the first wavelet is longer than the signal
    ((1, 1, 300), dict(freqs=np.array([30.0, 4.0]), use_fft=False)),  # a later one, without FFT
]


@pytest.mark.parametrize("shape, kwargs", BAD)
def test_errors_are_mnes(shape, kwargs):
    data = np.ones(shape)
    with pytest.raises(ValueError) as theirs:
        mne(data, SFREQ, **kwargs)
    with pytest.raises(ValueError) as ours:
        tfr_array_morlet(data, SFREQ, **kwargs)
    assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("decim", [0, -2, slice(None, None, 0), slice(None, None, -1)])
def test_decim_below_one_is_refused(decim):
    with pytest.raises(ValueError, match="decim"):
        tfr_array_morlet(np.ones((1, 1, 700)), SFREQ, FREQS, decim=decim)


def test_a_later_wavelet_longer_than_the_signal_warns_as_mne_does(epochs):
    freqs = np.array([30.0, 4.0])  # MNE checks the first wavelet only
    with pytest.warns(UserWarning, match="longer than the signal"):
        expected = mne(epochs[:, :, :300], SFREQ, freqs, output="power")
    with pytest.warns(UserWarning, match="longer than the signal"):
        got = tfr_array_morlet(epochs[:, :, :300], SFREQ, freqs, output="power")
    assert_like_mne(got, expected, "power")
