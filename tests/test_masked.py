"""Masked samples are missing samples, on every face that takes nan_policy.

The data is what ObsPy's merge leaves at a gap in integer data: a masked
int32 array with -2**31 under the mask. 'omit' is checked against SciPy (or
MNE) on the segments that hold no masked sample, 'propagate' against SciPy on
the same data with NaN at the masked places, 'raise' by its message.
"""

import warnings

import numpy as np
import pytest
import scipy.signal

import vantel

N, NPERSEG, STEP = 4096, 256, 128
GAP = slice(1000, 1010)  # masked in x; the segments that touch it are left out
FS = 100.0


def _masked(seed, gap):
    values = (np.random.default_rng(seed).standard_normal(N) * 1000).astype(np.int32)
    mask = np.zeros(N, bool)
    mask[gap] = True
    return np.ma.masked_array(np.where(mask, np.int32(-2**31), values), mask)


X = _masked(0, GAP)
Y = _masked(1, slice(3000, 3001))  # y's own gap, for the cross spectra


def _nan_filled(a):
    return np.where(np.ma.getmaskarray(a), np.nan, np.ma.getdata(a).astype(np.float64))


def _kept_starts(*signals, nperseg=NPERSEG, step=STEP):
    starts = range(0, N - nperseg + 1, step)
    return [s for s in starts if not any(np.ma.getmaskarray(a)[s:s + nperseg].any() for a in signals)]


def _mean_over_kept(spectrum, *signals, nperseg=NPERSEG, step=STEP):
    """The mean of spectrum(segments...) over the segments free of masked samples."""
    segments = [[np.ma.getdata(a)[s:s + nperseg].astype(np.float64) for a in signals]
                for s in _kept_starts(*signals, nperseg=nperseg, step=step)]
    return np.mean([spectrum(*segment) for segment in segments], axis=0)


def _scipy_welch(*signals):
    return _mean_over_kept(lambda x: scipy.signal.welch(x, FS, nperseg=NPERSEG)[1], *signals)


def _scipy_csd(*signals):
    return _mean_over_kept(lambda x, y: scipy.signal.csd(x, y, FS, nperseg=NPERSEG)[1], *signals)


def _scipy_coherence(x, y):
    pxx = _mean_over_kept(lambda x, y: scipy.signal.welch(x, FS, nperseg=NPERSEG)[1], x, y)
    pyy = _mean_over_kept(lambda x, y: scipy.signal.welch(y, FS, nperseg=NPERSEG)[1], x, y)
    pxy = _scipy_csd(x, y)
    return np.abs(pxy) ** 2 / pxx / pyy


def _mne_multitaper(*signals):
    mne_tf = pytest.importorskip("mne.time_frequency")

    def one(x):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            return mne_tf.psd_array_multitaper(x, FS, bandwidth=2 * 3.0 * FS / NPERSEG, adaptive=False,
                                               normalization="full", verbose=False)[0]
    return _mean_over_kept(one, *signals, step=NPERSEG)


def _fed(estimator, *signals, sizes=(700, 1, 1500)):
    """The estimator fed the signals in blocks of the sizes, then the rest."""
    first = 0
    for size in (*sizes, N):
        estimator.update(*(a[first:first + size] for a in signals))
        first += size
    return estimator


def _dask(name):
    vd = pytest.importorskip("vantel.dask")
    da = pytest.importorskip("dask.array")
    return lambda *signals, **kw: getattr(vd, name)(*(da.from_array(a, chunks=900) for a in signals),
                                                    **kw)[1].compute()


def _xarray(x, nan_policy):
    pytest.importorskip("vantel.xarray")
    import xarray as xr

    # xarray reads a masked array as NaN at the masked places on its own.
    recording = xr.DataArray(x, dims="time", coords={"time": np.arange(N) / FS})
    return recording.vantel.welch(dim="time", nperseg=NPERSEG, nan_policy=nan_policy).values


# face: (its estimate of the masked signals, the signals, SciPy's or MNE's on the kept segments)
FACES = {
    "welch": (lambda x, **kw: vantel.welch(x, FS, nperseg=NPERSEG, **kw)[1], (X,), _scipy_welch),
    "csd": (lambda x, y, **kw: vantel.csd(x, y, FS, nperseg=NPERSEG, **kw)[1], (X, Y), _scipy_csd),
    "coherence": (lambda x, y, **kw: vantel.coherence(x, y, FS, nperseg=NPERSEG, **kw)[1], (X, Y),
                  _scipy_coherence),
    "multitaper": (lambda x, **kw: vantel.multitaper(x, FS, NW=3.0, nperseg=NPERSEG, **kw)[1], (X,),
                   _mne_multitaper),
    "Welch": (lambda x, **kw: _fed(vantel.Welch(FS, nperseg=NPERSEG, **kw), x).result()[1], (X,), _scipy_welch),
    "CrossWelch": (lambda x, y, **kw: _fed(vantel.CrossWelch(FS, nperseg=NPERSEG, **kw), x, y).result()[1], (X, Y),
                   _scipy_csd),
    "Multitaper": (lambda x, **kw: _fed(vantel.Multitaper(FS, nperseg=NPERSEG, NW=3.0, **kw), x).result()[1], (X,),
                   _mne_multitaper),
    "dask.welch": (lambda x, **kw: _dask("welch")(x, fs=FS, nperseg=NPERSEG, **kw), (X,), _scipy_welch),
    "dask.csd": (lambda x, y, **kw: _dask("csd")(x, y, fs=FS, nperseg=NPERSEG, **kw), (X, Y), _scipy_csd),
    "xarray.welch": (lambda x, **kw: _xarray(x, **kw), (X,), _scipy_welch),
}


