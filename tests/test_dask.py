"""vantel.dask on dask arrays of any chunking gives what vantel.welch, csd and
coherence give on the materialised arrays, one task per chunk with its halo,
and runs end to end on a local cluster of two worker processes over a zarr
store larger than each worker's memory."""

import os

import numpy as np
import pytest
import scipy.signal

da = pytest.importorskip("dask.array")
import dask  # noqa: E402

import vantel  # noqa: E402
import vantel.dask as vd  # noqa: E402


def assert_close(got, want, rel=1e-12):
    """Within rel of the largest value; single-precision results within float32
    rounding, since FFTW may transform them by another algorithm from call to
    call (it measures which is fastest) and in every worker process."""
    assert got.shape == want.shape and got.dtype == want.dtype
    if want.dtype in (np.float32, np.complex64):
        rel = max(rel, 1e-6)
    np.testing.assert_allclose(got, want, rtol=0, atol=rel * np.max(np.abs(want)))


def signal(shape, dtype=np.float64, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(shape) + 0.2
    if np.dtype(dtype).kind == "c":
        x = x + 1j * rng.standard_normal(shape)
    return x.astype(dtype)


# (name, x shape, chunks, call arguments)
CHUNKINGS = [
    ("chunks of 1", (700,), 1, dict(nperseg=64)),
    ("chunks shorter than nperseg", (3000,), 100, dict(nperseg=256)),
    ("uneven chunks", (5000,), ((1000, 7, 2000, 1993),), dict(nperseg=256, noverlap=100)),
    ("two-dimensional", (3, 4000), ((2, 1), (1500, 1500, 1000)), dict(nperseg=128, detrend="linear")),
    ("along axis 0", (4000, 3), ((999, 3001), (1, 2)), dict(nperseg=128, axis=0, average="max")),
    ("gaps and padding", (4000,), 333, dict(nperseg=100, noverlap=-20, nfft=160, average="min")),
]


@pytest.mark.filterwarnings("ignore:Input data is complex", "ignore:time chunks of typically")
@pytest.mark.parametrize("name, shape, chunks, kwargs", CHUNKINGS, ids=[c[0] for c in CHUNKINGS])
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.complex128])
def test_welch_of_any_chunking(name, shape, chunks, kwargs, dtype):
    x = signal(shape, dtype)
    f, p = vd.welch(da.from_array(x, chunks=chunks), fs=2.0, **kwargs)
    f_want, p_want = vantel.welch(x, fs=2.0, **kwargs)
    np.testing.assert_array_equal(f, f_want)
    assert isinstance(p, da.Array)
    channel_axes = [i for i in range(x.ndim) if i != kwargs.get("axis", -1) % x.ndim]
    spectrum_axes = [i for i in range(p.ndim) if i != kwargs.get("axis", -1) % x.ndim]
    assert [p.chunks[i] for i in spectrum_axes] == [da.from_array(x, chunks=chunks).chunks[i] for i in channel_axes]
    assert_close(p.compute(scheduler="threads"), p_want)


def test_csd_and_coherence_pad_and_broadcast():
    x = signal((2, 3000), seed=1)
    y = signal((2500,), seed=2)  # shorter, and broadcast against x's channels
    dx, dy = da.from_array(x, chunks=(1, 700)), da.from_array(y, chunks=450)
    assert_close(vd.csd(dx, dy, nperseg=200)[1].compute(), vantel.csd(x, y, nperseg=200)[1])
    assert_close(vd.coherence(dx, dy, nperseg=200)[1].compute(), vantel.coherence(x, y, nperseg=200)[1])
    # SciPy takes each auto spectrum from its input alone, the shorter unpadded.
    want = scipy.signal.coherence(x, np.broadcast_to(y, (2, 2500)), nperseg=200)[1]
    assert_close(vd.coherence(dx, dy, nperseg=200)[1].compute(), want, 1e-10)
    assert_close(vd.coherence(dy, dx, nperseg=200)[1].compute(),
                 scipy.signal.coherence(np.broadcast_to(y, (2, 2500)), x, nperseg=200)[1], 1e-10)


