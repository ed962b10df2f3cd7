"""vantel.dask on dask arrays of any chunking gives what vantel.welch, csd and
coherence give on the materialised arrays, one task per chunk with its halo,
and runs end to end on a local cluster of two worker processes over a zarr
store larger than each worker's memory."""

import os
import warnings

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


# --- short-time transforms ----------------------------------------------------


def scipy_close(got, want):
    """Within 1e-10 of the largest value (2e-5 in single precision)."""
    assert got.shape == want.shape and got.dtype == want.dtype
    rel = 2e-5 if want.dtype in (np.float32, np.complex64) else 1e-10
    np.testing.assert_allclose(got, want, rtol=0, atol=rel * np.max(np.abs(want)))


def starts_per_chunk(chunks, n, nperseg, step):
    """How many of the segments of n samples begin in each chunk (those with any)."""
    starts = np.arange((n - nperseg) // step + 1) * step
    counts, _ = np.histogram(starts, np.concatenate([[0], np.cumsum(chunks)]))
    return tuple(int(c) for c in counts if c)


def segment_detrend(s):
    return s - s.mean(axis=-1, keepdims=True)  # as SciPy and vantel call it: on segments, samples last


# (name, x shape, chunks, call arguments)
SHORT_TIME_CHUNKINGS = [
    ("chunks of 1", (700,), 1, dict(nperseg=64)),
    ("chunks shorter than the overlap", (3000,), 37, dict(nperseg=64, noverlap=56)),
    ("uneven chunks", (5000,), ((1000, 7, 2000, 1993),), dict(nperseg=256, noverlap=100, window="hann")),
    ("gaps between segments", (4000,), 333, dict(nperseg=100, noverlap=-20, nfft=160)),
    ("channels chunked", (3, 4000), ((2, 1), (1500, 1500, 1000)), dict(nperseg=128, detrend="linear")),
    ("along axis 0", (4000, 3), ((999, 3001), (1, 2)), dict(nperseg=128, axis=0, scaling="spectrum")),
    ("along the middle axis", (2, 3000, 2), ((1, 1), (700, 1600, 700), (2,)), dict(nperseg=200, axis=1)),
    ("window array, detrend function", (3000,), 500, dict(window=np.hanning(100), detrend=segment_detrend)),
    ("nperseg longer than the signal", (200,), 50, dict(nperseg=256, detrend=False)),
]


@pytest.mark.filterwarnings("ignore:Input data is complex", "ignore:time chunks of typically",
                            "ignore:nperseg = 256 is greater")
@pytest.mark.parametrize("name, shape, chunks, kwargs", SHORT_TIME_CHUNKINGS, ids=[c[0] for c in SHORT_TIME_CHUNKINGS])
@pytest.mark.parametrize("mode", ["psd", "complex", "magnitude", "angle", "phase"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.complex128])
def test_spectrogram_of_any_chunking(name, shape, chunks, kwargs, mode, dtype):
    x = signal(shape, dtype)
    f, t, s = vd.spectrogram(da.from_array(x, chunks=chunks), fs=2.0, mode=mode, **kwargs)
    f_want, t_want, s_want = vantel.spectrogram(x, fs=2.0, mode=mode, **kwargs)
    np.testing.assert_array_equal(f, f_want)
    np.testing.assert_array_equal(t, t_want)
    assert isinstance(s, da.Array) and s.shape == s_want.shape
    got = s.compute(scheduler="threads")
    assert_close(got, s_want)
    if mode in ("psd", "complex", "magnitude"):  # an angle of a bin near 0 is rounding: compared through complex
        f_scipy, t_scipy, s_scipy = scipy.signal.spectrogram(x, fs=2.0, mode=mode, **kwargs)
        np.testing.assert_array_equal(t, t_scipy)
        scipy_close(got, s_scipy)


@pytest.mark.filterwarnings("ignore:time chunks of typically")
@pytest.mark.parametrize("chunks", [1, 7, 300, ((10, 990, 1000, 500),), ((2400, 100),)])
@pytest.mark.parametrize("boundary", ["zeros", "even", "odd", "constant", None])
@pytest.mark.parametrize("padded", [True, False])
def test_stft_extends_and_pads_at_the_two_ends_only(chunks, boundary, padded):
    x = signal((2500,))
    kwargs = dict(nperseg=100, noverlap=30, boundary=boundary, padded=padded)
    f, t, z = vd.stft(da.from_array(x, chunks=chunks), fs=4.0, **kwargs)
    f_want, t_want, z_want = scipy.signal.stft(x, fs=4.0, **kwargs)
    np.testing.assert_array_equal(f, f_want)
    np.testing.assert_allclose(t, t_want, rtol=1e-15)
    got = z.compute(scheduler="threads")
    scipy_close(got, z_want)
    assert_close(got, vantel.stft(x, fs=4.0, **kwargs)[2])


# (x shape, chunks, call arguments)
STFT_CASES = [
    ((2, 3000), ((1, 1), (1000, 2000)), dict(nperseg=128, scaling="psd", detrend="constant")),
    ((3000, 2), ((40, 2960), (2,)), dict(nperseg=128, axis=0, boundary="odd", noverlap=100)),
    ((60,), 7, dict(nperseg=50, boundary="even")),  # one segment reaches into both extensions
    ((3000,), 500, dict(window=("tukey", 0.5), nperseg=300, nfft=512, return_onesided=False)),
]


@pytest.mark.filterwarnings("ignore:Input data is complex", "ignore:time chunks of typically")
@pytest.mark.parametrize("shape, chunks, kwargs", STFT_CASES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.complex64])
def test_stft_of_dtypes_and_axes(shape, chunks, kwargs, dtype):
    x = signal(shape, dtype)
    _, t, z = vd.stft(da.from_array(x, chunks=chunks), **kwargs)
    _, t_want, z_want = scipy.signal.stft(x, **kwargs)
    np.testing.assert_allclose(t, t_want, rtol=1e-15)
    got = z.compute()
    scipy_close(got, z_want)
    assert_close(got, vantel.stft(x, **kwargs)[2])


