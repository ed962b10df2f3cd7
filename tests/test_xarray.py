"""vantel.xarray: spectra of DataArrays keep their labels. fs comes from the
time coordinate, frequency takes the time dimension's place, other
dimensions, coordinates and the units follow, and dask-backed arrays stay
lazy. Values are checked against SciPy on the bare arrays."""

import numpy as np
import pytest
import scipy.signal

xr = pytest.importorskip("xarray")
da = pytest.importorskip("dask.array")
import dask  # noqa: E402

import vantel  # noqa: E402
import vantel.xarray  # noqa: E402,F401  (registers the accessor)

FS = 250.0
N = 3000


def recording(time, dims=("channel", "time"), units="V", seed=0):
    """Three channels of noise with a labelled channel axis and a coordinate
    along channels (a gain), on the time coordinate `time` (None: none)."""
    rng = np.random.default_rng(seed)
    shape = tuple(3 if d == "channel" else N if d == "time" else 2 for d in dims)
    coords = {"channel": ["left", "right", "rear"], "gain": ("channel", [1.0, 2.0, 0.5])}
    if time is not None:
        coords["time"] = time
    return xr.DataArray(rng.standard_normal(shape), dims=dims, coords=coords,
                        attrs={} if units is None else {"units": units}, name="pressure")


START = np.datetime64("2025-03-01T12:00:00", "ns")
TIMES = {
    "seconds as floats": np.arange(N) / FS + 10.0,
    "timedelta64": np.arange(N) * np.timedelta64(4, "ms"),
    "datetime64": START + np.arange(N) * np.timedelta64(4, "ms"),
}


@pytest.mark.parametrize("time", TIMES.values(), ids=TIMES.keys())
def test_welch_takes_fs_from_the_coordinate_and_keeps_the_labels(time):
    x = recording(time)
    p = x.vantel.welch(dim="time", nperseg=256)
    f, want = scipy.signal.welch(x.values, FS, nperseg=256)
    assert p.dims == ("channel", "frequency")
    np.testing.assert_allclose(p.values, want, rtol=1e-10)
    np.testing.assert_allclose(p.frequency.values, f, rtol=1e-12)  # fs from float seconds: rounded
    assert p.frequency.attrs["units"] == "Hz"
    assert list(p.channel.values) == ["left", "right", "rear"] and list(p.gain.values) == [1.0, 2.0, 0.5]
    assert "time" not in p.coords
    assert p.attrs == {"units": "V**2/Hz"}


def test_datetimes_rounded_to_nanoseconds_are_regular():
    """Three samples a second: steps of 333333333 and 333333334 ns."""
    n = 600
    time = START + np.round(np.arange(n) * 1e9 / 3).astype("timedelta64[ns]")
    x = xr.DataArray(np.random.default_rng(1).standard_normal(n), dims="time", coords={"time": time})
    p = x.vantel.welch(nperseg=64)
    f, want = scipy.signal.welch(x.values, 3.0, nperseg=64)
    np.testing.assert_allclose(p.frequency.values, f, rtol=1e-9)
    np.testing.assert_allclose(p.values, want, rtol=1e-6)


def test_without_a_coordinate_fs_is_the_given_one():
    x = recording(None)
    np.testing.assert_allclose(x.vantel.welch(dim="time", fs=FS, nperseg=128).values,
                               scipy.signal.welch(x.values, FS, nperseg=128)[1], rtol=1e-10)
    np.testing.assert_array_equal(x.vantel.welch(dim="time", nperseg=128).frequency.values,
                                  scipy.signal.welch(x.values, nperseg=128)[0])


def test_frequency_takes_the_place_of_time_among_other_dimensions():
    x = recording(TIMES["seconds as floats"], dims=("time", "channel", "depth"))
    p = x.vantel.welch(dim="time", nperseg=128, scaling="spectrum")
    assert p.dims == ("frequency", "channel", "depth")
    want = scipy.signal.welch(x.values, FS, nperseg=128, scaling="spectrum", axis=0)[1]
    np.testing.assert_allclose(p.values, want, rtol=1e-10)
    assert p.attrs == {"units": "V**2"}