def test_one_task_per_chunk_reads_its_chunk_and_a_halo(monkeypatch):
    read = []
    chunk = vd._chunk

    def recording(record, **kwargs):
        read.append(sum(np.shape(p)[-1] for p in record[0]))  # x's samples: of its block and the blocks after it
        return chunk(record, **kwargs)

    monkeypatch.setattr(vd, "_chunk", recording)
    x = signal((10_000,))
    chunks = (2500, 1000, 3000, 3500)
    p = vd.welch(da.from_array(x, chunks=(chunks,)), nperseg=512)[1]
    assert_close(p.compute(scheduler="sync"), vantel.welch(x, nperseg=512)[1])
    assert len(read) == len(chunks)
    assert max(read) <= max(chunks) + 511  # never the whole axis


def test_tiny_time_chunks_are_joined_with_a_warning(monkeypatch):
    tasks = []
    chunk = vd._chunk
    monkeypatch.setattr(vd, "_chunk", lambda record, **kwargs: tasks.append(1) or chunk(record, **kwargs))
    x = signal((2, 20_000))
    with pytest.warns(UserWarning, match="time chunks of typically 50 samples") as record:
        f, p = vd.welch(da.from_array(x, chunks=(1, 50)), nperseg=1024)
    assert [w.filename for w in record] == [__file__]
    assert_close(p.compute(scheduler="sync"), scipy.signal.welch(x, nperseg=1024)[1], 1e-10)
    assert len(tasks) <= 2 * 20_000 // 1024 + 2  # a task per joined chunk, not per 50 samples


def test_unknown_chunk_sizes_say_what_to_do():
    x = da.from_array(signal((40, 4000)), chunks=(10, 1000))
    channels = x[da.from_array(np.arange(40) % 2 == 0, chunks=10)]  # an unknown count of channels
    samples = x[:, da.from_array(np.arange(4000) % 3 > 0, chunks=1000)]  # an unknown count of samples
    calls = [lambda: vd.welch(channels, nperseg=256), lambda: vd.welch(samples, nperseg=256),
             lambda: vd.coherence(x, samples, nperseg=256), lambda: vd.csd(channels, x, nperseg=256)]
    for call in calls:
        with pytest.raises(ValueError, match=r"compute_chunk_sizes\(\)"):
            call()


@pytest.mark.parametrize(
    "kwargs, words",
    [(dict(average="median"), "median"), (dict(detrend=lambda s: s), "detrend"), (dict(nperseg=8000), None)],
)
def test_refusals(kwargs, words):
    x = da.zeros(4000, chunks=1000)
    if words is None:  # SciPy's warning and fallback, as in vantel.welch
        with pytest.warns(UserWarning, match="nperseg=8000 is greater") as record:
            assert vd.welch(x, **kwargs)[1].shape == (2001,)
        assert [w.filename for w in record] == [__file__]  # the caller's line
        return
    with pytest.raises(ValueError, match=words):
        vd.welch(x, **kwargs)


def test_vantel_does_not_import_dask_and_the_extra_is_named(run_python):
    run_python(
        """
        import sys
        import vantel
        vantel.welch([0.0] * 300, nperseg=64)
        assert "dask" not in sys.modules
        sys.modules["dask"] = None
        try:
            import vantel.dask
        except ImportError as error:
            assert "pip install 'vantel[dask]'" in str(error), str(error)
        else:
            raise AssertionError("imported without dask")
        """
    )


@pytest.mark.skipif(bool(os.environ.get("VANTEL_SANITIZED")), reason="worker processes under the sanitizer runtime")
def test_local_cluster_over_a_zarr_store_larger_than_each_worker(tmp_path):
    zarr = pytest.importorskip("zarr")
    distributed = pytest.importorskip("distributed")
    # float64: single-precision results would differ in the last float32 bits
    # between processes, each of which measures its own FFTW plans.
    n, chunk, nperseg = 30_000_000, 2_500_000, 1024  # 240 MB
    limit = 200 * 2**20
    store = zarr.open_array(str(tmp_path / "signal.zarr"), mode="w", shape=(n,), chunks=(chunk,), dtype="f8")
    rng = np.random.default_rng(0)
    t = np.arange(chunk) / 1000.0
    streamed = vantel.Welch(fs=1000.0, nperseg=nperseg, threads=1)
    for start in range(0, n, chunk):
        block = np.sin(2 * np.pi * 50 * t) + rng.standard_normal(chunk)
        store[start:start + chunk] = block
        streamed.update(block)
    assert store.nbytes > limit

    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, memory_limit=limit,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        x = da.from_zarr(str(tmp_path / "signal.zarr"))
        f, p = vd.welch(x, fs=1000.0, nperseg=nperseg)
        got = client.compute(p).result()
    np.testing.assert_array_equal(f, streamed.result()[0])
    assert_close(got, streamed.result()[1])
