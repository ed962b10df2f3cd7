"""The engine's overlap-add (the inverse of the short-time transforms)
against a NumPy model written from its definition: each column inverted,
rolled, windowed and added where it lies, then divided by the summed weights
where they are above 1e-10."""

import numpy as np
import pytest

from vantel import _engine


def model(z, *, nperseg, step, nfft, complex_samples, window, weights=(), factor=(), roll=0, first, last, offset,
          length):
    bins = nfft if complex_samples else nfft // 2 + 1
    channels = z.shape[0]
    out = np.zeros((channels, length), complex if complex_samples else float)
    norm = np.zeros(length)
    for k in range(first, last):
        col = z[:, :bins, k] * (np.asarray(factor)[:min(bins, z.shape[1])] if len(factor) else 1)
        # NumPy's inverses pad or cut to nfft and are scaled by 1 / nfft: the engine's are not.
        seg = (np.fft.ifft(col, n=nfft) if complex_samples else np.fft.irfft(col, n=nfft)) * nfft
        seg = np.roll(seg, roll, axis=-1)[:, :nperseg]
        for j in range(nperseg):
            i = k * step + j - offset
            if 0 <= i < length:
                out[:, i] += seg[:, j] * window[j]
                if len(weights):
                    norm[i] += weights[j]
    if len(weights):
        tiny = int(np.sum(norm <= 1e-10))
        out /= np.where(norm > 1e-10, norm, 1.0)
    else:
        tiny = 0
    return out, tiny


def engine(z, dtype, threads=1, **settings):
    real = not settings["complex_samples"]
    out = np.full((z.shape[0], settings["length"]), np.nan, np.empty(0, dtype).real.dtype if real else dtype)
    kwargs = {k: v for k, v in settings.items() if k != "length"}
    tiny = _engine.overlap_add(z.astype(dtype), out, threads=threads, **kwargs)
    return out, tiny


CASES = [
    # settings beyond the columns: (rows, columns) of z and the engine's arguments
    ((33, 40), dict(nperseg=64, step=32, nfft=64, complex_samples=False, first=0, last=40, offset=32,
                    length=1248)),
    ((51, 30), dict(nperseg=90, step=25, nfft=100, complex_samples=False, first=3, last=27, offset=-17,
                    length=900, roll=13)),
    ((40, 25), dict(nperseg=33, step=40, nfft=45, complex_samples=False, first=0, last=25, offset=0,
                    length=1000)),  # gaps between segments: normalisations of zero
    ((64, 50), dict(nperseg=64, step=16, nfft=64, complex_samples=True, first=0, last=50, offset=0,
                    length=848, roll=63)),
    ((20, 30), dict(nperseg=30, step=7, nfft=40, complex_samples=True, first=5, last=20, offset=20,
                    length=300)),  # fewer rows than bins: zeros
    ((70, 30), dict(nperseg=50, step=10, nfft=100, complex_samples=False, first=0, last=30, offset=0,
                    length=340)),  # more rows than bins: ignored
]


@pytest.mark.parametrize("normalise", [True, False])
@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
@pytest.mark.parametrize("shape, settings", CASES)
def test_columns_are_inverted_windowed_and_added_where_they_lie(shape, settings, dtype, normalise):
    rng = np.random.default_rng(3)
    z = rng.standard_normal((3,) + shape) + 1j * rng.standard_normal((3,) + shape)
    n = settings["nperseg"]
    window = np.hanning(n) + 0.1
    settings = dict(settings, window=window, weights=window**2 if normalise else [],
                    factor=np.linspace(0.5, 2.0, shape[0]))
    want, want_tiny = model(z, **settings)
    for threads in (1, 3):
        got, tiny = engine(z, dtype, threads=threads, **settings)
        assert tiny == want_tiny
        tol = 1e-5 if dtype == np.complex64 else 1e-12
        np.testing.assert_allclose(got, want, rtol=0, atol=tol * np.abs(want).max())


def test_any_layout_is_read_in_place_and_threads_do_not_change_a_bit():
    rng = np.random.default_rng(4)
    z = rng.standard_normal((2, 200_000 // 64, 65)) + 1j * rng.standard_normal((2, 200_000 // 64, 65))
    columns = np.swapaxes(z, 1, 2)  # (channels, bins, columns) with the columns' values apart
    settings = dict(nperseg=128, step=64, nfft=128, complex_samples=False, window=np.hanning(128) / 128,
                    weights=np.hanning(128) ** 2, factor=[], first=0, last=columns.shape[2], offset=64,
                    length=columns.shape[2] * 64 - 64)
    outs = []
    # A length's plan is measured in the background from its second use (and
    # rounds otherwise): the calls compared come once it serves.
    for i, (z_, threads) in enumerate(((columns, 1), (columns, 1), (columns, 1), (np.ascontiguousarray(columns), 1),
                                       (columns, 4))):
        out = np.empty((2, settings["length"]))
        _engine.overlap_add(z_, out, threads=threads, **{k: v for k, v in settings.items() if k != "length"})
        outs.append(out)
        if i == 1:
            _engine.wait_for_measured_plans()
    np.testing.assert_array_equal(outs[2], outs[3])
    np.testing.assert_array_equal(outs[2], outs[4])
    want, _ = model(columns[:, :, :40], **dict(settings, last=40, length=2000))
    np.testing.assert_allclose(outs[2][:, :2000], want, rtol=0, atol=1e-12 * np.abs(want).max())


def test_inverse_real_transforms_ignore_the_imaginary_parts_numpy_ignores():
    # The imaginary parts of the bins at 0 and nfft / 2 have no real signal's meaning.
    z = np.zeros((1, 9, 3), complex)
    z[0, 0, :] = 1 + 5j
    z[0, 8, :] = 2 - 7j
    settings = dict(nperseg=16, step=8, nfft=16, complex_samples=False, window=np.ones(16), weights=[], factor=[],
                    first=0, last=3, offset=0, length=32)
    got, _ = engine(z, np.complex128, **settings)
    want, _ = model(z.real + 0j, **settings)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)


@pytest.mark.parametrize("change, words", [
    (dict(nperseg=0), "nperseg"),
    (dict(nfft=50), "nfft"),
    (dict(roll=64), "roll"),
    (dict(window=np.ones(3)), "window"),
    (dict(weights=np.ones(3)), "weights"),
    (dict(last=11), "columns"),
    (dict(first=5, last=4), "columns"),
    (dict(complex_samples=True), "dtype"),
    (dict(threads=0), "threads"),
])
def test_settings_out_of_range_are_refused(change, words):
    z = np.ones((1, 33, 10), complex)
    settings = dict(nperseg=64, step=32, nfft=64, complex_samples=False, window=np.ones(64), weights=[], factor=[],
                    first=0, last=10, offset=0, threads=1)
    settings.update(change)
    with pytest.raises(ValueError, match=words):
        _engine.overlap_add(z, np.empty((1, 100)), **settings)