@pytest.mark.parametrize("time, message", [
    (np.r_[np.arange(N // 2), np.arange(N // 2) + N // 2 + 0.5] / FS, "irregular"),
    (np.arange(N)[::-1] / FS, "does not increase"),
    (START + np.sort(np.random.default_rng(2).integers(0, 10**12, N)).astype("timedelta64[ns]"), "irregular"),
])
def test_an_irregular_coordinate_is_refused(time, message):
    x = recording(time)
    with pytest.raises(ValueError, match=message):
        x.vantel.welch(dim="time")
    with pytest.raises(ValueError, match=message):
        x.vantel.welch(dim="time", fs=FS)  # a given fs does not make the samples even


@pytest.mark.parametrize("array, dim, message", [
    (lambda x: x.rename(time="t"), None, "which dimension is time"),
    (lambda x: x, "space", "not a dimension"),
    (lambda x: x.isel(time=slice(0, 1)), "time", "give fs"),
])
def test_a_time_dimension_that_cannot_be_used_is_refused(array, dim, message):
    x = array(recording(TIMES["seconds as floats"]))
    with pytest.raises(ValueError, match=message):
        x.vantel.welch(dim=dim)


def test_csd_broadcasts_the_other_dimensions_by_name():
    time = TIMES["datetime64"]
    x = recording(time)
    y = xr.DataArray(np.random.default_rng(3).standard_normal((2, N)), dims=("probe", "time"),
                     coords={"time": time, "probe": [7, 8]}, attrs={"units": "A"})
    p = x.vantel.csd(y, dim="time", nperseg=256)
    assert p.dims == ("channel", "frequency", "probe")
    want = scipy.signal.csd(x.values[:, None, :], y.values[None, :, :], FS, nperseg=256)[1]
    np.testing.assert_allclose(p.values, np.moveaxis(want, -1, 1), rtol=1e-10)
    assert list(p.probe.values) == [7, 8] and p.attrs == {"units": "V*A/Hz"}


def test_cross_spectra_of_two_sampling_rates_are_refused():
    x = recording(TIMES["seconds as floats"])
    with pytest.raises(ValueError, match="different rates"):
        x.vantel.csd(x.assign_coords(time=x.time * 2), dim="time")


def test_coherence_is_dimensionless():
    x = recording(TIMES["timedelta64"])
    y = x + 0.5 * recording(TIMES["timedelta64"], seed=4)
    c = x.vantel.coherence(y, dim="time", nperseg=200)
    want = scipy.signal.coherence(x.values, y.values, FS, nperseg=200)[1]
    np.testing.assert_allclose(c.values, want, rtol=1e-9)
    assert c.dims == ("channel", "frequency") and c.attrs == {"units": "1"}


@pytest.mark.parametrize("units, scaling, want", [
    ("V", "density", "V**2/Hz"),
    ("m/s", "density", "(m/s)**2/Hz"),
    ("Pa", "spectrum", "Pa**2"),
    ("1", "density", "1/Hz"),
    (None, "density", None),
])
def test_units_of_the_spectrum(units, scaling, want):
    p = recording(TIMES["seconds as floats"], units=units).vantel.welch(dim="time", nperseg=64, scaling=scaling)
    assert p.attrs.get("units") == want


def test_a_dask_backed_array_stays_lazy():
    x = recording(TIMES["datetime64"]).chunk({"time": 700, "channel": 2})
    p = x.vantel.welch(dim="time", nperseg=256)
    c = x.vantel.coherence(x * 2 + 1, dim="time", nperseg=256)
    assert isinstance(p.data, da.Array) and isinstance(c.data, da.Array)
    np.testing.assert_allclose(p.values, scipy.signal.welch(x.values, FS, nperseg=256)[1], rtol=1e-10)
    assert p.dims == ("channel", "frequency") and p.attrs == {"units": "V**2/Hz"}
    np.testing.assert_allclose(c.values, 1.0, rtol=1e-9)
    p, (lower, upper) = x.vantel.welch(dim="time", nperseg=256, confidence=0.9)
    assert isinstance(lower.data, da.Array) and lower.dims == p.dims
    np.testing.assert_allclose(lower.values, vantel.welch(x.values, FS, nperseg=256, confidence=0.9)[2][0],
                               rtol=1e-10)


def test_confidence_gives_labelled_bounds():
    x = recording(TIMES["seconds as floats"])
    p, (lower, upper) = x.vantel.welch(dim="time", nperseg=256, confidence=0.9)
    _, want, (want_lower, want_upper) = vantel.welch(x.values, FS, nperseg=256, confidence=0.9)
    for got, values in ((p, want), (lower, want_lower), (upper, want_upper)):
        assert got.dims == ("channel", "frequency") and got.attrs == {"units": "V**2/Hz"}
        np.testing.assert_allclose(got.values, values, rtol=1e-12)


def test_the_spectrogram_method_puts_segment_times_on_the_time_coordinate():
    """The accessor's spectrogram: frequency and the segments' times on the
    original time coordinate in place of time."""
    x = recording(TIMES["datetime64"])
    s = x.vantel.spectrogram(dim="time", nperseg=250, noverlap=0)
    f, t, want = scipy.signal.spectrogram(x.values, FS, nperseg=250, noverlap=0)
    assert s.dims == ("channel", "frequency", "time")
    np.testing.assert_allclose(s.values, want, rtol=1e-10, atol=1e-12 * want.max())
    assert s.time.values[0] == START + np.timedelta64(500, "ms")  # the first segment's centre
    assert s.attrs == {"units": "V**2/Hz"}
    assert {"multitaper", "spectrogram"} <= set(dir(x.vantel))


def no_compute(*args, **kwargs):
    raise AssertionError("computed before asked")


# (time coordinate, dimensions, chunks, arguments)
LAZY_SPECTROGRAMS = [
    ("datetime64", ("channel", "time"), {"time": 700, "channel": 2}, dict(nperseg=250, noverlap=50)),
    ("seconds as floats", ("time", "channel", "depth"), {"time": 333, "depth": 1},
     dict(nperseg=128, mode="magnitude", scaling="spectrum")),
    ("timedelta64", ("channel", "time"), {"time": 40}, dict(nperseg=64, noverlap=60, detrend="linear")),
]


@pytest.mark.parametrize("time, dims, chunks, kwargs", LAZY_SPECTROGRAMS, ids=[c[0] for c in LAZY_SPECTROGRAMS])
def test_a_dask_backed_spectrogram_stays_lazy_until_asked(time, dims, chunks, kwargs):
    x = recording(TIMES[time], dims=dims)
    lazy = x.chunk(chunks)
    with dask.config.set(scheduler=no_compute):
        s = lazy.vantel.spectrogram(dim="time", **kwargs)
    assert isinstance(s.data, da.Array) and len(s.data.chunks[-1]) > 1  # chunked along the segments' times
    axis = dims.index("time")
    f, t, want = scipy.signal.spectrogram(x.values, FS, axis=axis, **kwargs)
    assert s.dims == dims[:axis] + ("frequency", "time") + dims[axis + 1:]  # in the place of the input's time
    scipy_order = dims[:axis] + ("frequency",) + dims[axis + 1:] + ("time",)
    np.testing.assert_allclose(s.transpose(*scipy_order).values, want, rtol=0, atol=1e-10 * np.abs(want).max())
    np.testing.assert_allclose(s.frequency.values, f, rtol=1e-12)
    # The times are the segments' centres on the input's own coordinate.
    first = x.time.values[0]
    if np.asarray(first).dtype.kind in "mM":
        np.testing.assert_array_equal(s.time.values, first + np.round(t * 1e9).astype("timedelta64[ns]"))
    else:
        np.testing.assert_allclose(s.time.values, first + t, rtol=1e-15)
    xr.testing.assert_allclose(s.compute(), x.vantel.spectrogram(dim="time", **kwargs), rtol=1e-12)
    assert s.attrs == x.vantel.spectrogram(dim="time", **kwargs).attrs


def test_a_dask_backed_spectrogram_raises_at_compute_naming_the_sample():
    x = recording(TIMES["seconds as floats"])
    x[1, 2222] = np.nan
    with dask.config.set(scheduler=no_compute):
        s = x.chunk({"time": 500}).vantel.spectrogram(dim="time", nperseg=256, nan_policy="raise")
    with pytest.raises(ValueError, match=r"channel \(1,\), sample 2222 "):
        s.compute()


def _on(time, seed=5):
    return xr.DataArray(np.random.default_rng(seed).standard_normal(len(time)), dims="time", coords={"time": time})


@pytest.mark.parametrize("time, fs", [
    # Epoch seconds: their floats resolve about 2e-7 s, 1 % of a step at 48 kHz.
    (1.7e9 + np.arange(20000) / 100.0, 100.0),
    (1.7e9 + np.arange(20000) / 1000.0, 1000.0),
    (1.7e9 + np.arange(20000) / 48000.0, 48000.0),
    # Nanosecond times at audio rates: steps of 20833/20834 ns and 22675/22676 ns.
    (START + np.round(np.arange(20000) * 1e9 / 48000).astype("timedelta64[ns]"), 48000.0),
    (START + np.round(np.arange(20000) * 1e9 / 44100).astype("timedelta64[ns]"), 44100.0),
    # i * 0.005 s: the span's last bit gave 199.99999999999997 Hz for most lengths.
    (np.arange(1000) * 0.005, 200.0),
    (np.arange(29) * 0.005, 200.0),
])
def test_coordinates_even_to_their_own_resolution_give_the_rate(time, fs):
    assert vantel.xarray.sampling_rate(xr.DataArray(time, dims="time", name="time")) == fs
    p = _on(time).vantel.welch(nperseg=min(len(time), 256) // 2 * 2)
    assert p.frequency.values[-1] == fs / 2
    assert p.sel(frequency=fs / 2).size == 1  # the Nyquist bin is found by its label


def test_missing_and_zoned_times_are_named():
    pd = pytest.importorskip("pandas")
    time = START + np.arange(100) * np.timedelta64(10, "ms")
    time[5] = np.datetime64("NaT", "ms")
    with pytest.raises(ValueError, match="NaT .* at index 5"):
        _on(time).vantel.welch()
    zoned = pd.date_range("2025-01-01", periods=100, freq="10ms", tz="Europe/Oslo")
    with pytest.raises(ValueError, match="timezone-aware times .*Europe/Oslo"):
        _on(zoned).vantel.welch()


def test_a_given_fs_must_agree_with_the_coordinate():
    x = _on(np.arange(2000) / FS)
    with pytest.raises(ValueError, match=r"fs=100\.0 disagrees .* 250\.0 per second"):
        x.vantel.welch(fs=100.0, nperseg=128)
    np.testing.assert_allclose(x.vantel.welch(fs=FS, nperseg=128).values,
                               scipy.signal.welch(x.values, FS, nperseg=128)[1], rtol=1e-10)


@pytest.mark.parametrize("method, kwargs, quantity", [
    ("welch", {}, "power spectral density of sound pressure"),
    ("welch", dict(scaling="spectrum"), "power spectrum of sound pressure"),
    ("coherence", dict(other=True), "magnitude-squared coherence of sound pressure and velocity"),
])
def test_long_name_names_the_quantity(method, kwargs, quantity):
    x = _on(np.arange(2000) / FS).assign_attrs(long_name="sound pressure", units="Pa")
    if kwargs.pop("other", False):
        kwargs["other"] = _on(np.arange(2000) / FS, seed=6).assign_attrs(long_name="velocity")
    p = getattr(x.vantel, method)(nperseg=128, **kwargs)
    assert p.attrs["long_name"] == quantity


@pytest.mark.parametrize("method", ["csd", "coherence"])
def test_cross_spectra_pair_samples_by_their_time_labels(method):
    # y is x's signal, labelled on the same clock but starting 10 samples
    # later: paired by label they are one signal (coherence 1, phase 0), as
    # after xr.align; paired by position, 10 samples apart.
    s = np.random.default_rng(7).standard_normal(3010)
    t = np.arange(3010) / FS
    x = xr.DataArray(s[:3000], dims="time", coords={"time": t[:3000]})
    y = xr.DataArray(s[10:], dims="time", coords={"time": t[10:]})
    got = getattr(x.vantel, method)(y, nperseg=256)
    xa, ya = xr.align(x, y, join="inner")
    want = getattr(scipy.signal, method)(xa.values, ya.values, FS, nperseg=256)[1]
    np.testing.assert_allclose(got.values, want, rtol=1e-10, atol=1e-15)
    if method == "coherence":
        np.testing.assert_allclose(got.values, 1.0, rtol=1e-10)
    with pytest.raises(ValueError, match="share no time"):
        getattr(x.vantel, method)(y.assign_coords(time=y.time + 100.0), nperseg=256)