def test_a_short_time_task_reads_its_chunk_and_what_its_segments_need_of_the_next(monkeypatch):
    read = []
    block = vd._short_time_block

    def recording(record, **kwargs):
        read.append([np.shape(p)[-1] for p in record[0]])
        return block(record, **kwargs)

    monkeypatch.setattr(vd, "_short_time_block", recording)
    x = signal((2, 10_000))
    chunks = (2500, 1000, 300, 200, 2500, 3500)
    nperseg, noverlap = 512, 400
    _, _, s = vd.spectrogram(da.from_array(x, chunks=(1, chunks)), nperseg=nperseg, noverlap=noverlap)
    # Columns chunked along time by where their segments begin, the channels as the input's.
    assert s.chunks == ((1, 1), (257,), starts_per_chunk(chunks, 10_000, nperseg, nperseg - noverlap))
    assert_close(s.compute(scheduler="sync"), vantel.spectrogram(x, nperseg=nperseg, noverlap=noverlap)[2])
    # A task per block of channels and chunk (every chunk here holds a start):
    # its chunk from its first segment's beginning, then the samples after the
    # chunk up to its last segment's end, taken from one or several chunks.
    starts = np.arange(s.shape[-1]) * (nperseg - noverlap)
    ends = np.cumsum(chunks)
    want = []
    for begin, end in zip(ends - chunks, ends):
        mine = starts[(starts >= begin) & (starts < end)]
        want.append((min(end, mine[-1] + nperseg) - mine[0], max(0, mine[-1] + nperseg - end)))
    assert sorted((pieces[0], sum(pieces[1:])) for pieces in read) == sorted(want * 2)
    assert any(len(pieces) > 2 for pieces in read)


