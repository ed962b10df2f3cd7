"""psd and cross against the NumPy model, over lengths, hops, windows, rates and
thread counts."""

import numpy as np
import pytest

from vantel.brelix import Brelix
from welch_model import assert_close, psd as model_psd, spectra as model_spectra

# (constructor arguments, number of samples)
CASES = [
    (dict(Nft=256), 896),                                   # the typical request: 6 segments
    (dict(rbw=2.0, rate=512.0), 896),                       # the same, derived from rbw
    (dict(Nft=255, rate=1000.0), 3000),                     # odd Nft
    (dict(Nft=64, step=0.25), 1000),                        # hop shorter than half
    (dict(Nft=64, step=1), 1000),                           # segments touch
    (dict(Nft=64, step=1.7), 1000),                         # gaps between segments
    (dict(Nft=1, step=1, window="box"), 17),                # Nft 1
    (dict(Nft=2, step=1, window="box"), 17),                # Nft 2
    (dict(Nft=100, window="box", rate=3.0), 777),           # no window
    (dict(Nft=128, window=("kaiser", 8.0)), 2000),          # window with a parameter
    (dict(Nft=128, window="blackmanharris"), 2000),
    (dict(Nft=128, window=("tukey", 0.3), rate=44100), 2000),
    (dict(Nft=256, step=0.5, threads=2), 1408),             # shares 6, 4 of 10
    (dict(Nft=256, threads=4), 1408),                       # shares 4, 2, 2, 2
    (dict(Nft=256, threads=3, window="flattop"), 50_000),
    (dict(Nft=33, step=0.9, threads=5, rate=7.5), 1234),    # odd everything
]


def _ids(case):
    kwargs, n = case
    return ",".join(f"{k}={v}" for k, v in kwargs.items()) + f",N={n}"


def _model_args(e, kwargs):
    return e.Nft, e.Nstep, e.rate, kwargs.get("window", "hann")


@pytest.mark.parametrize("case", CASES, ids=[_ids(c) for c in CASES])
def test_psd_matches_model(case):
    kwargs, n = case
    rng = np.random.default_rng(1)
    x = rng.standard_normal(n) + 0.3
    e = Brelix(**kwargs)
    got = e.psd(x)
    want, navg = model_psd(x, *_model_args(e, kwargs))
    assert got.dtype == np.float64 and got.shape == (e.Nout,)
    assert e.Navg == navg
    assert_close(got, want)


@pytest.mark.parametrize("case", CASES, ids=[_ids(c) for c in CASES])
def test_cross_matches_model(case):
    kwargs, n = case
    rng = np.random.default_rng(2)
    x = rng.standard_normal(n)
    y = np.roll(x, 3) + 0.5 * rng.standard_normal(n)
    e = Brelix(**kwargs)
    result = e.cross(x, y)
    assert isinstance(result, tuple) and len(result) == 3
    sxx, syy, sxy = result
    want_xx, want_yy, want_xy, navg = model_spectra(x, y, *_model_args(e, kwargs))
    assert (sxx.dtype, syy.dtype, sxy.dtype) == (np.float64, np.float64, np.complex128)
    assert e.Navg == navg
    assert_close(sxx, want_xx)
    assert_close(syy, want_yy)
    assert_close(sxy, want_xy)


def test_typical_request_worked_example():
    e = Brelix(rbw=2.0, rate=512.0)
    assert (e.Nft, e.Nstep, e.Nout) == (256, 128, 129)
    e.psd(np.ones(896))
    assert e.Navg == 6
    np.testing.assert_array_equal(e.f, np.arange(129) * 2.0)


@pytest.mark.parametrize("threads", [1, 2, 4])
def test_closed_forms_without_window(threads):
    nft, rate = 64, 8.0
    e = Brelix(nft, rate=rate, window="box", threads=threads)
    n = np.arange(nft * 8)

    constant = e.psd(np.full(n.size, 3.0))
    assert constant[0] == pytest.approx(9.0 * nft / rate, rel=1e-12)
    np.testing.assert_allclose(constant[1:], 0, atol=1e-9)

    k, amplitude = 5, 1.5
    tone = e.psd(amplitude * np.cos(2 * np.pi * k * n / nft))
    assert tone[k] == pytest.approx(amplitude**2 * nft / (2 * rate), rel=1e-12)
    np.testing.assert_allclose(np.delete(tone, k), 0, atol=1e-9)

    alternating = e.psd(np.where(n % 2, -2.0, 2.0))  # Nyquist bin: not halved
    assert alternating[-1] == pytest.approx(2 * 4.0 * nft / rate, rel=1e-12)


def test_zero_input_gives_zero_spectrum():
    e = Brelix(128, threads=2)
    assert not e.psd(np.zeros(1000)).any()


def test_tail_after_last_whole_segment_is_ignored():
    e = Brelix(64)  # Nstep 32
    x = np.random.default_rng(3).standard_normal(64 + 31)
    np.testing.assert_array_equal(e.psd(x), e.psd(x[:64]))
    assert e.Navg == 1


def test_threads_agree_with_one_thread():
    x = np.random.default_rng(4).standard_normal(100_000)
    y = np.random.default_rng(5).standard_normal(100_000)
    single = Brelix(1024, threads=1)
    want = single.psd(x)
    want_cross = single.cross(x, y)
    for threads in (2, 3, 8):
        e = Brelix(1024, threads=threads)
        assert_close(e.psd(x), want, rel=1e-12)
        for got, expected in zip(e.cross(x, y), want_cross):
            assert_close(got, expected, rel=1e-12)