@pytest.mark.parametrize("face", FACES)
def test_omit_leaves_out_the_segments_of_masked_samples(face):
    estimate, signals, oracle = FACES[face]
    got = estimate(*signals, nan_policy="omit")
    want = oracle(*signals)
    assert np.isfinite(got).all()
    np.testing.assert_allclose(got, want, rtol=1e-6 if "ultitaper" in face else 1e-9, atol=0)
    # and, as a second check, exactly what NaN at the masked places gives
    nan_filled = estimate(*(_nan_filled(a) for a in signals), nan_policy="omit")
    np.testing.assert_allclose(got, nan_filled, rtol=1e-12)


@pytest.mark.parametrize("face", FACES)
def test_propagate_gives_nan_where_a_nan_would(face):
    estimate, signals, _ = FACES[face]
    got = estimate(*signals, nan_policy="propagate")
    # SciPy on the same data with NaN at the masked places: NaN everywhere.
    want = scipy.signal.welch(_nan_filled(signals[0]), FS, nperseg=NPERSEG)[1]
    assert np.isnan(want).all() and got.shape == want.shape and np.isnan(got).all()


@pytest.mark.parametrize("face", [f for f in FACES if f != "xarray.welch"])  # xarray holds NaN, not a mask
def test_raise_names_the_masked_sample(face):
    estimate, signals, _ = FACES[face]
    # Dask checks its blocks in no set order: y's gap may be met first.
    first = r"(x holds a masked sample at sample 1000|y holds a masked sample at sample 3000)" \
        if face.startswith("dask") else r"x holds a masked sample at sample 1000"
    with pytest.raises(ValueError, match=first + r" \(nan_policy='raise'\)"):
        estimate(*signals, nan_policy="raise")


def test_raise_tells_a_masked_sample_from_a_nan_and_names_its_channel():
    x = np.ma.masked_array(np.zeros((2, 1000)), mask=False)
    x.data[1, 300] = np.nan  # a NaN of the data, before the masked sample
    x[0, 400] = np.ma.masked
    with pytest.raises(ValueError, match=r"non-finite value \(nan\) at channel \(1,\), sample 300"):
        vantel.welch(x, nperseg=100, nan_policy="raise")
    x[0, 200] = np.ma.masked
    with pytest.raises(ValueError, match=r"masked sample at channel \(0,\), sample 200"):
        vantel.welch(x, nperseg=100, nan_policy="raise")


@pytest.mark.parametrize("dtype", [np.int16, np.int32, np.float32, np.float64, np.complex64, np.complex128])
def test_a_masked_array_gives_the_dtype_its_data_gives(dtype):
    data = (np.arange(2000) % 7).astype(dtype)
    masked = np.ma.masked_array(data, np.arange(2000) == 1500)
    got = vantel.welch(masked, nperseg=100, return_onesided=False, nan_policy="omit")[1]
    assert got.dtype == vantel.welch(data, nperseg=100, return_onesided=False)[1].dtype


def test_nothing_masked_is_the_data_itself():
    from vantel._signals import signal_array

    data = np.random.default_rng(2).standard_normal((2, 1000))
    for masked in (np.ma.masked_array(data), np.ma.masked_array(data, mask=np.zeros(data.shape, bool))):
        read = signal_array(masked)
        assert type(read) is np.ndarray and np.shares_memory(read, data)  # no copy
        np.testing.assert_array_equal(vantel.welch(masked, nperseg=100)[1], vantel.welch(data, nperseg=100)[1])


@pytest.mark.parametrize("nan_policy", ["omit", "propagate"])
def test_spectrogram_columns_of_masked_samples_are_those_of_nan(nan_policy):
    # SciPy's spectrogram of the NaN-filled signal: the columns of segments
    # holding a masked sample are NaN, the others SciPy's.
    want = scipy.signal.spectrogram(_nan_filled(X), FS, nperseg=NPERSEG)[2]
    got = vantel.spectrogram(X, FS, nperseg=NPERSEG, nan_policy=nan_policy)[2]
    stream = vantel.Spectrogram(FS, nperseg=NPERSEG, nan_policy=nan_policy)
    streamed = np.concatenate([stream.update(X[a:b])[1] for a, b in ((0, 999), (999, 1005), (1005, N))], axis=-1)
    for spectrogram in (got, streamed):
        np.testing.assert_array_equal(np.isnan(spectrogram), np.isnan(want))
        np.testing.assert_allclose(spectrogram, want, rtol=1e-9, equal_nan=True)
    with pytest.raises(ValueError, match="x holds a masked sample at sample 1000"):
        vantel.spectrogram(X, FS, nperseg=NPERSEG, nan_policy="raise")
    with pytest.raises(ValueError, match="block holds a masked sample at sample 1000"):
        _fed(vantel.Spectrogram(FS, nperseg=NPERSEG, nan_policy="raise"), X)
