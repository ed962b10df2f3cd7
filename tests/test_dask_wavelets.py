"""vantel.dask.cwt and vantel.dask.tfr_array_morlet against the in-memory
results: lazy, chunked along time as the input (any chunk sizes, chunks
shorter than the wavelets' halos, uneven ones), decim within the chunks."""

import numpy as np
import pytest

da = pytest.importorskip("dask.array")

import vantel  # noqa: E402
import vantel.dask  # noqa: E402
from vantel.mne import tfr_array_morlet  # noqa: E402

CHUNKS = [1000, 137, 9, (400, 1, 599)]


@pytest.fixture(scope="module")
def signal():
    return np.random.default_rng(11).standard_normal(1000).cumsum()


@pytest.mark.parametrize("chunks", CHUNKS)
@pytest.mark.parametrize("wavelet, dtype", [(vantel.morlet2, None), (vantel.ricker, np.float32)])
def test_cwt_equals_in_memory(signal, chunks, wavelet, dtype):
    x = da.from_array(signal, chunks=chunks)
    widths = np.arange(1, 120, 7)  # the longest wavelet spans the whole signal
    got = vantel.dask.cwt(x, wavelet, widths, dtype=dtype, threads=2)
    assert isinstance(got, da.Array) and got.chunks[1] == x.chunks[0]
    expected = vantel.cwt(signal, wavelet, widths, dtype=dtype)
    computed = got.compute()
    assert computed.dtype == expected.dtype
    tol = 1e-12 if dtype is None else 1e-5
    np.testing.assert_allclose(computed, expected, rtol=0, atol=tol * np.abs(expected).max())


@pytest.fixture(scope="module")
def epochs():
    return np.random.default_rng(12).standard_normal((5, 3, 800))


FREQS = np.array([6.0, 11.0, 35.0])


@pytest.mark.parametrize("output", ["complex", "power", "phase", "avg_power", "itc", "avg_power_itc"])
@pytest.mark.parametrize("decim", [1, 3, slice(13, 700, 5)])
@pytest.mark.parametrize("chunks", [(5, 3, 800), (2, 2, 90), (3, 1, (1, 400, 399))])
def test_tfr_equals_in_memory(epochs, output, decim, chunks):
    x = da.from_array(epochs, chunks=chunks)
    got = vantel.dask.tfr_array_morlet(x, 250.0, FREQS, n_cycles=FREQS / 2, decim=decim, output=output)
    expected = tfr_array_morlet(epochs, 250.0, FREQS, n_cycles=FREQS / 2, decim=decim, output=output)
    assert isinstance(got, da.Array) and got.shape == expected.shape
    kept = np.arange(800)[decim if isinstance(decim, slice) else slice(None, None, decim)]
    # Chunked along time as the input: each chunk holds its own kept times.
    per_chunk = [np.count_nonzero((kept >= a) & (kept < a + c))
                 for a, c in zip(np.cumsum((0,) + x.chunks[2][:-1]), x.chunks[2])]
    assert got.chunks[-1] == tuple(c for c in per_chunk if c)
    computed = got.compute()
    assert computed.dtype == expected.dtype
    if output == "phase":
        z = tfr_array_morlet(epochs, 250.0, FREQS, n_cycles=FREQS / 2, decim=decim)
        defined = np.abs(z) > 1e-6 * np.abs(z).max()
        assert np.abs(np.angle(np.exp(1j * (computed - expected))))[defined].max() < 1e-8
    else:
        np.testing.assert_allclose(computed, expected, rtol=0, atol=1e-12 * np.abs(expected).max())


def test_errors_are_raised_when_the_graph_is_built():
    with pytest.raises(ValueError, match="1-D"):
        vantel.dask.cwt(da.ones((2, 10)), vantel.ricker, [1])
    with pytest.raises(ValueError, match="positive"):
        vantel.dask.cwt(da.ones(10), vantel.ricker, [0])
    with pytest.raises(ValueError, match="epoch_data"):
        vantel.dask.tfr_array_morlet(da.ones((2, 800)), 250.0, FREQS)
    with pytest.raises(ValueError, match="longer than the signal"):
        vantel.dask.tfr_array_morlet(da.ones((1, 1, 50)), 250.0, FREQS)
    with pytest.raises(ValueError, match="decim"):
        vantel.dask.tfr_array_morlet(da.ones((1, 1, 800)), 250.0, FREQS, decim=0)