def test_short_time_transforms_stay_lazy():
    x = da.from_array(signal((2, 5000)), chunks=(1, 1000))

    def no_compute(*args, **kwargs):
        raise AssertionError("computed while building the graph")

    with dask.config.set(scheduler=no_compute):
        _, _, s = vd.spectrogram(x, nperseg=256, nan_policy="raise")
        _, _, z = vd.stft(x, nperseg=256, boundary="even")
    assert isinstance(s, da.Array) and isinstance(z, da.Array)


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda x: vd.spectrogram(x, mode="power"), ValueError, "unknown value for mode"),
        (lambda x: vd.spectrogram(x, nperseg=64, noverlap=64), ValueError, "noverlap must be less than nperseg"),
        (lambda x: vd.spectrogram(x, axis=2), ValueError, "axis"),
        (lambda x: vd.stft(x, boundary="reflect"), ValueError, "Unknown boundary option 'reflect'"),
        (lambda x: vd.stft(x, scaling="density"), ValueError, "scaling='density' not in"),
        (lambda x: vd.spectrogram(x.astype(str)), TypeError, "must be numbers"),
        (lambda x: vd.spectrogram(x, nan_policy="skip"), ValueError, "'propagate', 'omit' or 'raise'"),
    ],
)
def test_short_time_refusals(call, error, words):
    with pytest.raises(error, match=words):
        call(da.zeros(1000, chunks=100))


def test_short_time_warnings_point_at_the_caller():
    with pytest.warns(UserWarning) as record:
        vd.spectrogram(da.zeros(200, chunks=10), nperseg=256)  # longer than the signal; chunks a twentieth of it
        vd.stft(da.zeros(2000, chunks=500, dtype=complex), nperseg=256)
    assert [str(w.message)[:30] for w in record] == ["nperseg = 256 is greater than ", "time chunks of typically 10 sa",
                                                     "Input data is complex, switchi"]
    assert [w.filename for w in record] == [__file__] * 3


def test_empty_arrays_as_in_memory():
    assert [a.shape for a in vd.stft(da.zeros((3, 0), chunks=1))] == [(3, 0)] * 3
    with pytest.warns(UserWarning, match="nperseg = 256 is greater"), pytest.raises(ValueError, match="Nx=0"):
        vd.spectrogram(da.zeros((3, 0), chunks=1))  # SciPy's warning, then its refusal of a window of 0 points


# --- nan_policy ---------------------------------------------------------------


def with_non_finite(shape, where, value=np.nan, seed=0):
    x = signal(shape, seed=seed)
    x[where] = value
    return x


# (name, call on dask arrays, call on NumPy arrays or None, x shape, chunks, where the non-finite value is, message)
RAISES = [
    ("welch, time chunked", lambda x: vd.welch(x, nperseg=256, nan_policy="raise"),
     lambda x: vantel.welch(x, nperseg=256, nan_policy="raise"), (4000,), 700, (2345,), r"x .* at sample 2345 "),
    ("welch, channels chunked", lambda x: vd.welch(x, nperseg=256, nan_policy="raise"),
     lambda x: vantel.welch(x, nperseg=256, nan_policy="raise"), (2, 3, 4000), (1, 2, 900), (1, 2, 3999),
     r"channel \(1, 2\), sample 3999 "),
    ("welch along axis 0", lambda x: vd.welch(x, nperseg=256, axis=0, nan_policy="raise"),
     lambda x: vantel.welch(x, nperseg=256, axis=0, nan_policy="raise"), (4000, 3), (1000, 1), (1500, 2),
     r"channel \(2,\), sample 1500 "),
    ("welch, in samples no segment reads", lambda x: vd.welch(x, nperseg=1000, noverlap=0, nan_policy="raise"),
     lambda x: vantel.welch(x, nperseg=1000, noverlap=0, nan_policy="raise"), (3500,), 1000, (3400,),
     r"sample 3400 "),
    ("csd, in y", lambda x: vd.csd(da.ones(4000, chunks=500), x, nperseg=256, nan_policy="raise"),
     lambda x: vantel.csd(np.ones(4000), x, nperseg=256, nan_policy="raise"), (2, 4000), (1, 600), (1, 1234),
     r"y .* channel \(1,\), sample 1234 "),
    ("coherence, an infinity", lambda x: vd.coherence(x, da.ones(4000, chunks=800), nperseg=256, nan_policy="raise"),
     lambda x: vantel.coherence(x, np.ones(4000), nperseg=256, nan_policy="raise"), (3, 4000), (2, 1000), (2, 10),
     r"channel \(2,\), sample 10 "),
    ("spectrogram", lambda x: vd.spectrogram(x, nperseg=256, nan_policy="raise"), None, (3, 4000), (2, 300),
     (2, 3001), r"x holds a non-finite value \(nan\) at channel \(2,\), sample 3001 \(nan_policy='raise'\)"),
    ("spectrogram, in a gap between segments", lambda x: vd.spectrogram(x, nperseg=100, noverlap=-400,
                                                                          nan_policy="raise"),
     None, (2, 4000), (1, 100), (0, 250), r"channel \(0,\), sample 250 "),
]


@pytest.mark.parametrize("name, call, in_memory, shape, chunks, where, message", RAISES, ids=[r[0] for r in RAISES])
def test_raise_names_the_channel_and_sample_in_the_whole_array(name, call, in_memory, shape, chunks, where, message):
    x = with_non_finite(shape, where, np.inf if "infinity" in name else np.nan)
    result = call(da.from_array(x, chunks=chunks))  # nothing is read yet
    with pytest.raises(ValueError, match=message) as raised:
        dask.compute(result, scheduler="threads")
    if in_memory is not None:  # the same words as the in-memory function's
        with pytest.raises(ValueError) as want:
            in_memory(x)
        assert str(raised.value) == str(want.value)


@pytest.mark.parametrize("nan_policy", ["propagate", "raise", "omit"])
def test_finite_data_gives_the_same_spectra_under_every_policy(nan_policy):
    x = signal((2, 4000))
    dx = da.from_array(x, chunks=(1, 900))
    assert_close(vd.welch(dx, nperseg=256, nan_policy=nan_policy)[1].compute(), vantel.welch(x, nperseg=256)[1])
    assert_close(vd.coherence(dx, dx[::-1], nperseg=256, nan_policy=nan_policy)[1].compute(),
                 vantel.coherence(x, x[::-1], nperseg=256)[1])
    assert_close(vd.spectrogram(dx, nperseg=256, nan_policy=nan_policy)[2].compute(),
                 vantel.spectrogram(x, nperseg=256)[2])


def test_propagate_spreads_a_nan_into_its_channel_only():
    x = with_non_finite((3, 4000), (1, 2000))
    dx = da.from_array(x, chunks=(2, 700))
    p = vd.welch(dx, nperseg=256)[1].compute()
    assert np.isnan(p[1]).all() and np.isfinite(p[[0, 2]]).all()
    s = vd.spectrogram(dx, nperseg=256, noverlap=0)[2].compute()
    nan_columns = np.isnan(s).all(axis=-2)
    assert nan_columns[1].tolist() == [k == 2000 // 256 for k in range(s.shape[-1])]
    assert not nan_columns[[0, 2]].any()


def kept_back_to_back(a, bad, nperseg):
    """a's disjoint segments of nperseg samples but those `bad` names, laid back to back."""
    return np.concatenate([a[s:s + nperseg] for s in range(0, len(a) - nperseg + 1, nperseg) if s // nperseg not in bad])


def test_omit_leaves_out_the_segments_holding_non_finite_samples():
    """Each channel is SciPy's estimate of its kept segments laid back to back,
    whichever chunk the gap falls in; a gap in y leaves the cross spectrum's
    segment out too; a channel that kept none is NaN with a RuntimeWarning;
    the spectrogram's columns of those segments are NaN, the others SciPy's."""
    nperseg = 250
    x = signal((3, 4000))
    y = signal((3, 4000), seed=1)
    x[0, [260, 3999]] = np.nan, np.inf  # segments 1 and 15
    y[1, 1001] = -np.inf  # segment 4, only in y
    x[2, 10::nperseg] = np.nan  # every segment
    bad = [{1, 15}, {4}, set(range(16))]
    dx, dy = da.from_array(x, chunks=(2, 600)), da.from_array(y, chunks=(3, 1100))
    with pytest.warns(RuntimeWarning, match="kept no segment"):
        pxx = vd.welch(dx, nperseg=nperseg, noverlap=0, nan_policy="omit")[1].compute()
        pxy = vd.csd(dx, dy, nperseg=nperseg, noverlap=0, nan_policy="omit")[1].compute()
    assert_close(pxx[0], scipy.signal.welch(kept_back_to_back(x[0], bad[0], nperseg), nperseg=nperseg, noverlap=0)[1])
    assert_close(pxx[1], scipy.signal.welch(x[1], nperseg=nperseg, noverlap=0)[1])
    for c in range(2):
        keep = [kept_back_to_back(a[c], bad[0] if c == 0 else bad[1], nperseg) for a in (x, y)]
        assert_close(pxy[c], scipy.signal.csd(*keep, nperseg=nperseg, noverlap=0)[1])
    assert np.isnan(pxx[2]).all() and np.isnan(pxy[2]).all()
    s = vd.spectrogram(dx, nperseg=nperseg, noverlap=0, nan_policy="omit")[2].compute()
    with np.errstate(invalid="ignore"):  # SciPy's own columns of the gaps: not compared
        want = scipy.signal.spectrogram(x, nperseg=nperseg, noverlap=0)[2]
    for c in range(3):
        blank = np.isnan(s[c]).all(axis=0)
        assert set(np.flatnonzero(blank)) == (set() if c == 1 else bad[c])  # channel 1's gap is y's
        if (~blank).any():
            assert_close(s[c][:, ~blank], want[c][:, ~blank])


@pytest.mark.parametrize("chunks", [(1, 1000), (2, 700), (4, 4000)])
def test_omit_warns_once_counting_the_channels_of_the_whole_array(chunks):
    # Blocks of channels each knew only their own ("1 of 1 channel" for one
    # channel of four): the count is over every channel.
    x = signal((4, 4000))
    x[1, ::100] = np.nan
    x[3, 50::100] = np.inf
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pxx = vd.welch(da.from_array(x, chunks=chunks), nperseg=256, nan_policy="omit")[1].compute()
    messages = [str(w.message) for w in caught if "kept no segment" in str(w.message)]
    assert messages == ["2 of 4 channels kept no segment free of NaN and infinities (nan_policy='omit'): their "
                        "spectra are NaN"]
    assert np.isnan(pxx[[1, 3]]).all() and np.isfinite(pxx[[0, 2]]).all()


def test_omit_with_confidence_is_refused_on_dask():
    with pytest.raises(ValueError, match="confidence with nan_policy='omit'"):
        vd.welch(da.zeros(1000, chunks=100), nperseg=100, confidence=0.9, nan_policy="omit")


@pytest.mark.parametrize("function", [vd.welch, vd.spectrogram, lambda x, **k: vd.csd(x, x, **k),
                                      lambda x, **k: vd.coherence(x, x, **k)])
def test_an_unknown_policy_lists_the_three(function):
    with pytest.raises(ValueError, match="nan_policy='ignore' must be 'propagate', 'omit' or 'raise'"):
        function(da.zeros(1000, chunks=100), nan_policy="ignore")


@pytest.mark.skipif(bool(os.environ.get("VANTEL_SANITIZED")), reason="worker processes under the sanitizer runtime")
def test_short_time_transforms_on_worker_processes():
    """The settings and each chunk's samples travel to other processes."""
    distributed = pytest.importorskip("distributed")
    x = signal((2, 100_000))
    dx = da.from_array(x, chunks=(1, 15_000))
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        s = client.compute(vd.spectrogram(dx, nperseg=512, detrend=segment_detrend, nan_policy="raise")[2]).result()
        z = client.compute(vd.stft(dx, nperseg=512, boundary="odd")[2]).result()
    scipy_close(s, scipy.signal.spectrogram(x, nperseg=512, detrend=segment_detrend)[2])
    scipy_close(z, scipy.signal.stft(x, nperseg=512, boundary="odd")[2])
